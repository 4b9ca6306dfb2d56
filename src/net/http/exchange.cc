#include "net/http/exchange.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "base/version.h"
#include "net/http/answer_reader.h"
#include "net/resolve.h"
#include "base/text.h"
#include "net/tls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The one User-Agent field, with its line end.
std::string userAgent() { return std::string("User-Agent: blocksync/") + kVersion + "\r\n"; }

// How much of a reason phrase a message shows.
constexpr size_t kReasonShown = 100;

// Why connecting to what failed, when the connect bound ran out.
std::string connectTooLong(const std::string& what) {
  return "connecting to " + what + " took longer than " + secondsText(kConnectBound);
}

// One hop's connection: a socket, and TLS over it where the URL asks for it.
struct Connection {
  asio::io_context io;
  tcp::socket socket{io};
  std::optional<ssl::context> context;
  std::optional<ssl::stream<tcp::socket&>> tls;

  template <typename Handler>
  void readSome(asio::mutable_buffer into, Handler&& handler) {
    if (tls)
      tls->async_read_some(into, std::forward<Handler>(handler));
    else
      socket.async_read_some(into, std::forward<Handler>(handler));
  }
  template <typename Handler>
  void writeSome(asio::const_buffer from, Handler&& handler) {
    if (tls)
      tls->async_write_some(from, std::forward<Handler>(handler));
    else
      socket.async_write_some(from, std::forward<Handler>(handler));
  }
  void close() {
    error_code ignored;
    socket.close(ignored);
  }
};

// Runs what start begins on c until it calls its completion, or until the
// deadline, which closes the socket under it. Returns false for the deadline.
template <typename Start>
bool runUntil(Connection& c, Clock::time_point deadline, Start start) {
  asio::steady_timer timer(c.io, deadline);
  bool late = false, finished = false;
  timer.async_wait([&](error_code ec) {
    if (ec || finished) return;
    late = true;
    c.close();
  });
  start([&] {
    finished = true;
    timer.cancel();
  });
  c.io.restart();
  c.io.run();
  return !late;
}

void keepAlive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  int on = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Whether the peer's TCP acknowledged every byte written on socket. An
// answer carries the acknowledgement of all a server read, so one that ends
// with bytes unacknowledged came before the request had arrived.
bool nothingUnacknowledged(tcp::socket& socket) {
  int queued = 0;
  return ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued == 0;
}

// Looks host up and connects to it by deadline. what names it in messages.
bool connectTo(Connection& c, const std::string& host, int port, const std::string& what,
               Clock::time_point deadline, std::string* err) {
  std::vector<ResolvedAddress> addresses;
  if (!resolveByDeadline(host, port, deadline, &addresses, err)) return false;
  std::vector<tcp::endpoint> endpoints;
  for (const ResolvedAddress& a : addresses) {
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &a.address, a.length);
    endpoint.resize(a.length);
    endpoints.push_back(endpoint);
  }
  error_code failed;
  bool inTime = runUntil(c, deadline, [&](auto done) {
    asio::async_connect(c.socket, endpoints, [&, done](error_code ec, const tcp::endpoint&) {
      failed = ec;
      done();
    });
  });
  if (!inTime) return fail(err, connectTooLong(what));
  if (failed) return fail(err, "cannot connect to " + what + ": " + failed.message());
  keepAlive(c.socket);
  return true;
}

// Writes all of text on c's socket, as far as the deadline allows.
bool writeAll(Connection& c, const std::string& text, Clock::time_point deadline,
              error_code* failed) {
  return runUntil(c, deadline, [&](auto done) {
    asio::async_write(c.socket, asio::buffer(text), [&, done](error_code ec, size_t) {
      *failed = ec;
      done();
    });
  });
}

