// The path for URLs past libcurl's limit: libcurl opens the connection
// (through any proxy, and with TLS where the URL asks for it), the request is
// written here, and AnswerReader reads the answer.
#include <poll.h>

#include <memory>
#include <string_view>
#include <utility>

#include "http/answer_reader.h"
#include "http/transfer.h"

namespace {

// libcurl's own limit on an answer's head, raised by the length of our URL:
// a Location may echo it.
constexpr size_t kHeadLimit = 300 * 1024;
// curl_url() refuses longer input.
constexpr size_t kUrlParserLimit = 8000000;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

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

// Resolves location against url (whose query does not matter) as libcurl
// resolves one it follows. Returns "" when it cannot be resolved.
std::string resolve(const UrlParts& base, std::string_view location) {
  if (location.size() >= kUrlParserLimit) {
    // Too long to parse: only an absolute path is joined, unchanged.
    if (!location.starts_with("/") || location.starts_with("//")) return "";
    for (char c : location)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";
    return base.origin + std::string(location);
  }
  std::string_view path = base.target.substr(0, base.target.find('?'));
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* full = nullptr;
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL,
                   (base.origin + std::string(path.empty() ? "/" : path)).c_str(),
                   0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK)
    return "";
  std::unique_ptr<char, CurlFree> owned(full);
  return owned.get();
}

// The connection libcurl opened, used directly.
struct Connection {
  Transfer& t;
  curl_socket_t socket;

  // Waits until the socket is ready for events; false once stalled.
  bool wait(short events) {
    for (;;) {
      int left = t.guard.millisecondsLeft();
      if (left == 0) return false;
      pollfd fd = {socket, events, 0};
      int ready = poll(&fd, 1, left);
      if (ready != 0 && !(ready < 0 && errno == EINTR)) return true;
    }
  }

  CURLcode send(std::string_view data) {
    while (!data.empty()) {
      size_t sent = 0;
      CURLcode code = curl_easy_send(t.curl.get(), data.data(), data.size(), &sent);
      if (code == CURLE_AGAIN) {
        if (!wait(POLLOUT)) return CURLE_OPERATION_TIMEDOUT;
        continue;
      }
      if (code != CURLE_OK) return code;
      t.guard.moved();
      data.remove_prefix(sent);
    }
    return CURLE_OK;
  }

  // Appends what arrives next to in; sets *ended when the peer closed.
  CURLcode receive(std::string& in, bool* ended) {
    char buffer[65536];
    for (;;) {
      size_t got = 0;
      CURLcode code = curl_easy_recv(t.curl.get(), buffer, sizeof buffer, &got);
      if (code == CURLE_AGAIN) {
        if (!wait(POLLIN)) return CURLE_OPERATION_TIMEDOUT;
        continue;
      }
      if (code != CURLE_OK) return code;
      t.guard.moved();
      *ended = got == 0;
      in.append(buffer, got);
      return CURLE_OK;
    }
  }
};

}  // namespace

bool longHop(const std::string& url, const std::string& caFile, Hop* hop, std::string* err) {
  UrlParts parts = splitUrl(url);
  Transfer t;
  if (!openTransfer(parts.origin + "/", caFile, &t, err)) return false;
  CURL* c = t.curl.get();
  curl_socket_t socket = CURL_SOCKET_BAD;
  CurlOptions options{c};
  options.set(CURLOPT_CONNECT_ONLY, 1L);
  // Through a proxy the request below must reach the origin as written, so
  // the connection is a tunnel.
  options.set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  CURLcode code = options.code;
  if (code == CURLE_OK) code = curl_easy_perform(c);
  if (code == CURLE_OK) code = curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket);
  if (code != CURLE_OK) {
    *err = describeFailure(t, code);
    return false;
  }
  Connection connection{t, socket};

  const std::string_view target = parts.target.empty() ? "/" : parts.target;
  const std::string rest = " HTTP/1.1\r\nHost: " + parts.host +
                           "\r\nUser-Agent: blocksync/" BLOCKSYNC_VERSION
                           "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  CURLcode sent = connection.send("GET ");
  if (sent == CURLE_OK && !target.starts_with("/")) sent = connection.send("/");
  if (sent == CURLE_OK) sent = connection.send(target);
  if (sent == CURLE_OK) sent = connection.send(rest);
  // A server may answer (say, 414) and hang up before taking the whole
  // request: what it said counts either way.

  AnswerReader answer(kHeadLimit + url.size());
  std::string in;
  bool ended = false;
  CURLcode received = CURLE_OK;
  while (answer.feed(in, ended)) {
    in.clear();
    received = connection.receive(in, &ended);
    if (received != CURLE_OK) ended = true;
  }
  if (!answer.answered) {
    // A transport failure explains a head cut short, or a silence, best.
    bool cut = answer.failure.empty() || answer.failure == kHeadCutShort;
    if (received != CURLE_OK && cut)
      *err = describeFailure(t, received);
    else if (!answer.failure.empty())
      *err = answer.failure;
    else
      *err = describeFailure(t, sent != CURLE_OK ? sent : CURLE_GOT_NOTHING);
    return false;
  }
  hop->status = answer.status;
  hop->body = std::move(answer.body);
  if (isFollowedRedirect(hop->status) && !answer.location.empty()) {
    hop->location = resolve(parts, answer.location);
    if (hop->location.empty()) {
      *err = "the redirect's Location is not a usable URL";
      return false;
    }
  }
  return true;
}
