#include "net/http/exchange.h"

#include "base/failure.h"
#include "base/text.h"
#include "net/http/transfer.h"
#include "net/http/tunnel.h"
#include "net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive probes after 30 s of quiet, every 10 s.
constexpr KeepAlive kKeepAlive = {30, 10};
// The request is HTTP/1.1, wherever a server would rather speak HTTP/2.
constexpr std::string_view kAlpn = "http/1.1";

// Connects socket to url's server, or to the proxy and through its tunnel,
// with TLS where url asks for it, within the connect bound (or the fetch
// bound, where that ends first).
bool openConnection(Socket& socket, const Url& url, const Proxy& proxy,
                    const ExchangeSettings& settings, std::string* err) {
  const std::string what = proxy.used ? "the proxy " + proxy.where() : url.where();
  const std::string through = proxy.used ? url.where() + " through " + what : what;
  const std::string longer = " took longer than " + durationText(settings.bounds.connect);
  const auto at = std::min(Clock::now() + settings.bounds.connect, settings.deadline);
  // Through a proxy, https goes through a tunnel; plain http is forwarded.
  bool open =
      connectTcp(socket, proxy.used ? proxy.host : url.host, proxy.used ? proxy.port : url.port,
                 kKeepAlive, {at, "connecting to " + what + longer},
                 "cannot connect to " + what + ": ", err, settings.lookUp) &&
      (!proxy.used || !url.https ||
       openTunnel(socket, url, proxy, {at, "connecting to " + through + longer}, err)) &&
      (!url.https || startTls(socket, {settings.caPem, "", ""}, url.host, kAlpn,
                              {at, "connecting to " + url.where() + " (TLS included)" + longer},
                              "TLS with " + url.where() + ": ", err));
  if (!open && Clock::now() >= settings.deadline)
    *err = url.where() + ": no complete answer within " + durationText(settings.bounds.fetch);
  return open;
}

}  // namespace

bool exchange(const Url& url, const Proxy& proxy, const ExchangeSettings& settings, Hop* hop,
              std::string* err) {
  Socket socket;
  if (!openConnection(socket, url, proxy, settings, err)) return false;
  HttpRequest request = requestFor(url, proxy);
  Transferred done;
  transfer(socket, request, TimeGuard(Clock::now(), settings.deadline, settings.bounds),
           settings.onAnswer, &done);
  if (done.state != AnswerReader::kAnswered) return fail(err, url.where() + ": " + done.failure);
  Head& head = done.answer.heads.head;
  // An acceptance of a request the server never had cannot be one; a
  // refusal may come early (a 414 before the request was taken).
  if (!done.received && head.location.empty() && head.status >= 200 && head.status <= 299)
    return fail(err, url.where() + ": answered HTTP " + std::to_string(head.status) +
                         " before it received the whole request");
  hop->head = std::move(head);
  hop->body = std::move(done.answer.body.text);
  hop->bodyCut = done.answer.body.cut;
  return true;
}

bool probe(const Url& url, const Proxy& proxy, const ExchangeSettings& settings, std::string* err) {
  Socket socket;
  if (!openConnection(socket, url, proxy, settings, err)) return false;
  socket.close();
  return true;
}
