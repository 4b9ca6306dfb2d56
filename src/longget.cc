/*
 * Performs one HTTP/1.1 GET without handing the URL to libcurl. libcurl only opens the connection
 * to the URL's scheme and authority (CONNECT_ONLY, TLS included for https). The request goes out
 * by hand through curl_easy_send, and the whole answer is read through curl_easy_recv until the
 * server closes. The buffered answer is then parsed: interim 1xx heads are skipped, a followed
 * redirect comes back as an absolute location, and any other answer's body is dechunked or cut to
 * its Content-Length.
 */
#include "longget.h"

#include <poll.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Waits until the connection can take or give data; no time limit, as for
// every other transfer of a run.
void waitFor(curl_socket_t socket, short events) {
  pollfd fd = {socket, events, 0};
  // The poll result is not checked; the next send or receive reports any error on the connection.
  poll(&fd, 1, -1);
}

CURLcode sendAll(CURL* curl, curl_socket_t socket, std::string_view data) {
  while (!data.empty()) {
    size_t sent = 0;
    CURLcode code = curl_easy_send(curl, data.data(), data.size(), &sent);
    if (code == CURLE_AGAIN) {
      waitFor(socket, POLLOUT);
      continue;
    }
    if (code != CURLE_OK) return code;
    // curl_easy_send may take only part of the data; the rest is sent on the next turn.
    data.remove_prefix(sent);
  }
  return CURLE_OK;
}

// Reads until the server closes the connection (the request asked it to).
CURLcode receiveAll(CURL* curl, curl_socket_t socket, std::string& in) {
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    CURLcode code = curl_easy_recv(curl, buffer, sizeof buffer, &got);
    if (code == CURLE_AGAIN) {
      waitFor(socket, POLLIN);
      continue;
    }
    if (code != CURLE_OK) return code;
    // A successful read of zero bytes means the server closed the connection, which ends the
    // answer.
    if (got == 0) return CURLE_OK;
    in.append(buffer, got);
  }
}

// Decodes a chunked body as far as it is complete.
std::string dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    size_t lineEnd = in.find("\r\n");
    if (lineEnd == std::string_view::npos) break;
    // strtoul stops at the first non-hex character, so a chunk extension after ';' is ignored.
    // "5\r\nhello\r\n0\r\n\r\n" gives "hello"; trailers after the zero chunk are not read.
    size_t size = std::strtoul(std::string(in.substr(0, lineEnd)).c_str(), nullptr, 16);
    in.remove_prefix(lineEnd + 2);
    if (size == 0) break;
    // A chunk cut short is kept as far as it arrived, and decoding stops there.
    out.append(in.substr(0, size));
    if (in.size() < size + 2) break;
    in.remove_prefix(size + 2);
  }
  return out;
}

struct Head {
  long status = 0;
  std::string location;
  bool chunked = false;
  long long contentLength = -1;
};

Head parseHead(std::string_view head) {
  Head h;
  size_t space = head.find(' ');
  // The status is read after the first space of the status line, so "HTTP/1.1 301 Moved" gives
  // 301.
  if (space != std::string_view::npos) h.status = std::strtol(head.data() + space + 1, nullptr, 10);
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    // On the last line, next is npos and substr clips the length to the end of the head.
    std::string_view line = head.substr(at + 2, next - at - 2);
    at = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto is = [&](const char* n) {
      // Header names compare without regard to case but must match in full length, so
      // "content-length-x" is not taken.
      return name.size() == std::strlen(n) && strncasecmp(name.data(), n, name.size()) == 0;
    };
    if (is("location")) h.location = value;
    if (is("content-length"))
      h.contentLength = std::strtoll(std::string(value).c_str(), nullptr, 10);
    if (is("transfer-encoding")) h.chunked = value.find("chunked") != std::string_view::npos;
  }
  return h;
}

