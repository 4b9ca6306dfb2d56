// The path for URLs past libcurl's limit: libcurl opens the connection
// (through any proxy, and with TLS where the URL asks for it), the request is
// written here, and AnswerReader reads the answer.
#include <poll.h>

#include <cerrno>
#include <string_view>

#include "http/answer_reader.h"
#include "http/hop.h"
#include "http/transfer.h"

namespace {

// The parts of an absolute http(s) URL that the request needs.
struct UrlParts {
  std::string origin;       // scheme and authority
  std::string host;         // authority without user information: the Host header
  std::string_view target;  // path and query, without the fragment
};

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  size_t authority = url.find("://") + 3;
  size_t end = url.find_first_of("/?#", authority);
  parts.origin = url.substr(0, end);
  std::string_view auth = std::string_view(parts.origin).substr(authority);
  parts.host = auth.substr(auth.rfind('@') == std::string_view::npos ? 0 : auth.rfind('@') + 1);
  if (end != std::string::npos && url[end] != '#')
    parts.target = std::string_view(url).substr(end, url.find('#', end) - end);
  return parts;
}

// Opens the connection to url's origin; returns its socket, or
// CURL_SOCKET_BAD with err set.
curl_socket_t connect(const UrlParts& parts, const std::string& caPem, Transfer* t,
                      std::string* err) {
  if (!openTransfer(parts.origin + "/", caPem, t, err)) return CURL_SOCKET_BAD;
  CurlOptions options{t->curl.get()};
  options.set(CURLOPT_CONNECT_ONLY, 1L);
  // Through a proxy the request must reach the origin as written, so the
  // connection is a tunnel.
  options.set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_socket_t socket = CURL_SOCKET_BAD;
  CURLcode code = options.code;
  if (code == CURLE_OK) code = curl_easy_perform(t->curl.get());
  if (code == CURLE_OK) code = curl_easy_getinfo(t->curl.get(), CURLINFO_ACTIVESOCKET, &socket);
  if (code != CURLE_OK) {
    *err = describeFailure(*t, code);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

// The request still to be written, in pieces, so the URL is never copied.
struct Request {
  std::string_view pieces[4];
  int next = 0;

  bool done() const { return next == 4; }
  std::string_view& front() { return pieces[next]; }
};

// Writes the request and reads the answer at once: a server may answer
// (say, 414) before it took the whole request and then hang up, and what it
// said counts either way, over TLS too.
struct Exchange {
  Exchange(Transfer& t, curl_socket_t socket) : t(t), socket(socket) {}

  Transfer& t;
  curl_socket_t socket;
  AnswerReader answer;
  CURLcode sent = CURLE_OK;      // the first failure to write
  CURLcode received = CURLE_OK;  // the failure that ended reading

  // Reads what is there; returns whether anything happened.
  bool receive(AnswerReader::State* state) {
    char buffer[65536];
    size_t got = 0;
    CURLcode code = curl_easy_recv(t.curl.get(), buffer, sizeof buffer, &got);
    if (code == CURLE_AGAIN) return false;
    if (code != CURLE_OK)
      received = code;
    else
      t.guard.moved();
    *state = answer.feed(std::string_view(buffer, got), code != CURLE_OK || got == 0);
    return true;
  }

  // Writes what the socket takes; returns whether anything happened.
  bool send(Request& request) {
    while (!request.done() && request.front().empty()) ++request.next;
    if (request.done()) return false;
    size_t n = 0;
    CURLcode code =
        curl_easy_send(t.curl.get(), request.front().data(), request.front().size(), &n);
    if (code == CURLE_AGAIN) return false;
    if (code != CURLE_OK) {
      sent = code;
      request.next = 4;  // nothing more goes out; the answer may still come
      return true;
    }
    t.guard.moved();
    request.front().remove_prefix(n);
    return true;
  }

  // Waits until the socket is ready; false once stalled.
  bool wait(bool writing) {
    for (;;) {
      int left = t.guard.millisecondsLeft();
      if (left == 0) return false;
      pollfd fd = {socket, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      int ready = poll(&fd, 1, left);
      if (ready != 0 && !(ready < 0 && errno == EINTR)) return true;
    }
  }

  AnswerReader::State run(Request& request) {
    AnswerReader::State state = AnswerReader::kMore;
    for (;;) {
      // Reading first: an answer that arrived counts before a write fails.
      bool moved = receive(&state);
      if (state != AnswerReader::kMore) return state;
      moved = send(request) || moved;
      if (!moved && !wait(!request.done())) {
        received = CURLE_OPERATION_TIMEDOUT;
        return answer.feed("", true);
      }
    }
  }
};

}  // namespace

bool longHop(const std::string& url, const std::string& caPem, Hop* hop, std::string* err) {
  const UrlParts parts = splitUrl(url);
  Transfer t;
  const curl_socket_t socket = connect(parts, caPem, &t, err);
  if (socket == CURL_SOCKET_BAD) return false;

  const std::string_view target = parts.target.empty() ? "/" : parts.target;
  const std::string head = " HTTP/1.1\r\nHost: " + parts.host +
                           "\r\nUser-Agent: blocksync/" BLOCKSYNC_VERSION
                           "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  Request request{{"GET ", target.starts_with("/") ? "" : "/", target, head}};
  Exchange exchange(t, socket);
  if (exchange.run(request) == AnswerReader::kNoAnswer) {
    // A transport failure explains a head cut short, or a silence, best.
    const std::string& failure = exchange.answer.failure;
    bool cut = failure.empty() || failure == kHeadCutShort;
    if (exchange.received != CURLE_OK && cut)
      *err = describeFailure(t, exchange.received);
    else if (!failure.empty())
      *err = failure;
    else
      *err = describeFailure(t, exchange.sent != CURLE_OK ? exchange.sent : CURLE_GOT_NOTHING);
    return false;
  }
  hop->head = std::move(exchange.answer.heads.head);
  hop->body = std::move(exchange.answer.body.text);
  return true;
}
