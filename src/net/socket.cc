/*
 * Opens TCP or local-socket connections, layers TLS on them, and reads and writes, each step
 * within a deadline. Every wait goes through runUntil. It runs the socket's own io_context until
 * the operation's handler calls done, or until a timer closes the socket at the deadline. Handlers
 * capture locals by reference, which works only because runUntil returns after the io_context has
 * no work left. After a deadline has passed, the socket is closed.
 */
#include "net/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

#include "base/failure.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using Endpoint = asio::generic::stream_protocol::endpoint;
using Clock = std::chrono::steady_clock;

// Turns on keep-alive and sets, in seconds, how long the connection stays quiet before the first
// probe and the spacing between probes.
void setKeepAlive(Socket& socket, KeepAlive keepAlive) {
  const int fd = socket.stream.native_handle();
  int on = 1, idle = keepAlive.idleSeconds, interval = keepAlive.intervalSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Connects socket to the first of endpoints that takes it, by deadline.
bool connectAny(Socket& socket, const std::vector<Endpoint>& endpoints, const Deadline& deadline,
                const std::string& failed, std::string* err) {
  error_code ec;
  // async_connect tries the endpoints in order and completes at the first one that connects; if
  // none does, ec holds the last attempt's error.
  bool inTime = runUntil(socket, deadline.at, [&](const std::function<void()>& done) {
    asio::async_connect(socket.stream, endpoints, [&, done](error_code e, const Endpoint&) {
      ec = e;
      done();
    });
  });
  if (!inTime) return fail(err, deadline.late);
  return !ec || fail(err, failed + ec.message());
}

}  // namespace

void Socket::close() {
  error_code ignored;
  stream.close(ignored);
}

bool runUntil(Socket& socket, std::chrono::steady_clock::time_point at,
              const std::function<void(const std::function<void()>& done)>& start) {
  asio::steady_timer timer(socket.io, at);
  bool late = false, finished = false;
  // At the deadline, closing the socket makes the pending operation complete with an error; that
  // calls done and lets run() return.
  timer.async_wait([&](error_code ec) {
    // ec is set when done cancelled the timer; finished also covers a timer that expired just
    // after the operation completed.
    if (ec || finished) return;
    late = true;
    socket.close();
  });
  start([&] {
    finished = true;
    timer.cancel();
  });
  // An io_context that ran out of work stays stopped until restart(), and this one is reused for
  // every operation.
  socket.io.restart();
  socket.io.run();
  // The deadline wins over the operation's own error, since the abort caused by closing the socket
  // is reported as late.
  return !late;
}

bool connectTcp(Socket& socket, const std::string& host, int port, KeepAlive keepAlive,
                const Deadline& deadline, const std::string& failed, std::string* err,
                LookUp lookUp) {
  std::vector<ResolvedAddress> addresses;
  if (!resolveByDeadline(host, port, deadline.at, &addresses, err, lookUp)) return false;
  std::vector<Endpoint> endpoints;
  endpoints.reserve(addresses.size());
  for (const ResolvedAddress& a : addresses)
    endpoints.emplace_back(&a.address, a.length, IPPROTO_TCP);
  if (!connectAny(socket, endpoints, deadline, failed, err)) return false;
  // Keep-alive is set only once connected, because async_connect opens the socket.
  setKeepAlive(socket, keepAlive);
  return true;
}

bool connectLocal(Socket& socket, const std::string& path, const Deadline& deadline,
                  std::string* err) {
  // With an empty prefix, a failure reads as asio's message alone.
  return connectAny(socket, {Endpoint(asio::local::stream_protocol::endpoint(path))}, deadline, "",
                    err);
}