// Resolves a Location against the scheme and authority it was sent from.
std::string resolve(const std::string& base, const std::string& location, std::string& failure) {
  // Our own long targets are too long for the URL parser: join them directly.
  if (location.rfind("/", 0) == 0 && location.rfind("//", 0) != 0) return base + location;
  std::string url;
  CURLU* u = curl_url();
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, (base + "/").c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    url = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  // A failed parse leaves url empty, which fails this check too; the caller then gets "" with
  // failure set.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    failure = describeFailure(CURLE_UNSUPPORTED_PROTOCOL,
                              "redirect to a target that is not http or https");
    return "";
  }
  return url;
}

}  // namespace

LongGetResult longGet(const std::string& url) {
  LongGetResult out;
  FetchResult& result = out.result;
  // The authority runs from just after "://" to the first '/'; with no '/', the base is the whole
  // URL and the target is "/".
  size_t authority = url.find("://") + 3;
  size_t pathStart = url.find('/', authority);
  std::string base = url.substr(0, pathStart);
  std::string_view target =
      pathStart == std::string::npos ? "/" : std::string_view(url).substr(pathStart);

  CURL* curl = curl_easy_init();
  if (!curl) {
    result.failure = "cannot initialise the HTTP client";
    return out;
  }
  char error[CURL_ERROR_SIZE] = "";
  setCommonOptions(curl, error);
  // Only the base is given to libcurl, so its URL parser never sees the long target.
  curl_easy_setopt(curl, CURLOPT_URL, (base + "/").c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  CURLcode code = curl_easy_perform(curl);
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (code == CURLE_OK) code = curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket);
  if (code != CURLE_OK) {
    result.failure = describeFailure(code, error);
    curl_easy_cleanup(curl);
    return out;
  }

  const std::string rest = " HTTP/1.1\r\nHost: " + url.substr(authority, pathStart - authority) +
                           "\r\nUser-Agent: blocksync/" BLOCKSYNC_VERSION
                           "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  CURLcode sent = CURLE_OK;
  // The three parts go out in order; the first failure skips the parts after it.
  for (std::string_view part : {std::string_view("GET "), target, std::string_view(rest)})
    if (sent == CURLE_OK) sent = sendAll(curl, socket, part);
  // A server may answer (say, 414) and hang up before taking the whole
  // request: read what it said either way.
  std::string in;
  // The answer is read even when sending failed.
  CURLcode received = receiveAll(curl, socket, in);
  curl_easy_cleanup(curl);

  size_t headStart = 0, headEnd;
  Head head;
  for (;;) {
    headEnd = in.find("\r\n\r\n", headStart);
    if (headEnd == std::string::npos) {
      // With no complete head, a send error is reported first, then a receive error, else "got
      // nothing" with no detail from the error buffer.
      CURLcode why = sent != CURLE_OK ? sent : received != CURLE_OK ? received : CURLE_GOT_NOTHING;
      result.failure = describeFailure(why, why == CURLE_GOT_NOTHING ? "" : error);
      return out;
    }
    head = parseHead(std::string_view(in).substr(headStart, headEnd - headStart));
    headStart = headEnd + 4;
    // Statuses from 100 to 199 move on to the next head in the buffer; any other status ends the
    // search.
    if (head.status >= 200 || head.status < 100) break;  // skip interim answers
  }
  if (isFollowedRedirect(head.status) && !head.location.empty()) {
    // For a redirect, answered stays false and only location (or failure) is filled.
    out.location = resolve(base, head.location, result.failure);
    return out;
  }
  result.answered = true;
  result.status = head.status;
  std::string_view body = std::string_view(in).substr(headStart);
  if (head.chunked) {
    result.body = dechunk(body);
  } else {
    // A Content-Length shorter than the bytes received cuts the body; a longer one leaves the body
    // as received.
    if (head.contentLength >= 0 && static_cast<size_t>(head.contentLength) < body.size())
      body = body.substr(0, static_cast<size_t>(head.contentLength));
    result.body = body;
  }
  return out;
}
