#include "net/resolve.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/failure.h"
#include "base/signals.h"
#include "base/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the main thread and a lookup thread share; the thread keeps it alive
// after the main thread gave up waiting.
struct Lookup {
  LookUp lookUp;
  std::string host, service;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  std::vector<ResolvedAddress> addresses;
};

}  // namespace

int systemLookUp(const std::string& host, const std::string& service, int flags,
                 std::vector<ResolvedAddress>* out) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  for (addrinfo* a = found; a; a = a->ai_next) {
    ResolvedAddress r;
    std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
    r.length = a->ai_addrlen;
    out->push_back(r);
  }
  if (found) freeaddrinfo(found);
  return status;
}

namespace {

void run(Lookup& lookup) {
  std::vector<ResolvedAddress> addresses;
  int status = lookup.lookUp(lookup.host, lookup.service, 0, &addresses);
  std::lock_guard<std::mutex> lock(lookup.mutex);
  lookup.status = status;
  lookup.addresses = std::move(addresses);
  lookup.finished = true;
  lookup.done.notify_one();
}

}  // namespace

bool resolveByDeadline(const std::string& host, int port, Clock::time_point deadline,
                       std::vector<ResolvedAddress>* out, std::string* err, LookUp lookUp) {
  const std::string service = std::to_string(port);
  // An address written as one needs no lookup.
  out->clear();
  if (systemLookUp(host, service, AI_NUMERICHOST | AI_NUMERICSERV, out) == 0) return true;
  auto lookup = std::make_shared<Lookup>();
  lookup->lookUp = lookUp;
  lookup->host = host;
  lookup->service = service;
  try {
    // The thread starts with the stopping signals held: the run's own
    // thread handles them.
    HoldSignals hold;
    std::thread([lookup] { run(*lookup); }).detach();
  } catch (const std::system_error& e) {
    // A task limit (TasksMax=, a pids cgroup) refuses threads.
    return fail(err, "cannot resolve " + printable(host) +
                         ": no thread could be started for the lookup (" + e.code().message() +
                         ")");
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The time that was left, as the bound was stated: whole seconds, but
  // for one shorter than a second.
  const auto remaining = std::max(deadline - Clock::now(), Clock::duration(0));
  const std::chrono::nanoseconds left =
      remaining >= std::chrono::seconds(1)
          ? std::chrono::nanoseconds(std::chrono::ceil<std::chrono::seconds>(remaining))
          : std::chrono::nanoseconds(std::chrono::ceil<std::chrono::milliseconds>(remaining));
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
    return fail(err, "resolving " + printable(host) + " took longer than " + durationText(left));
  if (lookup->status != 0 || lookup->addresses.empty())
    return fail(err, "cannot resolve " + printable(host) + ": " +
                         (lookup->status != 0 ? gai_strerror(lookup->status) : "no address"));
  *out = std::move(lookup->addresses);
  return true;
}
