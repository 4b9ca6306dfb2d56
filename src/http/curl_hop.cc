// The usual path: libcurl sends the request and reads the answer; the heads
// it passes on are judged here, line by line, as on the long path.
#include <string_view>

#include "http/hop.h"
#include "http/transfer.h"

namespace {

// What the callbacks share while libcurl reads the answer.
struct Reading {
  Transfer* t = nullptr;
  HeadReader heads;
  bool final = false;  // the final head was judged sound
  Body body;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reading*>(user);
  std::string_view line(data, size * count);
  r->t->guard.moved();
  // Trailers are never a status line; their bytes count as framing (onDebug).
  if (r->final) return line.size();
  switch (r->heads.line(line)) {
    case HeadReader::kMore: return line.size();
    case HeadReader::kRefused: return 0;
    case HeadReader::kFinal: break;
  }
  r->final = true;
  r->body.expect(r->heads.head.status);
  // A redirect's body does not matter: its target does.
  return r->heads.head.location.empty() ? line.size() : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reading*>(user);
  r->t->guard.moved();
  r->t->framing = 0;
  return r->body.take(std::string_view(data, size * count)) ? size * count : 0;
}

// libcurl passes what it received to this before taking it apart, so the
// bytes that never reach onBody (chunk extensions, trailers) are counted,
// and the transfer ends past kMaxFraming of them.
int onDebug(CURL*, curl_infotype type, char*, size_t size, void* user) {
  auto* r = static_cast<Reading*>(user);
  if (type == CURLINFO_DATA_IN) r->t->framing += size;
  return 0;
}

}  // namespace

bool curlHop(const std::string& url, const std::string& caPem, Hop* hop, std::string* err) {
  Transfer t;
  if (!openTransfer(url, caPem, &t, err)) return false;
  Reading r;
  r.t = &t;
  CURL* c = t.curl.get();
  CurlOptions options{c};
  // A proxy's answer to CONNECT is not the service's answer.
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.set(CURLOPT_HEADERFUNCTION, onHeader);
  options.set(CURLOPT_HEADERDATA, &r);
  options.set(CURLOPT_WRITEFUNCTION, onBody);
  options.set(CURLOPT_WRITEDATA, &r);
  options.set(CURLOPT_DEBUGFUNCTION, onDebug);
  options.set(CURLOPT_DEBUGDATA, &r);
  options.set(CURLOPT_VERBOSE, 1L);
  CURLcode code = options.code;
  if (code == CURLE_OK) code = curl_easy_perform(c);
  if (!r.final) {
    if (!r.heads.failure.empty())
      *err = r.heads.failure;
    else if (code == CURLE_OK)
      *err = kHeadCutShort;
    else if (code == CURLE_OUT_OF_MEMORY && !t.guard.stalled)
      *err = "the answer's head has a line longer than " + std::to_string(kMaxHeadLine) + " bytes";
    else
      *err = describeFailure(t, code);
    return false;
  }
  // Past the final head, a failure only cuts the body short.
  hop->head = std::move(r.heads.head);
  hop->body = std::move(r.body.text);
  return true;
}
