#include "settings.h"

#include <gtest/gtest.h>

namespace {

TEST(Endpoint, AcceptsHostsWithOptionalSchemeAndPort) {
  const std::pair<std::string, std::string> good[] = {
      {"api.example.test", "http://api.example.test"},
      {"api.example.test:8080", "http://api.example.test:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"https://api.example.test", "https://api.example.test"},
      {"https://api.example.test/", "https://api.example.test"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& [in, base] : good) {
    std::string out;
    EXPECT_EQ(parseEndpoint(in, out), "") << in;
    EXPECT_EQ(out, base);
  }
  const char* bad[] = {"",       "ftp://h", "http://",  "h/path",   "h?x=1", "h#f",
                       "user@h", "h:0",     "h:65536",  "h:",       "h:8a",  "http://h:80/x",
                       "[::1",   "a b",     "HTTP://h", "h\r\nX: y"};
  for (const char* in : bad) {
    std::string out;
    EXPECT_NE(parseEndpoint(in, out), "") << in;
  }
}

TEST(RedisHost, DefaultsThePortAndChecksIt) {
  struct Case {
    std::string in, host;
    int port;
  };
  const Case good[] = {{"127.0.0.1", "127.0.0.1", 6379},
                       {"redis.internal:6380", "redis.internal", 6380},
                       {"[::1]:7000", "::1", 7000},
                       {"[::1]", "::1", 6379},
                       {"h:65535", "h", 65535}};
  for (const auto& c : good) {
    HostPort hp;
    EXPECT_EQ(parseHostPort(c.in, 6379, hp), "") << c.in;
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
  for (const char* in : {":6379", "h:0", "h:65536", "h:-1", "h:x", "[::1]x", "[]:1"}) {
    HostPort hp;
    EXPECT_NE(parseHostPort(in, 6379, hp), "") << in;
  }
}

TEST(SettingsFile, ReadsNameValueLinesLikeAnEnvironmentFile) {
  Environment env;
  EXPECT_EQ(parseSettingsFile("# comment\n"
                              "\n"
                              "BLOCKSYNC_ACCESS_KEY_ID=abc\r\n"
                              "  BLOCKSYNC_DOMAIN_NAMES = \"a.test,b.test\"\n"
                              "BLOCKSYNC_REDIS_PASSWORD='p=w\"d'\n"
                              "BLOCKSYNC_ENDPOINT=\"unbalanced\n"
                              "BLOCKSYNC_REDIS_HOST=",
                              "f", env),
            "");
  EXPECT_EQ(env, (Environment{{"BLOCKSYNC_ACCESS_KEY_ID", "abc"},
                              {"BLOCKSYNC_DOMAIN_NAMES", "a.test,b.test"},
                              {"BLOCKSYNC_REDIS_PASSWORD", "p=w\"d"},
                              {"BLOCKSYNC_ENDPOINT", "\"unbalanced"},
                              {"BLOCKSYNC_REDIS_HOST", ""}}));
}

TEST(SettingsFile, NamesFileAndLineButNeverTheValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"BLOCKSYNC_ACCESS_KEY_ID=a\nhunter2\n", "/etc/b.conf:2: expected NAME=VALUE"},
      {"#x\nBLOCKSYNC_CONFIG=/other\n", "/etc/b.conf:2: unknown setting name"},
      {"ACCESS_KEY_SECRET=hunter2\n", "/etc/b.conf:1: unknown setting name"},
  };
  for (const auto& [text, error] : cases) {
    Environment env;
    EXPECT_EQ(parseSettingsFile(text, "/etc/b.conf", env), error);
  }
}

TEST(LoadSettings, FillsDefaultsAndNamesWhatIsMissing) {
  Environment env = {{"BLOCKSYNC_ACCESS_KEY_ID", "id"},
                     {"BLOCKSYNC_ACCESS_KEY_SECRET", "secret"},
                     {"BLOCKSYNC_DOMAIN_NAMES", "www.example.test"},
                     {"BLOCKSYNC_ENDPOINT", "api.example.test"}};
  Settings s;
  ASSERT_EQ(LoadSettings(env, s), "");
  EXPECT_EQ(s.endpoint, "http://api.example.test");
  EXPECT_EQ(s.redis.host, "127.0.0.1");
  EXPECT_EQ(s.redis.port, 6379);
  EXPECT_EQ(s.redisPassword, "");

  env.erase("BLOCKSYNC_DOMAIN_NAMES");
  EXPECT_EQ(LoadSettings(env, s), "BLOCKSYNC_DOMAIN_NAMES is not set");
  env["BLOCKSYNC_DOMAIN_NAMES"] = "";
  EXPECT_EQ(LoadSettings(env, s), "BLOCKSYNC_DOMAIN_NAMES is empty");
}

}  // namespace
