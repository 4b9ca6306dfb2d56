// What the HTTP module shares: an answer's head, the rules for keeping a
// body, and the limits. At the bottom of src/http/, which is private to
// fetch.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The limits on an answer's heads.
constexpr size_t kMaxHeadLine = size_t{96} * 1024;
constexpr size_t kMaxHeads = size_t{256} * 1024;  // every head of one answer, interim ones included
// Interim (1xx) answers skipped before giving up.
constexpr int kMaxInterimAnswers = 10;
// The most framing (chunk-size lines with their extensions, trailers) taken
// between two pieces of a body; past it the body is cut short.
constexpr size_t kMaxFraming = size_t{256} * 1024;
// The body of an answer other than 200 is only read for its code, so no
// more of it than this (and one byte to tell it is longer) is kept.
constexpr size_t kMaxRefusalBody = 1 << 20;
// A 200's body is printed; past this much, far beyond any answer the
// service gives, it is cut, well within the unit's memory.
constexpr size_t kMaxAcceptedBody = size_t{8} << 20;

// The time guards. Connecting covers the name lookup, TCP, a proxy's whole
// answer to CONNECT and TLS; a stall is no byte in either direction; the
// fetch bound covers the whole fetch, redirects included, from the first
// lookup to the answer's last byte, so nothing that drips can hold a run.
constexpr std::chrono::seconds kConnectBound{30};
constexpr std::chrono::seconds kStallBound{120};
constexpr std::chrono::seconds kFetchBound{180};
// Keep-alive probes start after this much quiet and repeat at this interval,
// so the kernel notices a peer that vanished without closing.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;

// A final head as judged.
struct Head {
  int status = 0;
  std::string reason;       // the reason phrase, as sent
  std::string contentType;  // "" when there is none
  std::string location;     // where a followed redirect points, as sent; "" for any other answer
};

// An answer's body as it is kept: a 200's up to kMaxAcceptedBody; any
// other's only as far as a code is read from it.
struct Body {
  std::string text;
  size_t limit = kMaxAcceptedBody;
  bool cut = false;  // more arrived than limit keeps

  // Sets the limit that status calls for.
  void expect(int status) { limit = status == 200 ? kMaxAcceptedBody : kMaxRefusalBody + 1; }
  // Keeps the next bytes; returns false once no more are wanted (or memory
  // ran out: the body is cut short there).
  bool take(std::string_view bytes);
};

// The time guards of one exchange, decided against a clock the caller reads.
struct TimeGuard {
  using Clock = std::chrono::steady_clock;
  enum Verdict { kGoOn, kStalled, kTooLong };

  // start is when bytes were first written; deadline is the fetch bound's.
  TimeGuard(Clock::time_point start, Clock::time_point deadline)
      : lastMoved(start), fetchDeadline(deadline) {}

  // Notes that bytes moved at now, in either direction.
  void moved(Clock::time_point now) { lastMoved = now; }
  // Says whether the exchange may go on at now.
  Verdict check(Clock::time_point now) const {
    if (now >= fetchDeadline) return kTooLong;
    if (now >= lastMoved + kStallBound) return kStalled;
    return kGoOn;
  }
  // When check's verdict can next change.
  Clock::time_point next() const { return std::min(lastMoved + kStallBound, fetchDeadline); }

  Clock::time_point lastMoved, fetchDeadline;
};
