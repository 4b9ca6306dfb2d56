#include "http/transfer.h"

#include <algorithm>
#include <new>

#include "fetch.h"

namespace {

constexpr std::chrono::seconds kStallLimit{120};
constexpr long kConnectTimeoutSeconds = 30;
// libcurl's own connect bound misses a proxy that keeps talking after its
// answer to CONNECT; this one, a little later, catches what it misses.
constexpr std::chrono::seconds kConnectBound{kConnectTimeoutSeconds + 1};
// Probes start after this much quiet and repeat at this interval, so the
// kernel notices a peer that vanished without closing.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 10;

// libcurl calls this at least once a second, whatever the transfer does.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (received + sent != t->guard.counted) {
    t->guard.counted = received + sent;
    t->guard.moved();
  }
  // The request goes out once connecting is over; until then the bound holds.
  curl_off_t requestAt = 0;
  if (curl_easy_getinfo(t->curl.get(), CURLINFO_PRETRANSFER_TIME_T, &requestAt) == CURLE_OK &&
      requestAt == 0 && std::chrono::steady_clock::now() - t->started > kConnectBound) {
    t->connectTooLong = true;
    return 1;
  }
  if (t->framing > kMaxFraming) return 1;
  return t->guard.millisecondsLeft() > 0 ? 0 : 1;
}

}  // namespace

const char kHeadCutShort[] = "the connection ended before the answer's head was complete";

int StallGuard::millisecondsLeft() {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      lastMoved + kStallLimit - std::chrono::steady_clock::now());
  if (left.count() <= 0) stalled = true;
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

bool openTransfer(const std::string& url, const std::string& caPem, Transfer* t, std::string* err) {
  t->curl.reset(curl_easy_init());
  if (!t->curl) {
    *err = "cannot initialise the HTTP client";
    return false;
  }
  CurlOptions options{t->curl.get()};
  auto set = [&](CURLoption option, auto value) { options.set(option, value); };
  set(CURLOPT_ERRORBUFFER, t->error);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // One framing on both paths: the long path speaks HTTP/1.1 itself.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, "blocksync/" BLOCKSYNC_VERSION);
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, t);
  if (!caPem.empty()) {
    // Instead of the system's store, not beside it; read once, when the
    // settings were, so libcurl never opens the file itself.
    curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (options.code != CURLE_OK) {
    *err = describeFailure(*t, options.code);
    return false;
  }
  return true;
}

std::string describeFailure(const Transfer& t, CURLcode code) {
  if (t.connectTooLong)
    return "connecting (through any proxy) took longer than " +
           std::to_string(kConnectTimeoutSeconds) + " s";
  if (t.guard.stalled)
    return "no data sent or received for " + std::to_string(kStallLimit.count()) + " s";
  std::string text = curl_easy_strerror(code);
  if (t.error[0] != '\0' && text != t.error) text += std::string(": ") + t.error;
  return text;
}

void Body::expect(int status) {
  limit = status == 200 ? std::numeric_limits<size_t>::max() : kMaxRefusalBody + 1;
}

bool Body::take(std::string_view bytes) {
  const size_t room = limit - text.size();
  try {
    text.append(bytes.substr(0, room));
  } catch (const std::bad_alloc&) {
    return false;  // the body is cut short here
  }
  return bytes.size() < room;
}
