// What the HTTP module shares: an answer's head, the rules for keeping a
// body, and the limits. At the bottom of src/http/, which is private to
// fetch.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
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

// The time guards. Connecting covers the name lookup, TCP, a proxy's whole
// answer to CONNECT and TLS; a stall is no byte in either direction; the
// head bound runs from the first byte of the request to the end of the
// final head, so a head that drips cannot hold a run for months.
constexpr std::chrono::seconds kConnectBound{30};
constexpr std::chrono::seconds kStallBound{120};
constexpr std::chrono::seconds kHeadBound{2 * kStallBound};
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

// An answer's body as it is kept: a 200's whole, as far as memory allows;
// any other's only as far as a code is read from it.
struct Body {
  std::string text;
  size_t limit = std::numeric_limits<size_t>::max();

  // Sets the limit that status calls for.
  void expect(int status) {
    limit = status == 200 ? std::numeric_limits<size_t>::max() : kMaxRefusalBody + 1;
  }
  // Keeps the next bytes; returns false once no more are wanted (or memory
  // ran out: the body is cut short there).
  bool take(std::string_view bytes);
};

// The time guards of one exchange, decided against a clock the caller reads.
struct TimeGuard {
  using Clock = std::chrono::steady_clock;
  enum Verdict { kGoOn, kStalled, kHeadTooLong };

  explicit TimeGuard(Clock::time_point start)
      : lastMoved(start), headDeadline(start + kHeadBound) {}

  // Notes that bytes moved at now, in either direction.
  void moved(Clock::time_point now) { lastMoved = now; }
  // Says whether the exchange may go on at now; headJudged once the final
  // head was.
  Verdict check(Clock::time_point now, bool headJudged) const {
    if (now >= lastMoved + kStallBound) return kStalled;
    if (!headJudged && now >= headDeadline) return kHeadTooLong;
    return kGoOn;
  }
  // When check's verdict can next change.
  Clock::time_point next(bool headJudged) const {
    return headJudged ? lastMoved + kStallBound : std::min(lastMoved + kStallBound, headDeadline);
  }

  Clock::time_point lastMoved, headDeadline;
};
