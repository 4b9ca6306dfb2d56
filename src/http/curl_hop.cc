// The usual path: libcurl sends the request and reads the answer.
#include <strings.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include "http/transfer.h"

namespace {

// Follows the answer's header blocks. libcurl reports success even when the
// connection ended inside a head, so the end of the final (non-1xx) head is
// tracked here.
struct Heads {
  long status = 0;  // of the block being read
  bool hasLocation = false;
  bool finalDone = false;
  StallGuard* guard = nullptr;
  std::string* body = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* heads = static_cast<Heads*>(user);
  std::string_view line(data, size * count);
  heads->guard->moved();
  if (line.starts_with("HTTP/")) {
    // libcurl has checked the status line; the code follows the first space.
    size_t space = line.find(' ');
    heads->status =
        space == std::string_view::npos ? 0 : std::strtol(data + space + 1, nullptr, 10);
    heads->hasLocation = false;
  } else if (line.size() > 9 && strncasecmp(data, "location:", 9) == 0) {
    heads->hasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    heads->finalDone = heads->status < 100 || heads->status >= 200;
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* heads = static_cast<Heads*>(user);
  heads->guard->moved();
  try {
    heads->body->append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer: the body is cut short here
  }
  return size * count;
}

}  // namespace

bool curlHop(const std::string& url, const std::string& caFile, Hop* hop, std::string* err) {
  Transfer t;
  if (!openTransfer(url, caFile, &t, err)) return false;
  Heads heads;
  heads.guard = &t.guard;
  heads.body = &hop->body;
  CURL* c = t.curl.get();
  CurlOptions options{c};
  // A proxy's answer to CONNECT is not the service's answer.
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.set(CURLOPT_HEADERFUNCTION, onHeader);
  options.set(CURLOPT_HEADERDATA, &heads);
  options.set(CURLOPT_WRITEFUNCTION, onBody);
  options.set(CURLOPT_WRITEDATA, &heads);
  CURLcode code = options.code;
  if (code == CURLE_OK) code = curl_easy_perform(c);
  if (!heads.finalDone) {
    *err = code == CURLE_OK ? kHeadCutShort : describeFailure(t, code);
    return false;
  }
  // Past the final head, a failure only cuts the body short.
  hop->status = heads.status;
  if (isFollowedRedirect(hop->status) && heads.hasLocation) {
    char* target = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) {
      *err = "the redirect's Location is not a usable URL";
      return false;
    }
    hop->location = target;
  }
  return true;
}
