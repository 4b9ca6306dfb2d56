// The time guards of one exchange, decided against a clock the caller
// reads: a stall, and the fetch bound's end.
#pragma once

#include <chrono>

#include "net/http/limits.h"

struct TimeGuard {
  using Clock = std::chrono::steady_clock;
  enum Verdict { kGoOn, kStalled, kTooLong };

  // start is when bytes were first written; deadline is the fetch bound's
  // end, which bounds.fetch after the fetch started.
  TimeGuard(Clock::time_point start, Clock::time_point deadline, const FetchBounds& given)
      : lastMoved(start), fetchDeadline(deadline), bounds(given) {}

  // Notes that bytes moved at now, in either direction.
  void moved(Clock::time_point now) { lastMoved = now; }
  // Says whether the exchange may go on at now.
  Verdict check(Clock::time_point now) const;
  // When check's verdict can next change.
  Clock::time_point next() const;

  Clock::time_point lastMoved, fetchDeadline;
  FetchBounds bounds;
};
