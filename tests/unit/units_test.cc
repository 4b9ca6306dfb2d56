// The units as installed, read against the tool's own bounds: a unit never
// stops a run before the tool would end it with its own line.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "net/http/limits.h"
#include "net/redis/target.h"

namespace {

using std::chrono::seconds;

std::string readUnit(const std::string& name) {
  std::ifstream in(std::string(BLOCKSYNC_BUILD_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The longest a run of the tool takes by its own bounds: Redis (the master
// found through sentinels, then connected to and asked) and the whole fetch,
// in either order.
seconds longestRun() {
  const seconds redisUse = kDiscoveryBound + kRedisConnectBound + kRedisCommandBound;
  return redisUse + kFetchBound;
}

// A time span as systemd or timeout(1) writes one here: "7min", "4min 30s",
// "90s", "4m".
seconds span(const std::string& text) {
  seconds total{0};
  std::smatch part;
  for (std::string rest = text; std::regex_search(rest, part, std::regex("([0-9]+)(min|m|s)"));
       rest = part.suffix())
    total += seconds(std::stoi(part[1]) * (part[2] == "s" ? 1 : 60));
  return total;
}

TEST(Units, OutlastEveryBoundTheToolStates) {
  EXPECT_EQ(longestRun(), seconds(204)) << "the man page and the units state 204 s";
  for (const char* name : {"blocksync.service", "blocksync@.service", "blocksync-del@.service",
                           "blocksync-check@.service"}) {
    SCOPED_TRACE(name);
    const std::string unit = readUnit(name);
    std::smatch timeout;
    ASSERT_TRUE(std::regex_search(unit, timeout, std::regex("\nTimeoutStartSec=([^\n]+)\n")));
    const bool locked = std::string(name) != "blocksync-check@.service";
    EXPECT_EQ(locked, unit.find("\nExecStart=/usr/bin/flock --no-fork ") != std::string::npos);
    // A locked run may first wait for another run of its settings file.
    const seconds needed = longestRun() * (locked ? 2 : 1);
    EXPECT_GE(span(timeout[1]), needed + seconds(10)) << timeout[1];
  }
  // cron's last bound on a run comes after the tool's own.
  const std::string cron = readUnit("examples/cron");
  std::smatch bound;
  ASSERT_TRUE(std::regex_search(cron, bound, std::regex(" timeout ([0-9]+m) ")));
  EXPECT_GE(span(bound[1]), longestRun() + seconds(10));
}

}  // namespace
