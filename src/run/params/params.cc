#include "run/params/params.h"

#include <cstdio>
#include <ctime>
#include <random>

PUBLIC Initialization(const std::string& accessKeyId, const std::string& domainNames) {
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 random(static_cast<uint64_t>(seed));
  PUBLIC p;
  p.AccessKeyId = accessKeyId;
  p.DomainNames = domainNames;
  p.Timestamp = getUtcTime();
  // Drop the top bit so the nonce is always a non-negative 63-bit value.
  p.SignatureNonce = static_cast<int64_t>(random() >> 1);
  return p;
}

std::string getUtcTime() { return formatUtcTime(std::chrono::system_clock::now()); }

std::string formatUtcTime(std::chrono::system_clock::time_point t) {
  // floor, not truncation toward zero, so instants before 1970 stay exact.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}