// Asks the proxy for a tunnel to url, by deadline: CONNECT, and its answer,
// judged as any head is. A 2xx opens the tunnel; anything else is refused.
bool openTunnel(Connection& c, const Url& url, const Proxy& proxy, Clock::time_point deadline,
                std::string* err) {
  const std::string target = url.where();
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty())
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += userAgent() + "\r\n";
  const std::string what = "the proxy " + proxy.where();
  const std::string late = connectTooLong(url.where() + " through " + what);
  error_code failed;
  if (!writeAll(c, request, deadline, &failed)) return fail(err, late);
  if (failed) return fail(err, what + ": " + failed.message());
  HeadReader heads;
  std::string pending;
  std::array<char, 4096> buffer;
  for (;;) {
    size_t got = 0;
    bool inTime = runUntil(c, deadline, [&](auto done) {
      c.socket.async_read_some(asio::buffer(buffer), [&, done](error_code ec, size_t n) {
        failed = ec;
        got = n;
        done();
      });
    });
    if (!inTime) return fail(err, late);
    pending.append(buffer.data(), got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      switch (heads.line(std::string_view(pending).substr(0, end + 1))) {
        case HeadReader::kMore: pending.erase(0, end + 1); continue;
        case HeadReader::kRefused: return fail(err, what + ": " + heads.failure);
        case HeadReader::kFinal: break;
      }
      const Head& head = heads.head;
      if (head.status < 200 || head.status > 299)
        return fail(err, what + " refused the tunnel to " + url.where() + ": HTTP " +
                             std::to_string(head.status) + " " +
                             head.reason.substr(0, kReasonShown));
      // The origin speaks only after TLS's first message: nothing comes yet.
      if (end + 1 < pending.size())
        return fail(err, what + " sent more than its answer to CONNECT");
      return true;
    }
    if (heads.partial(pending.size()) == HeadReader::kRefused)
      return fail(err, what + ": " + heads.failure);
    if (failed)
      return fail(
          err, what + ": " +
                   (got == 0 && pending.empty() ? "closed the connection without answering CONNECT"
                                                : failed.message()));
  }
}

// What went wrong in a TLS handshake, with the verification reason.
std::string handshakeFailure(Connection& c, const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    std::string text = reason ? reason : ec.message();
    long verify = SSL_get_verify_result(c.tls->native_handle());
    if (verify != X509_V_OK)
      text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    ERR_clear_error();
    return text;
  }
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return "the connection ended";
  return ec.message();
}

// Sets up TLS over c's socket for url and runs the handshake by deadline.
bool startTls(Connection& c, const Url& url, const std::string& caPem, Clock::time_point deadline,
              std::string* err) {
  const std::string what = "TLS with " + url.where();
  SslContext context;
  std::string problem;
  if (!makeTlsContext(TlsIdentity{caPem, "", ""}, &context, &problem))
    return fail(err, what + ": " + problem);
  c.context.emplace(context.release());
  c.tls.emplace(c.socket, *c.context);
  SSL* ssl = c.tls->native_handle();
  // The request is HTTP/1.1, wherever a server would rather speak HTTP/2.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  if (!expectPeer(ssl, url.host, &problem) ||
      SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1) != 0)
    return fail(err, what + ": " + problem);
  error_code failed;
  bool inTime = runUntil(c, deadline, [&](auto done) {
    c.tls->async_handshake(ssl::stream_base::client, [&, done](error_code ec) {
      failed = ec;
      done();
    });
  });
  if (!inTime) return fail(err, connectTooLong(url.where() + " (TLS included)"));
  if (failed) return fail(err, what + ": " + handshakeFailure(c, failed));
  return true;
}

// The request, in pieces that point into the URL: a request of hundreds of
// megabytes is never copied.
struct Request {
  std::string head, tail;
  std::array<std::string_view, 4> pieces;
  size_t next = 0;

  bool done() {
    while (next < pieces.size() && pieces[next].empty()) ++next;
    return next == pieces.size();
  }
};

Request requestFor(const Url& url, const Proxy& proxy) {
  Request r;
  // A proxy that forwards plain HTTP takes the target in absolute form.
  r.head = "GET ";
  if (proxy.used && !url.https) r.head += "http://" + url.hostField();
  r.tail = " HTTP/1.1\r\nHost: " + url.hostField() +
           "\r\n" + userAgent() + "Accept: */*\r\n";
  if (proxy.used && !url.https && !proxy.authorization.empty())
    r.tail += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  r.tail += "Connection: close\r\n\r\n";
  r.pieces = {r.head, url.target.starts_with('/') ? "" : "/", url.target, r.tail};
  return r;
}

// The request written while the answer is read: a server may answer (say,
// 414) before it took the whole request and hang up, and what it said
// counts either way. The stall and fetch bounds watch both directions.
struct Transfer {
  Transfer(Connection& connection, Request& pieces, const ExchangeSettings& given)
      : c(connection),
        request(pieces),
        settings(given),
        guard(connection.io),
        time(Clock::now(), given.deadline) {}

  Connection& c;
  Request& request;
  const ExchangeSettings& settings;
  AnswerReader answer;
  AnswerReader::State state = AnswerReader::kMore;
  std::vector<char> buffer = std::vector<char>(size_t{64} * 1024);
  asio::steady_timer guard;
  TimeGuard time;
  TimeGuard::Verdict verdict = TimeGuard::kGoOn;
  bool done = false, told = false, written = false;
  // The whole request reached the server's host before the answer ended:
  // every byte written and acknowledged.
  bool received = false;
  error_code readError, writeError;

  void start() {
    read();
    write();
    watch();
  }

