/*
 * The fetch deadline is checked before the stall; next returns whichever comes sooner.
 */
#include "net/http/time_guard.h"

#include <algorithm>

TimeGuard::Verdict TimeGuard::check(Clock::time_point now) const {
  if (now >= fetchDeadline) return kTooLong;
  if (now >= lastMoved + bounds.stall) return kStalled;
  return kGoOn;
}

TimeGuard::Clock::time_point TimeGuard::next() const {
  return std::min(lastMoved + bounds.stall, fetchDeadline);
}
