/*
 * Resolves a host and port to stream socket addresses before a deadline. A numeric address is
 * parsed at once. A name is looked up with getaddrinfo on a detached thread, which shares a Lookup
 * with the caller through a shared_ptr. The thread fills the Lookup under its mutex and notifies
 * the condition variable, while the caller waits no longer than the deadline. If the caller gives
 * up, the still-running thread keeps the Lookup alive, and its result is dropped.
 */
#include "resolve.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "signals.h"
#include "text.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the main thread and a lookup thread share; the thread keeps it alive
// after the main thread gave up waiting.
struct Lookup {
  std::string host, service;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  std::vector<ResolvedAddress> addresses;
};

void run(Lookup& lookup) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(lookup.host.c_str(), lookup.service.c_str(), &hints, &found);
  std::vector<ResolvedAddress> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    ResolvedAddress r;
    std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
    r.length = a->ai_addrlen;
    addresses.push_back(r);
  }
  if (found) freeaddrinfo(found);
  // The lock is taken only after getaddrinfo returns, so the slow call never holds the mutex the
  // caller waits on.
  std::lock_guard<std::mutex> lock(lookup.mutex);
  lookup.status = status;
  lookup.addresses = std::move(addresses);
  lookup.finished = true;
  lookup.done.notify_one();
}

// Returns an address written as one, at once; false for a name.
bool numeric(const std::string& host, const std::string& service,
             std::vector<ResolvedAddress>* out) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  ResolvedAddress r;
  std::memcpy(&r.address, found->ai_addr, found->ai_addrlen);
  r.length = found->ai_addrlen;
  freeaddrinfo(found);
  // Only the first result is kept.
  out->assign(1, r);
  return true;
}

}  // namespace

bool resolveByDeadline(const std::string& host, int port, Clock::time_point deadline,
                       std::vector<ResolvedAddress>* out, std::string* err) {
  const std::string service = std::to_string(port);
  if (numeric(host, service, out)) return true;
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  {
    // The thread starts with the stopping signals held: the run's own
    // thread handles them.
    HoldSignals hold;
    std::thread([lookup] { run(*lookup); }).detach();
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // Measured before waiting and rounded up for the message: with 2.3 s left it reads 3 s, and a
  // deadline already past reads 0 s.
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    *err = "resolving " + printable(host) + " took longer than " +
           std::to_string(std::max<long long>(left.count(), 0)) + " s";
    return false;
  }
  // A zero status with an empty list still counts as a failure.
  if (lookup->status != 0 || lookup->addresses.empty()) {
    *err = "cannot resolve " + printable(host) + ": " +
           (lookup->status != 0 ? gai_strerror(lookup->status) : "no address");
    return false;
  }
  *out = std::move(lookup->addresses);
  return true;
}
