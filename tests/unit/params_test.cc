/*
 * Checks the request-record helpers. formatUtcTime renders a system_clock time as a 20-character
 * UTC stamp whatever the process time zone is, getUtcTime does the same for the current clock, and
 * Initialization fills a record with fixed protocol fields and a fresh nonce. inTimeZone swaps TZ
 * around each time test and puts it back afterwards.
 */
#include "run/params/params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

// Runs body with the process's time zone set to tz.
template <typename F>
void inTimeZone(const char* tz, F body) {
  // The pointer from getenv may not survive the setenv below, so the old value is copied into
  // saved first.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // tzset makes the C library read TZ again; without it the change might not be seen by local-time
  // conversions.
  tzset();
  body();
  // A TZ that was unset is unset again rather than left as an empty string.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(UtcTime, IsUtcTruncatedAndZeroPadded) {
  // CST-8 puts local time eight hours ahead of UTC, so a formatter that used local time would
  // print 16:09:10 rather than 08:09:10.
  inTimeZone("CST-8", [] {
    sys_days march5 = year(2019) / 3 / 5, dec31 = year(2019) / 12 / 31;
    // The 999 ms are dropped, not rounded up to 08:09:11.
    EXPECT_EQ(formatUtcTime(march5 + 8h + 9min + 10s + 999ms), "2019-03-05T08:09:10Z");
    EXPECT_EQ(formatUtcTime(dec31 + 23h + 59min + 59s), "2019-12-31T23:59:59Z");
    EXPECT_EQ(formatUtcTime(sys_days(year(1970) / 1 / 1)), "1970-01-01T00:00:00Z");
  });
}

TEST(UtcTime, NowIgnoresTheLocalTimeZone) {
  inTimeZone("CST-8", [] {
    // The clock may cross a second boundary between these calls, so getUtcTime must equal one of
    // the two stamps around it.
    std::string before = formatUtcTime(system_clock::now());
    std::string now = getUtcTime();
    std::string after = formatUtcTime(system_clock::now());
    EXPECT_TRUE(now == before || now == after) << now;
  });
}

TEST(Initialization, GivesAFreshRecordWithTimestampAndNonce) {
  PUBLIC a = Initialization("id", "www.example.test");
  PUBLIC b = Initialization("id", "www.example.test");
  EXPECT_EQ(a.AccessKeyId, "id");
  EXPECT_EQ(a.DomainNames, "www.example.test");
  EXPECT_EQ(a.Action, "");
  EXPECT_EQ(a.Functions, "");
  EXPECT_EQ(a.FunctionNames, "");
  EXPECT_EQ(a.Format, "json");
  EXPECT_EQ(a.SignatureMethod, "HMAC-SHA1");
  EXPECT_EQ(a.SignatureVersion, "1.0");
  EXPECT_EQ(a.Version, "2018-01-15");
  // A stamp such as 2019-03-05T08:09:10Z is 20 characters.
  EXPECT_EQ(a.Timestamp.size(), 20u);
  EXPECT_GE(a.SignatureNonce, 0);
  EXPECT_GE(b.SignatureNonce, 0);
  // Two records made one after the other must not share a nonce.
  EXPECT_NE(a.SignatureNonce, b.SignatureNonce);
}

}  // namespace
