#include "net/redis/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/failure.h"
#include "base/owned.h"
#include "net/resolve.h"
#include "base/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 300;

void enableKeepAlive(int fd) {
  int on = 1, seconds = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Waits until fd is ready for events; false once deadline has passed.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, events, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next read or write says why
  }
}

// Connects a non-blocking socket to address by deadline into *out. Returns
// false with err set.
bool connectSocket(const sockaddr* address, socklen_t length, Clock::time_point deadline,
                   Descriptor* out, std::string* err) {
  Descriptor socket{::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return fail(err, std::strerror(errno));
  int status = connect(socket.fd, address, length) == 0 ? 0 : errno;
  if (status == EINPROGRESS) {
    if (!waitReady(socket.fd, POLLOUT, deadline))
      return fail(err, "no connection within " + secondsText(kRedisConnectBound));
    socklen_t size = sizeof status;
    getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &status, &size);
  }
  if (status != 0) return fail(err, std::strerror(status));
  *out = std::move(socket);
  return true;
}

// Connects to address (a socket's path, or a host looked up within the
// bound, each of its addresses tried in turn) into *out. Returns false with
// err set.
bool connectTo(const RedisAddress& address, Clock::time_point deadline, Descriptor* out,
               std::string* err) {
  if (address.kind == RedisAddress::kUnix) {
    sockaddr_un local = {};
    local.sun_family = AF_UNIX;
    address.path.copy(local.sun_path, sizeof local.sun_path - 1);
    return connectSocket(reinterpret_cast<sockaddr*>(&local), sizeof local, deadline, out, err);
  }
  std::vector<ResolvedAddress> addresses;
  if (!resolveByDeadline(address.server.host, address.server.port, deadline, &addresses, err))
    return false;
  for (const ResolvedAddress& a : addresses) {
    if (connectSocket(reinterpret_cast<const sockaddr*>(&a.address), a.length, deadline, out,
                      err)) {
      enableKeepAlive(out->fd);
      return true;
    }
  }
  return false;
}

// Runs the TLS handshake on c's socket, verifying the server's name, by
// deadline. Returns false with err set.
bool handshake(RedisConnection& c, const RedisAddress& address, const RedisSettings& s,
               Clock::time_point deadline, std::string* err) {
  SslContext ctx;
  std::string problem;
  if (!makeTlsContext(TlsIdentity{s.caPem, s.certPem, s.keyPem}, &ctx, &problem))
    return fail(err, "TLS: " + problem);
  c.ssl.reset(SSL_new(ctx.get()));
  if (!c.ssl) return fail(err, "TLS: cannot set up TLS");
  SSL* ssl = c.ssl.get();
  const std::string& name = s.serverName.empty() ? address.server.host : s.serverName;
  if (SSL_set_fd(ssl, c.context->fd) != 1 || !expectPeer(ssl, name, &problem))
    return fail(err, "TLS: " + problem);
  for (;;) {
    int result = SSL_connect(ssl);
    if (result == 1) return true;
    int why = SSL_get_error(ssl, result);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) break;
    if (!waitReady(c.context->fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      return fail(err, "TLS handshake: no answer within " + secondsText(kRedisConnectBound));
  }
  return fail(err, "TLS handshake: " + tlsFailure(ssl));
}

// Reads what is there into buffer; returns bytes read, 0 at the end, -1
// when it would block, -2 on an error (err set).
ssize_t receive(RedisConnection& c, char* buffer, size_t size, std::string* err) {
  if (c.ssl) {
    int n = SSL_read(c.ssl.get(), buffer, static_cast<int>(size));
    if (n > 0) return n;
    int why = SSL_get_error(c.ssl.get(), n);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return -1;
    if (why == SSL_ERROR_ZERO_RETURN) return 0;
    *err = "TLS: " + tlsFailure(c.ssl.get());
    return -2;
  }
  ssize_t n = read(c.context->fd, buffer, size);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EINTR) return -1;  // EWOULDBLOCK is EAGAIN on Linux
  *err = std::strerror(errno);
  return -2;
}

// Writes some of data; returns bytes written, -1 when it would block, -2 on
// an error (err set).
ssize_t send(RedisConnection& c, std::string_view data, std::string* err) {
  if (c.ssl) {
    int n = SSL_write(c.ssl.get(), data.data(),
                      static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n > 0) return n;
    int why = SSL_get_error(c.ssl.get(), n);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return -1;
    *err = "TLS: " + tlsFailure(c.ssl.get());
    return -2;
  }
  ssize_t n = ::send(c.context->fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EINTR) return -1;  // EWOULDBLOCK is EAGAIN on Linux
  *err = std::strerror(errno);
  return -2;
}

std::string late() { return "no complete reply within " + secondsText(kRedisCommandBound); }

}  // namespace

bool connectRedis(const RedisAddress& address, const RedisSettings& settings, RedisConnection* out,
                  std::string* err) {
  const auto deadline = std::min(Clock::now() + kRedisConnectBound, out->limit);
  Descriptor socket;
  if (!connectTo(address, deadline, &socket, err)) return false;
  out->context.reset(redisConnectFd(socket.fd));
  if (!out->context) throw std::bad_alloc();
  socket.release();  // hiredis closes it now
  return address.kind != RedisAddress::kTls || handshake(*out, address, settings, deadline, err);
}

void appendCommand(RedisConnection& c, std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* command = nullptr;
  int length =
      redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (length < 0) throw std::bad_alloc();
  c.pending.append(command, static_cast<size_t>(length));
  redisFreeCommand(command);
}

bool flush(RedisConnection& c, std::string* err) {
  c.deadline = std::min(Clock::now() + kRedisCommandBound, c.limit);
  std::string_view left = c.pending;
  while (!left.empty()) {
    if (Clock::now() >= c.deadline) return fail(err, late());
    ssize_t n = send(c, left, err);
    if (n == -2) return false;
    if (n > 0)
      left.remove_prefix(static_cast<size_t>(n));
    else if (!waitReady(c.context->fd, POLLOUT, c.deadline))
      return fail(err, late());
  }
  c.pending.clear();
  return true;
}

bool readReply(RedisConnection& c, size_t maxBytes, void** reply, std::string* err) {
  redisReader* reader = c.context->reader;
  size_t taken = 0;
  char buffer[65536];
  for (;;) {
    if (redisReaderGetReply(reader, reply) != REDIS_OK) return fail(err, reader->errstr);
    if (*reply) return true;
    // However fast a server streams, the bound holds.
    if (Clock::now() >= c.deadline) return fail(err, late());
    // Decrypted bytes may wait inside TLS where poll cannot see them.
    ssize_t n = receive(c, buffer, sizeof buffer, err);
    if (n == -2) return false;
    if (n == 0) return fail(err, "the server closed the connection");
    if (n == -1) {
      if (!waitReady(c.context->fd, POLLIN, c.deadline)) return fail(err, late());
      continue;
    }
    taken += static_cast<size_t>(n);
    if (taken > maxBytes)
      return fail(err, "the reply is longer than " + std::to_string(maxBytes >> 10) + " KiB");
    if (redisReaderFeed(reader, buffer, static_cast<size_t>(n)) != REDIS_OK)
      return fail(err, reader->errstr);
  }
}

bool readReplyObject(RedisConnection& c, size_t maxBytes, RedisReply* reply, std::string* err) {
  void* raw = nullptr;
  if (!readReply(c, maxBytes, &raw, err)) return false;
  reply->reset(static_cast<redisReply*>(raw));
  return true;
}
