#include "redis/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "pem.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kConnectTimeout{5};
// The time one command may take, its whole reply included.
constexpr std::chrono::seconds kCommandTimeout{3};
constexpr int kKeepAliveSeconds = 300;
// Error codes are short upper-case words, such as WRONGPASS.
constexpr size_t kMaxErrorCode = 32;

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

// What OpenSSL says went wrong last, in a few words.
std::string tlsError(SSL* ssl) {
  unsigned long code = ERR_peek_last_error();
  std::string text = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "error"
                          : "the connection ended";
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  ERR_clear_error();
  return text;
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The TLS context the settings ask for: their CA (or the system's store),
// their client certificate if any; the server is always verified.
std::unique_ptr<SSL_CTX, CtxDeleter> tlsContext(const RedisSettings& s, std::string* err) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  bool ok = ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (ok && s.caPem.empty()) {
    ok = SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
  } else if (ok) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const Certificate& cert : readCertificates(s.caPem))
      X509_STORE_add_cert(store, cert.get());
  }
  if (ok && !s.certPem.empty()) {
    std::vector<Certificate> certs = readCertificates(s.certPem);
    PrivateKey key = readPrivateKey(s.keyPem);
    ok = !certs.empty() && key && SSL_CTX_use_certificate(ctx.get(), certs[0].get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 &&
         SSL_CTX_check_private_key(ctx.get()) == 1;
    // Intermediate certificates that follow the client's own.
    for (size_t i = 1; ok && i < certs.size(); ++i)
      SSL_CTX_add1_chain_cert(ctx.get(), certs[i].get());
    if (!ok) *err = "the client certificate and key do not belong together";
  }
  ERR_clear_error();
  if (!ok) {
    if (err->empty()) *err = "cannot set up TLS";
    ctx.reset();
  }
  return ctx;
}

// Runs the TLS handshake on c's socket, verifying the server's name, by
// deadline. Returns false with err set.
bool handshake(RedisConnection& c, const RedisAddress& address, const RedisSettings& s,
               Clock::time_point deadline, std::string* err) {
  std::string problem;
  auto ctx = tlsContext(s, &problem);
  if (!ctx) {
    *err = problem;
    return false;
  }
  c.ssl.reset(SSL_new(ctx.get()));
  SSL* ssl = c.ssl.get();
  const std::string& name = s.serverName.empty() ? address.server.host : s.serverName;
  unsigned char ip[16];
  bool isIp =
      inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
  // OpenSSL's own checks: the name as a host name, or as an address.
  bool ok = ssl && SSL_set_fd(ssl, c.context->fd) == 1 &&
            (isIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                  : SSL_set1_host(ssl, name.c_str()) == 1 &&
                        SSL_set_tlsext_host_name(ssl, name.c_str()) == 1);
  while (ok) {
    int result = SSL_connect(ssl);
    if (result == 1) return true;
    int why = SSL_get_error(ssl, result);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) break;
    if (!waitReady(c.context->fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      *err = "TLS handshake: no answer within " + std::to_string(kConnectTimeout.count()) + " s";
      return false;
    }
  }
  *err = "TLS handshake: " + tlsError(ssl);
  return false;
}

std::string contextError(const redisContext* c) {
  // A socket time-out surfaces as EAGAIN, whose wording hides what happened.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) return "i/o timeout";
  return c->errstr;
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
    *err = "TLS: " + tlsError(c.ssl.get());
    return -2;
  }
  ssize_t n = read(c.context->fd, buffer, size);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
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
    *err = "TLS: " + tlsError(c.ssl.get());
    return -2;
  }
  ssize_t n = ::send(c.context->fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  *err = std::strerror(errno);
  return -2;
}

// Reads the reply to one command; an error reply fails with its text as
// show() gives it.
bool expectNoError(RedisConnection& c, std::string (*show)(std::string_view), std::string* err) {
  void* raw = nullptr;
  if (!readReply(c, 64 * 1024, &raw, err)) return false;
  RedisReply reply(static_cast<redisReply*>(raw));
  if (reply->type != REDIS_REPLY_ERROR) return true;
  *err = show(std::string_view(reply->str, reply->len));
  return false;
}

std::string asIs(std::string_view text) { return std::string(text); }

// The reply to AUTH may echo the password, so only its error code is shown.
std::string authRefusal(std::string_view reply) {
  std::string_view code = reply.substr(0, reply.find(' '));
  bool isCode = !code.empty() && code.size() <= kMaxErrorCode &&
                std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return (isCode ? std::string(code) : std::string("ERR")) +
         ": AUTH was refused (the server's message is not shown: it may repeat the password)";
}

}  // namespace

bool connectRedis(const RedisAddress& address, const RedisSettings& settings, RedisConnection* out,
                  std::string* err) {
  const auto deadline = Clock::now() + kConnectTimeout;
  const timeval timeout = {kConnectTimeout.count(), 0};
  out->context.reset(
      address.kind == RedisAddress::kUnix
          ? redisConnectUnixWithTimeout(address.path.c_str(), timeout)
          : redisConnectWithTimeout(address.server.host.c_str(), address.server.port, timeout));
  redisContext* c = out->context.get();
  if (!c) {
    *err = "cannot allocate a Redis client";
    return false;
  }
  if (c->err) {
    *err = contextError(c);
    return false;
  }
  // The deadlines here bound every wait, so the socket never blocks.
  fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  if (address.kind == RedisAddress::kUnix) return true;
  enableKeepAlive(c->fd);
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
  const auto deadline = Clock::now() + kCommandTimeout;
  std::string_view left = c.pending;
  while (!left.empty()) {
    ssize_t n = send(c, left, err);
    if (n == -2) return false;
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
    } else if (!waitReady(c.context->fd, POLLOUT, deadline)) {
      *err = "i/o timeout";
      return false;
    }
  }
  c.pending.clear();
  return true;
}

bool readReply(RedisConnection& c, size_t maxBytes, void** reply, std::string* err) {
  const auto deadline = Clock::now() + kCommandTimeout;
  redisReader* reader = c.context->reader;
  size_t taken = 0;
  char buffer[65536];
  for (;;) {
    if (redisReaderGetReply(reader, reply) != REDIS_OK) {
      *err = reader->errstr;
      return false;
    }
    if (*reply) return true;
    // Decrypted bytes may wait inside TLS where poll cannot see them.
    ssize_t n = receive(c, buffer, sizeof buffer, err);
    if (n == -2) return false;
    if (n == 0) {
      *err = "Server closed the connection";
      return false;
    }
    if (n == -1) {
      if (!waitReady(c.context->fd, POLLIN, deadline)) {
        *err = "i/o timeout";
        return false;
      }
      continue;
    }
    taken += static_cast<size_t>(n);
    if (taken > maxBytes) {
      *err = "the reply is longer than " + std::to_string(maxBytes / 1024) + " KiB";
      return false;
    }
    if (redisReaderFeed(reader, buffer, static_cast<size_t>(n)) != REDIS_OK) {
      *err = reader->errstr;
      return false;
    }
  }
}

bool expectOk(RedisConnection& c, std::string* err) { return expectNoError(c, asIs, err); }

bool expectAuthAccepted(RedisConnection& c, std::string* err) {
  return expectNoError(c, authRefusal, err);
}

void appendAuth(RedisConnection& c, const std::string& username, const std::string& password) {
  if (password.empty()) return;
  if (username.empty())
    appendCommand(c, {"AUTH", password});
  else
    appendCommand(c, {"AUTH", username, password});
}