bool startTls(Socket& socket, const TlsIdentity& identity, const std::string& name,
              std::string_view alpn, const Deadline& deadline, const std::string& failed,
              std::string* err) {
  SslContext context;
  std::string problem;
  if (!makeTlsContext(identity, &context, &problem)) return fail(err, failed + problem);
  // The asio context takes ownership of the released SSL_CTX. It must outlive the stream that
  // refers to it, hence this order.
  socket.context.emplace(context.release());
  socket.tls.emplace(socket.stream, *socket.context);
  SSL* ssl = socket.tls->native_handle();
  // The protocol list in its wire form: each name after its length.
  const std::string protocols = alpn.empty() ? "" : char(alpn.size()) + std::string(alpn);
  // SSL_set_alpn_protos returns 0 on success. When only it fails, problem is empty and the generic
  // text is used.
  if (!expectPeer(ssl, name, &problem) ||
      (!alpn.empty() &&
       SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protocols.data()),
                           static_cast<unsigned>(protocols.size())) != 0))
    return fail(err, failed + (problem.empty() ? "cannot set up TLS" : problem));
  error_code ec;
  bool inTime = runUntil(socket, deadline.at, [&](const std::function<void()>& done) {
    socket.tls->async_handshake(ssl::stream_base::client, [&, done](error_code e) {
      ec = e;
      done();
    });
  });
  if (!inTime) return fail(err, deadline.late);
  return !ec || fail(err, failed + socketFailure(socket, ec));
}

bool writeAll(Socket& socket, std::string_view bytes, const Deadline& deadline, std::string* err) {
  error_code ec;
  bool inTime = runUntil(socket, deadline.at, [&](const std::function<void()>& done) {
    auto handler = [&, done](error_code e, size_t) {
      ec = e;
      done();
    };
    if (socket.tls)
      asio::async_write(*socket.tls, asio::buffer(bytes.data(), bytes.size()), handler);
    else
      asio::async_write(socket.stream, asio::buffer(bytes.data(), bytes.size()), handler);
  });
  if (!inTime) return fail(err, deadline.late);
  return !ec || fail(err, socketFailure(socket, ec));
}

bool readSome(Socket& socket, asio::mutable_buffer buffer, const Deadline& deadline, size_t* got,
              std::string* err) {
  error_code ec;
  *got = 0;
  bool inTime = runUntil(socket, deadline.at, [&](const std::function<void()>& done) {
    socket.readSome(buffer, [&, done](error_code e, size_t n) {
      ec = e;
      *got = n;
      done();
    });
  });
  if (!inTime) return fail(err, deadline.late);
  // The peer closing, with or without TLS's close_notify, returns true with *got telling how much
  // came.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return true;
  return *got > 0 || !ec || fail(err, socketFailure(socket, ec));
}

std::string socketFailure(Socket& socket, const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // For SSL errors the code's value is an OpenSSL error code. Its reason is used, followed by
    // any verification result, as in "certificate verify failed (certificate has expired)".
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    std::string text = reason ? reason : ec.message();
    long verify = socket.tls ? SSL_get_verify_result(socket.tls->native_handle()) : X509_V_OK;
    if (verify != X509_V_OK)
      text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    // Clears OpenSSL's error queue so that a later failure does not report this one's entries.
    ERR_clear_error();
    return text;
  }
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return "the connection ended";
  return ec.message();
}

bool waitReadable(Socket& socket, std::chrono::steady_clock::time_point at) {
  if (socket.tls) {
    SSL* ssl = socket.tls->native_handle();
    // Bytes that TLS has already decrypted, or that sit in its read BIO, are not visible to poll
    // on the socket.
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
  }
  pollfd p = {socket.stream.native_handle(), POLLIN, 0};
  for (;;) {
    // Rounded up so poll does not wake just before at: 1.2 ms left waits 2 ms. Each call waits at
    // most 60 s, and 0 once at has passed, with the clock checked again after each call.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    const int n = poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    // Readiness, a hangup or a poll error all return true, so that a read reports what happened;
    // EINTR loops with the time recomputed.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    if (Clock::now() >= at) return false;
  }
}
