/*
 * Runs scripted network peers on loopback for integration tests. A Peer listens on a kernel-chosen
 * port and serves accepted connections one at a time on its own thread. The free helpers read
 * request heads and RESP commands, and write whole buffers, through that Peer, so a set stopping
 * flag ends every wait within one 50 ms poll slice. ProxyPeer builds on Peer to forward
 * absolute-form HTTP requests and tunnel CONNECT, recording each request head under a mutex for
 * the test thread to read. FullListener and DeadResolver stage endpoints that never answer, and
 * httpGet is the blocking client side.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {

// Waits for fd to be ready for events in slices, so a stopping peer is
// noticed; false when it stops first.
bool waitReady(Peer& peer, int fd, short events) {
  // poll returns 0 only on a timeout, so any other result counts as ready, including -1 and
  // POLLHUP or POLLERR; the caller's recv or send then reports the failure.
  while (!peer.stopping) {
    pollfd p = {fd, events, 0};
    if (poll(&p, 1, 50) != 0) return true;
  }
  return false;
}

// Reads what is there into buffer; false at the end of the connection.
bool readSome(Peer& peer, int fd, std::string& buffer) {
  if (!waitReady(peer, fd, POLLIN)) return false;
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  // 0 is an orderly close and a negative value is an error; both end reading and leave buffer
  // untouched.
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

// Fills in a loopback address with port and returns its length.
socklen_t loopbackAddress(Loopback on, int port, sockaddr_storage* out) {
  *out = {};
  // The storage is zeroed first, so unset fields such as the IPv6 flow info and scope id are 0.
  // The returned length tells bind and connect which family's struct to read.
  if (on == Loopback::kV6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(out);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof *in;
}

// Binds a loopback address with port (0 for any) to fd; false if it cannot.
bool bindLoopback(int fd, Loopback on, int port) {
  sockaddr_storage a;
  // Port 0 makes the kernel pick a free port, which boundPort reads back.
  socklen_t length = loopbackAddress(on, port, &a);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
}

// The port fd is bound to.
int boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  // -1 on failure; the constructors treat any port of 0 or less as a failure to listen.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
  // ss_family picks the matching struct, and the port is stored in network byte order.
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Connects to a loopback port: 127.0.0.1's when host names it, else ::1's
// (the names the tests give a run stand for it alone).
int connectTo(const std::string& host, int port) {
  Loopback on = host == "127.0.0.1" ? Loopback::kV4 : Loopback::kV6;
  int fd = socket(on == Loopback::kV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage a;
  socklen_t length = loopbackAddress(on, port, &a);
  // The connect blocks. On refusal the socket is closed and -1 returned, which ProxyPeer answers
  // with 400.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(Peer& peer, int a, int b) {
  char chunk[65536];
  while (!peer.stopping) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Both directions share one loop and one buffer. A timeout or poll error just loops back, so
    // stopping is checked again every 50 ms.
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = recv(p[i].fd, chunk, sizeof chunk, 0);
      // writeAll loops over short writes, so nothing is lost. The first closed side or failed
      // write ends the relay in both directions, and closing the fds is left to the callers.
      if (n <= 0 || !writeAll(peer, p[1 - i].fd, std::string_view(chunk, static_cast<size_t>(n))))
        return;
    }
  }
}

}  // namespace

Peer::Peer(std::function<void(Peer&, int fd)> serve, Loopback on) : on(on) {
  // port is set before the thread starts, so endpoint() is valid as soon as the constructor
  // returns.
  listener_ = socket(on == Loopback::kV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // port is assigned inside the condition, so a getsockname failure (-1) also throws.
  if (!bindLoopback(listener_, on, 0) || listen(listener_, 16) != 0 ||
      (port = boundPort(listener_)) <= 0)
    throw std::runtime_error("peer cannot listen");
  // The thread reads stopping, listener_ and connections through this until the destructor joins
  // it; serve is held as the lambda's own copy.
  thread_ = std::thread([this, serve] {
    while (waitReady(*this, listener_, POLLIN)) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // The count rises before serve runs, so a reader of connections sees a client arrive even
      // while serve is still busy.
      ++connections;
      // serve runs on this thread, so a second client waits in the backlog of 16 until serve
      // returns. The fd is closed here, not by serve.
      serve(*this, fd);
      close(fd);
    }
  });
}

Peer::~Peer() {
  // Setting stopping first makes waitReady, hold, holdOpen and relay return within one slice, so
  // join does not hang on a serve that uses them. listener_ is closed only after join, so the
  // thread never polls a closed fd.
  stopping = true;
  thread_.join();
  close(listener_);
}

bool Peer::hold(double seconds) {
  // duration<double> takes fractional seconds; 0.5 gives 500 ms, checked in 20 ms sleeps.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Peer::holdOpen(int fd, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char chunk[4096];
  while (!stopping && std::chrono::steady_clock::now() < until) {
    pollfd p = {fd, POLLIN, 0};
    // Incoming bytes are read and discarded so the sender never stalls. A recv of 0 or less means
    // the other side closed or failed, which ends the hold early.
    if (poll(&p, 1, 20) > 0 && recv(fd, chunk, sizeof chunk, 0) <= 0) return;
  }
}

FullListener::FullListener() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
  // A backlog of 0, filled by the three connects below from this process, leaves no room for later
  // clients; nothing ever accepts.
  if (!bindLoopback(fd, Loopback::kV4, 0) || listen(fd, 0) != 0 || (port = boundPort(fd)) <= 0)
    throw std::runtime_error("the full listener cannot listen");
  sockaddr_storage a;
  const socklen_t length = loopbackAddress(Loopback::kV4, port, &a);
  for (int i = 0; i < 3; ++i) {
    queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    // On a nonblocking socket connect returns at once, so its result is ignored. The sockets stay
    // open in queued until the destructor.
    connect(queued.back(), reinterpret_cast<sockaddr*>(&a), length);
  }
}

FullListener::~FullListener() {
  for (int q : queued) close(q);
  close(fd);
}

DeadResolver::DeadResolver() {
  // Queries pile up in the socket's buffer, read by no one: no answer ever.
  // Each test process takes a loopback address of its own.
  std::string address;
  for (int last = 2; last < 255 && fd < 0; ++last) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    address = "127.0.0." + std::to_string(last);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // On a bind error other than EADDRINUSE the search stops with fd at -1, so usable() is false.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      if (errno != EADDRINUSE) return;  // no port 53 without root
    }
  }
  // Without a bound socket no file is written, and resolvConf stays empty, so the destructor
  // unlinks nothing.
  if (fd < 0) return;
  // mkstemp replaces the XXXXXX in place, so path names the created file afterwards.
  char path[] = "/tmp/blocksync-resolv-XXXXXX";
  int file = mkstemp(path);
  const std::string text = "nameserver " + address + "\noptions timeout:30 attempts:5\n";
  if (file < 0 || write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write a resolv.conf");
  // mkstemp creates the file with mode 0600; 0644 lets processes running as other users read it.
  fchmod(file, 0644);
  close(file);
  resolvConf = path;
}

DeadResolver::~DeadResolver() {
  if (fd >= 0) close(fd);
  if (!resolvConf.empty()) unlink(resolvConf.c_str());
}

std::string withLength(const std::string& head, const std::string& body) {
  // For example, head "HTTP/1.1 200 OK\r\n" and body "hi" give "HTTP/1.1 200 OK\r\nContent-Length:
  // 2\r\n\r\nhi". head must end in its own CRLF.
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string httpGet(int port, const std::string& path) {
  int fd = connectTo("127.0.0.1", port);
  if (fd < 0) return "";
  // With a 10 s receive timeout, a silent server ends the read loop with an error instead of
  // blocking forever. Whatever arrived so far is still returned.
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Under HTTP/1.0 the server closes after answering, so reading until recv returns 0 collects the
  // whole answer.
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", answer;
  // MSG_NOSIGNAL turns a send to a closed socket into an error instead of SIGPIPE. A short send
  // leaves answer empty.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char chunk[65536];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
  }
  close(fd);
  return answer;
}

std::string readRequestHead(Peer& peer, int fd) {
  std::string head;
  // Each search restarts three bytes before the old end. A terminator split across reads, such as
  // "\r\n" then "\r\n", is still found without rescanning the whole head.
  size_t searched = 0;
  while (readSome(peer, fd, head)) {
    size_t end = head.find("\r\n\r\n", searched);
    // Any bytes after the empty line are dropped by the substr.
    if (end != std::string::npos) return head.substr(0, end + 4);
    searched = head.size() > 3 ? head.size() - 3 : 0;
  }
  return "";
}

bool writeAll(Peer& peer, int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitReady(peer, fd, POLLOUT)) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send may take only part of the data, say 40000 of 65536 bytes; the rest goes on the next
    // pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool CommandReader::next(std::vector<std::string>* args) {
  // Parses one complete command from the front of buffered, if there is one.
  auto parse = [&]() -> bool {
    // buffered is erased only once a full command is present. A partial command is parsed again
    // from the start after more bytes arrive.
    size_t at = 0;
    auto line = [&](std::string* out) {
      size_t end = buffered.find("\r\n", at);
      if (end == std::string::npos) return false;
      *out = buffered.substr(at, end - at);
      at = end + 2;
      return true;
    };
    std::string header;
    // A header such as "*1" gives count 1, and each element is a "$n" line followed by n bytes and
    // CRLF. So "*1\r\n$4\r\nPING\r\n" yields {"PING"}.
    if (!line(&header) || header.empty() || header[0] != '*') return false;
    int count = std::stoi(header.substr(1));
    std::vector<std::string> parsed;
    for (int i = 0; i < count; ++i) {
      std::string size;
      if (!line(&size)) return false;
      size_t n = std::stoul(size.substr(1));
      // Waits until the payload and the two bytes after it are buffered; those two bytes are
      // skipped as its CRLF.
      if (buffered.size() < at + n + 2) return false;
      parsed.push_back(buffered.substr(at, n));
      at += n + 2;
    }
    buffered.erase(0, at);
    *args = std::move(parsed);
    return true;
  };
  // The socket is read only when no complete command is buffered. Pipelined commands that already
  // arrived are returned without another read.
  while (!parse())
    if (!readSome(peer, fd, buffered)) return false;
  return true;
}

namespace {

// The port at the end of "host:port", or -1: a proxy answers what it
// cannot read, rather than throwing in a test's thread.
int portOf(const std::string& authority) {
  size_t colon = authority.rfind(':');
  // Rejects a missing port, an empty port and more than five digits, such as "h:123456".
  // "[::1]:8080" gives 8080.
  if (colon == std::string::npos || colon + 1 == authority.size() || authority.size() - colon > 6)
    return -1;
  int port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port;
}

// The host before the port of "host:port": a loopback address in every test.
std::string hostOf(const std::string& authority) {
  // rfind finds the port's colon, so "[::1]:80" gives "[::1]" with its brackets, which connectTo
  // treats as ::1.
  return authority.substr(0, authority.rfind(':'));
}

}  // namespace

ProxyPeer::ProxyPeer(std::string refusal, Loopback on)
    : peer(
          [this, refusal](Peer& self, int fd) {
            std::string head = readRequestHead(self, fd);
            if (head.empty()) return;
            std::string first = head.substr(0, head.find("\r\n"));
            {
              std::lock_guard<std::mutex> lock(mutex);
              // These are stored under the mutex because the test thread copies them through
              // requestLines and requestHeads while serving goes on.
              lines.push_back(first.substr(0, 60));
              heads.push_back(head);
            }
            if (!refusal.empty()) {
              writeAll(self, fd, refusal);
              return;
            }
            // "METHOD TARGET VERSION".
            size_t s1 = first.find(' '), s2 = first.rfind(' ');
            std::string method = first.substr(0, s1);
            std::string target = s1 < s2 ? first.substr(s1 + 1, s2 - s1 - 1) : "";
            const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            if (method == "CONNECT") {
              int port = portOf(target);
              int upstream = port > 0 ? connectTo(hostOf(target), port) : -1;
              if (upstream < 0) {
                writeAll(self, fd, bad);
                return;
              }
              // The 200 line is written before any relayed byte, and the tunnel is closed when
              // relay returns.
              if (writeAll(self, fd, "HTTP/1.1 200 Connection established\r\n\r\n"))
                relay(self, fd, upstream);
              close(upstream);
              return;
            }
            // Absolute form: http://authority/path?query; anything else is no
            // request a proxy forwards.
            size_t authority = target.find("://");
            size_t path = authority == std::string::npos ? std::string::npos
                                                         : target.find('/', authority + 3);
            std::string named =
                path == std::string::npos ? "" : target.substr(authority + 3, path - authority - 3);
            int port = portOf(named);
            int upstream = port > 0 ? connectTo(hostOf(named), port) : -1;
            if (upstream < 0) {
              writeAll(self, fd, bad);
              return;
            }
            std::string forwarded = method + " " + target.substr(path) + head.substr(s2);
            if (writeAll(self, upstream, forwarded)) relay(self, fd, upstream);
            close(upstream);
          },
          on) {}

std::vector<std::string> ProxyPeer::requestLines() {
  std::lock_guard<std::mutex> lock(mutex);
  // Returns a copy taken under the lock, so the caller reads it while the serve thread keeps
  // appending.
  return lines;
}

std::vector<std::string> ProxyPeer::requestHeads() {
  std::lock_guard<std::mutex> lock(mutex);
  return heads;
}