  void read() {
    c.readSome(asio::buffer(buffer), [this](error_code ec, size_t n) {
      if (done) return;
      if (n > 0) time.moved(Clock::now());
      if (ec) readError = ec;
      state = answer.feed(std::string_view(buffer.data(), n), bool(ec));
      tell();
      if (state != AnswerReader::kMore) return finish();
      read();
    });
  }

  void write() {
    if (request.done()) {
      written = true;
      return tell();
    }
    std::string_view& piece = request.pieces[request.next];
    c.writeSome(asio::buffer(piece.data(), piece.size()), [this](error_code ec, size_t n) {
      if (done) return;
      // Nothing more goes out; the answer may still come.
      if (ec) return void(writeError = ec);
      time.moved(Clock::now());
      request.pieces[request.next].remove_prefix(n);
      write();
    });
  }

  bool headJudged() const { return answer.heads.head.status != 0; }

  void watch() {
    guard.expires_at(time.next());
    guard.async_wait([this](error_code ec) {
      if (ec || done) return;
      verdict = time.check(Clock::now());
      if (verdict == TimeGuard::kGoOn) return watch();
      // What arrived is all there is: past the head, the body is cut short.
      state = answer.feed("", true);
      finish();
    });
  }

  // Tells of a final answer's head once, as soon as it is judged and the
  // request is all out: before that, no answer accepts the request.
  void tell() {
    if (told || !written || !headJudged() || !answer.heads.head.location.empty()) return;
    told = true;
    if (settings.onAnswer) settings.onAnswer(answer.heads.head.status);
  }

  // Ends the transfer, however the answer ended (complete, cut short, or by
  // a time guard), noting first whether the server had the whole request.
  void finish() {
    received = written && nothingUnacknowledged(c.socket);
    done = true;
    guard.cancel();
    c.close();
  }

  // Why there is no answer, for messages.
  std::string failure() const {
    if (verdict == TimeGuard::kStalled)
      return "no data sent or received for " + secondsText(kStallBound);
    if (verdict == TimeGuard::kTooLong) return "no complete answer within " + secondsText(kFetchBound);
    if (!answer.failure.empty() && answer.failure != kHeadCutShort) return answer.failure;
    const error_code& cause =
        readError && readError != asio::error::eof && readError != ssl::error::stream_truncated
            ? readError
            : writeError;
    if (answer.failure.empty())
      return cause ? cause.message() : "closed the connection without answering";
    return cause && cause != asio::error::eof ? answer.failure + " (" + cause.message() + ")"
                                              : answer.failure;
  }
};

}  // namespace

namespace {

// Connects c to url's server, or to the proxy and through its tunnel, with
// TLS where url asks for it, within the connect bound (or the fetch bound,
// where that ends first).
bool openConnection(Connection& c, const Url& url, const Proxy& proxy,
                    const ExchangeSettings& settings, std::string* err) {
  const auto deadline = std::min(Clock::now() + kConnectBound, settings.deadline);
  const std::string what = proxy.used ? "the proxy " + proxy.where() : url.where();
  // Through a proxy, https goes through a tunnel; plain http is forwarded.
  bool open = connectTo(c, proxy.used ? proxy.host : url.host, proxy.used ? proxy.port : url.port,
                        what, deadline, err) &&
              (!proxy.used || !url.https || openTunnel(c, url, proxy, deadline, err)) &&
              (!url.https || startTls(c, url, settings.caPem, deadline, err));
  if (!open && Clock::now() >= settings.deadline)
    *err = url.where() + ": no complete answer within " + secondsText(kFetchBound);
  return open;
}

}  // namespace

bool exchange(const Url& url, const Proxy& proxy, const ExchangeSettings& settings, Hop* hop,
              std::string* err) {
  Connection c;
  if (!openConnection(c, url, proxy, settings, err)) return false;
  Request request = requestFor(url, proxy);
  Transfer transfer(c, request, settings);
  transfer.start();
  c.io.restart();
  c.io.run();
  if (transfer.state != AnswerReader::kAnswered)
    return fail(err, url.where() + ": " + transfer.failure());
  Head& head = transfer.answer.heads.head;
  // An acceptance of a request the server never had cannot be one; a
  // refusal may come early (a 414 before the request was taken).
  if (!transfer.received && head.location.empty() && head.status >= 200 && head.status <= 299)
    return fail(err, url.where() + ": answered HTTP " + std::to_string(head.status) +
                         " before it received the whole request");
  hop->head = std::move(head);
  hop->body = std::move(transfer.answer.body.text);
  hop->bodyCut = transfer.answer.body.cut;
  return true;
}

bool probe(const Url& url, const Proxy& proxy, const ExchangeSettings& settings, std::string* err) {
  Connection c;
  if (!openConnection(c, url, proxy, settings, err)) return false;
  c.close();
  return true;
}
