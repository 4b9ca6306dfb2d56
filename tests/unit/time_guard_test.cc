// The time guards' decisions against a clock the test moves, and each bound
// of a fetch and of Redis held in process, in real time, shortened.
#include "net/http/time_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The time guards against a clock the test moves: what drips a byte every
// 2 s never stalls and ends at the fetch bound, head or body; silence ends
// at the stall bound; the fetch bound, set when the fetch started, may be
// all that is left by the time a later hop starts.
TEST(TimeGuard, EndsWhatDripsAtTheFetchBoundAndSilenceAtTheStall) {
  using namespace std::chrono_literals;
  const auto start = TimeGuard::Clock::now();
  struct Case {
    std::string name;
    std::chrono::seconds drip;         // a byte every this long; 0 for silence
    std::chrono::seconds spentBefore;  // of the fetch bound, by earlier hops
    std::chrono::seconds endsAt;
    TimeGuard::Verdict verdict;
  };
  const Case cases[] = {
      {"a head or body that drips", 2s, 0s, kFetchBound, TimeGuard::kTooLong},
      {"silence", 0s, 0s, kStallBound, TimeGuard::kStalled},
      {"silence after redirects that took a while", 0s, 100s, kFetchBound - 100s,
       TimeGuard::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeGuard guard(start, start - c.spentBefore + kFetchBound, FetchBounds{});
    TimeGuard::Verdict verdict = TimeGuard::kGoOn;
    auto now = start;
    for (; now < start + c.endsAt + 1s && verdict == TimeGuard::kGoOn; now += 1s) {
      if (c.drip.count() > 0 && (now - start) % c.drip == 0s) guard.moved(now);
      verdict = guard.check(now);
      EXPECT_GT(guard.next(), now - 1s);
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(now - 1s, start + c.endsAt) << "ended at the wrong time";
  }
}

}  // namespace
