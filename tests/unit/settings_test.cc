#include "run/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

// The scheme defaults to http and is lower-cased, a single trailing "/" is dropped, and a
// bracketed IPv6 host keeps its brackets.
TEST(Endpoint, AcceptsHostsWithOptionalSchemeAndPort) {
  const std::pair<std::string, std::string> good[] = {
      {"api.example.test", "http://api.example.test"},
      {"api.example.test:8080", "http://api.example.test:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"https://api.example.test", "https://api.example.test"},
      {"https://api.example.test/", "https://api.example.test"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"HTTPS://api.example.test", "https://api.example.test"},
  };
  for (const auto& [in, base] : good) {
    std::string out, err;
    EXPECT_TRUE(parseEndpoint(in, &out, &err)) << in << ": " << err;
    EXPECT_EQ(out, base);
  }
  // Rejected: empty input, any path, query, fragment or user part, a port that is 0, above 65535,
  // empty or not a number, an unclosed bracket, a space, an unknown scheme, and a CR LF that could
  // inject a header. Each failure must also fill err.
  const char* bad[] = {"",       "ftp://h", "http://", "h/path",   "h?x=1", "h#f",
                       "user@h", "h:0",     "h:65536", "h:",       "h:8a",  "http://h:80/x",
                       "[::1",   "a b",     "htp://h", "h\r\nX: y"};
  for (const char* in : bad) {
    std::string out, err;
    EXPECT_FALSE(parseEndpoint(in, &out, &err)) << in;
    EXPECT_NE(err, "") << in;
  }
}

TEST(RedisHost, DefaultsThePortAndChecksIt) {
  struct Case {
    std::string in, host;
    int port;
  };
  // The second argument, 6379, is the port used when none is given. Brackets are stripped from an
  // IPv6 host, and 65535 is the highest port accepted.
  const Case good[] = {{"127.0.0.1", "127.0.0.1", 6379},
                       {"redis.internal:6380", "redis.internal", 6380},
                       {"[::1]:7000", "::1", 7000},
                       {"[::1]", "::1", 6379},
                       {"h:65535", "h", 65535}};
  for (const auto& c : good) {
    HostPort hp;
    std::string err;
    EXPECT_TRUE(parseHostPort(c.in, 6379, &hp, &err)) << c.in << ": " << err;
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
  // An empty host, a port outside 1 to 65535 or not a number, text after "]", and empty brackets
  // all fail.
  for (const char* in : {":6379", "h:0", "h:65536", "h:-1", "h:x", "[::1]x", "[]:1"}) {
    HostPort hp;
    std::string err;
    EXPECT_FALSE(parseHostPort(in, 6379, &hp, &err)) << in;
  }
}

TEST(RedisHost, TakesEachFormAndNoCredentials) {
  struct Good {
    std::string in;
    RedisAddress::Kind kind;
    std::string where;
  };
  const Good good[] = {
      {"10.0.0.5", RedisAddress::kTcp, "10.0.0.5:6379"},
      {"[::1]:7000", RedisAddress::kTcp, "[::1]:7000"},
      {"redis://redis.internal:6380", RedisAddress::kTcp, "redis.internal:6380"},
      {"rediss://redis.internal", RedisAddress::kTls, "redis.internal:6379"},
      {"REDISS://redis.internal:6380/", RedisAddress::kTls, "redis.internal:6380"},
      {"unix:/run/redis/redis.sock", RedisAddress::kUnix, "/run/redis/redis.sock"},
      {"/run/redis/redis.sock", RedisAddress::kUnix, "/run/redis/redis.sock"},
  };
  for (const Good& g : good) {
    RedisAddress address;
    std::string err;
    EXPECT_TRUE(parseRedisAddress(g.in, &address, &err)) << g.in << ": " << err;
    EXPECT_EQ(address.kind, g.kind) << g.in;
    EXPECT_EQ(describe(address), g.where);
  }
  // Credentials, a database number and a query in the URL are each refused with their own message.
  // The overlong socket path here is 121 characters: "/" plus 120 "s".
  const std::pair<std::string, std::string> bad[] = {
      {"redis://alice:hunter2@h",
       "must not carry a user or password: use BLOCKSYNC_REDIS_USERNAME and "
       "BLOCKSYNC_REDIS_PASSWORD"},
      {"redis://h:6379/0", "must not name a database: the list is always in database 6"},
      {"rediss://h?ssl_cert_reqs=none", "must not carry a query"},
      {"http://h", "has a scheme other than redis or rediss"},
      {"unix:run/redis.sock", "names a socket by a path that is not absolute"},
      {"/" + std::string(120, 's'), "names a socket path longer than a socket path may be"},
      {"redis://", "has an empty host"},
  };
  for (const auto& [in, problem] : bad) {
    RedisAddress address;
    std::string err;
    EXPECT_FALSE(parseRedisAddress(in, &address, &err)) << in;
    EXPECT_EQ(err, problem);
  }
  std::vector<RedisAddress> sentinels;
  std::string err;
  ASSERT_TRUE(parseSentinels("10.0.0.1, 10.0.0.2:26380", &sentinels, &err)) << err;
  EXPECT_EQ(describe(sentinels[0]), "10.0.0.1:26379");
  EXPECT_EQ(describe(sentinels[1]), "10.0.0.2:26380");
  EXPECT_FALSE(parseSentinels("rediss://a,b", &sentinels, &err));
  EXPECT_EQ(err, "mixes sentinels with and without TLS");
}

// A leading byte-order mark, "#" comments and blank lines are skipped, and a CR before the newline
// is trimmed. Spaces around the name and "=" go, and one pair of matching outer quotes, double or
// single, is removed. Only the first "=" splits, so the value keeps later ones. A lone opening
// quote stays literal, and a last line with no newline and no value is still read, as "".
TEST(SettingsFile, ReadsNameValueLinesLikeAnEnvironmentFile) {
  Environment env;
  std::string err;
  EXPECT_TRUE(
      parseSettingsFile("\xEF\xBB\xBF# a byte-order mark, as some editors write it\n"
                        "# comment\n"
                        "\n"
                        "BLOCKSYNC_ACCESS_KEY_ID=abc\r\n"
                        "  BLOCKSYNC_DOMAIN_NAMES = \"a.test,b.test\"\n"
                        "BLOCKSYNC_REDIS_PASSWORD='p=w\"d'\n"
                        "BLOCKSYNC_ENDPOINT=\"unbalanced\n"
                        "BLOCKSYNC_REDIS_HOST=",
                        "f", &env, &err))
      << err;
  EXPECT_EQ(env, (Environment{{"BLOCKSYNC_ACCESS_KEY_ID", "abc"},
                              {"BLOCKSYNC_DOMAIN_NAMES", "a.test,b.test"},
                              {"BLOCKSYNC_REDIS_PASSWORD", "p=w\"d"},
                              {"BLOCKSYNC_ENDPOINT", "\"unbalanced"},
                              {"BLOCKSYNC_REDIS_HOST", ""}}));
}

// Each error names path:line. A line with no "=" is reported as expected NAME=VALUE without
// echoing it. BLOCKSYNC_CONFIG is refused inside a file. Unknown names made of capitals and
// underscores are echoed, even near misses. The last two, with lower-case letters or a hyphen,
// appear only as "name".
TEST(SettingsFile, NamesFileAndLineButNeverTheValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"BLOCKSYNC_ACCESS_KEY_ID=a\nhunter2\n", "/etc/b.conf:2: expected NAME=VALUE"},
      {"#x\nBLOCKSYNC_CONFIG=/other\n",
       "/etc/b.conf:2: BLOCKSYNC_CONFIG cannot be set in a settings file"},
      {"ACCESS_KEY_SECRET=hunter2\n", "/etc/b.conf:1: unknown setting ACCESS_KEY_SECRET"},
      {"BLOCKSYN_ENDPOINT=h\n", "/etc/b.conf:1: unknown setting BLOCKSYN_ENDPOINT"},
      // A secret pasted alone, with a "=" of its own, is not shown as a name.
      {"hunter2Secret==\n", "/etc/b.conf:1: unknown setting name"},
      {"HUNTER2-SECRET=x\n", "/etc/b.conf:1: unknown setting name"},
  };
  for (const auto& [text, error] : cases) {
    Environment env;
    std::string err;
    EXPECT_FALSE(parseSettingsFile(text, "/etc/b.conf", &env, &err));
    EXPECT_EQ(err, error);
  }
}

TEST(LoadSettings, FillsDefaultsAndNamesWhatIsMissing) {
  // These are the four settings that must be present; everything else falls back to a default.
  Environment env = {{"BLOCKSYNC_ACCESS_KEY_ID", "id"},
                     {"BLOCKSYNC_ACCESS_KEY_SECRET", "secret"},
                     {"BLOCKSYNC_DOMAIN_NAMES", "www.example.test"},
                     {"BLOCKSYNC_ENDPOINT", "api.example.test"}};
  Settings s;
  std::string err;
  // The SettingsSource is brace-initialised with only an environment, so no file is read.
  ASSERT_TRUE(loadSettings({env}, &s, &err)) << err;
  EXPECT_EQ(s.endpoint, "http://api.example.test");
  EXPECT_EQ(s.redis.address.kind, RedisAddress::kTcp);
  EXPECT_EQ(describe(s.redis.address), "127.0.0.1:6379");
  EXPECT_EQ(s.redis.password, "");
  EXPECT_EQ(s.caFile, "");

  // A missing name and an empty value get different messages.
  env.erase("BLOCKSYNC_DOMAIN_NAMES");
  EXPECT_FALSE(loadSettings({env}, &s, &err));
  EXPECT_EQ(err, "BLOCKSYNC_DOMAIN_NAMES is not set");
  env["BLOCKSYNC_DOMAIN_NAMES"] = "";
  EXPECT_FALSE(loadSettings({env}, &s, &err));
  EXPECT_EQ(err, "BLOCKSYNC_DOMAIN_NAMES is empty");
}

TEST(LoadSettings, TakesTheWatchersTimesInMilliseconds) {
  const Environment base = {{"BLOCKSYNC_ACCESS_KEY_ID", "id"},
                            {"BLOCKSYNC_ACCESS_KEY_SECRET", "secret"},
                            {"BLOCKSYNC_DOMAIN_NAMES", "www.example.test"},
                            {"BLOCKSYNC_ENDPOINT", "api.example.test"}};
  Settings s;
  std::string err;
  ASSERT_TRUE(loadSettings({base}, &s, &err)) << err;
  // The defaults are 200 ms for the settle time and 1000 ms for the minimum interval.
  EXPECT_EQ(s.watchSettle.count(), 200);
  EXPECT_EQ(s.watchMinInterval.count(), 1000);
  for (const char* name : {"BLOCKSYNC_WATCH_SETTLE_MS", "BLOCKSYNC_WATCH_MIN_INTERVAL_MS"}) {
    SCOPED_TRACE(name);
    // Both ends of the range, 0 and 3600000, are accepted along with a middle value.
    for (const auto& [given, ms] : std::vector<std::pair<std::string, long long>>{
             {"0", 0}, {"250", 250}, {"3600000", 3600000}}) {
      Environment env = base;
      env[name] = given;
      ASSERT_TRUE(loadSettings({env}, &s, &err)) << err;
      EXPECT_EQ(
          (std::string(name) == "BLOCKSYNC_WATCH_SETTLE_MS" ? s.watchSettle : s.watchMinInterval)
              .count(),
          ms);
    }
    // Negative, fractional, just above the bound, non-numeric, a 20-digit value that overflows a
    // 64-bit integer, and a leading space all give the same message.
    for (const char* bad : {"-1", "1.5", "3600001", "x", "99999999999999999999", " 5"}) {
      Environment env = base;
      env[name] = bad;
      EXPECT_FALSE(loadSettings({env}, &s, &err)) << bad;
      EXPECT_EQ(err, std::string(name) + " is not a number of milliseconds from 0 to 3600000");
    }
  }
}

TEST(LoadSettings, RefusesRedisSettingsThatCannotWorkTogether) {
  const Environment base = {{"BLOCKSYNC_ACCESS_KEY_ID", "id"},
                            {"BLOCKSYNC_ACCESS_KEY_SECRET", "secret"},
                            {"BLOCKSYNC_DOMAIN_NAMES", "www.example.test"},
                            {"BLOCKSYNC_ENDPOINT", "api.example.test"}};
  // The cases are: a username without a password; a host alongside sentinels; sentinels without a
  // master, and a master without sentinels; a sentinel password without sentinels; a CA file on a
  // non-TLS connection; a certificate without a key; a server name with a space; and a CA file
  // that cannot be read, reported with the system's error text.
  const std::pair<Environment, std::string> cases[] = {
      {{{"BLOCKSYNC_REDIS_USERNAME", "alice"}},
       "BLOCKSYNC_REDIS_USERNAME is set, but BLOCKSYNC_REDIS_PASSWORD is not"},
      {{{"BLOCKSYNC_REDIS_SENTINELS", "10.0.0.1"},
        {"BLOCKSYNC_REDIS_MASTER", "main"},
        {"BLOCKSYNC_REDIS_HOST", "10.0.0.5"}},
       "BLOCKSYNC_REDIS_HOST must be empty when sentinels name the master"},
      {{{"BLOCKSYNC_REDIS_SENTINELS", "10.0.0.1"}}, "BLOCKSYNC_REDIS_MASTER is not set"},
      {{{"BLOCKSYNC_REDIS_MASTER", "main"}}, "BLOCKSYNC_REDIS_SENTINELS is not set"},
      {{{"BLOCKSYNC_REDIS_SENTINEL_PASSWORD", "pw"}},
       "BLOCKSYNC_REDIS_SENTINEL_PASSWORD is set, but BLOCKSYNC_REDIS_SENTINELS is not"},
      {{{"BLOCKSYNC_REDIS_CA_FILE", "/etc/ssl/certs/ca-certificates.crt"}},
       "BLOCKSYNC_REDIS_CA_FILE is set, but the connection to Redis is not TLS (use rediss://)"},
      {{{"BLOCKSYNC_REDIS_HOST", "rediss://h"}, {"BLOCKSYNC_REDIS_CERT_FILE", "/c.pem"}},
       "BLOCKSYNC_REDIS_CERT_FILE is set, but BLOCKSYNC_REDIS_KEY_FILE is not: a client "
       "certificate needs both"},
      {{{"BLOCKSYNC_REDIS_HOST", "rediss://h"}, {"BLOCKSYNC_REDIS_SERVER_NAME", "a b"}},
       "BLOCKSYNC_REDIS_SERVER_NAME must be a host name or address alone"},
      {{{"BLOCKSYNC_REDIS_HOST", "rediss://h"}, {"BLOCKSYNC_REDIS_CA_FILE", "/nonexistent"}},
       "BLOCKSYNC_REDIS_CA_FILE cannot be read: No such file or directory"},
  };
  for (const auto& [extra, error] : cases) {
    Environment env = base;
    // insert never overwrites a key already in base, which is harmless because no case repeats one
    // of base's four names.
    env.insert(extra.begin(), extra.end());
    Settings s;
    std::string err;
    EXPECT_FALSE(loadSettings({env}, &s, &err)) << error;
    EXPECT_EQ(err, error);
  }
}

// Which file is read: -c, else BLOCKSYNC_CONFIG, else the installed one if
// it exists; the environment wins over any of them.
TEST(LoadSettings, PicksTheSettingsFile) {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a literal.
  char pattern[] = "/tmp/blocksync-unit-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // Each file differs only in its domain, so the domain that is loaded shows which file was read.
  auto write = [&](const std::string& name, const std::string& domain) {
    std::ofstream(dir + "/" + name) << "BLOCKSYNC_ACCESS_KEY_ID=id\nBLOCKSYNC_ACCESS_KEY_SECRET=s\n"
                                    << "BLOCKSYNC_ENDPOINT=api.example.test\n"
                                    << "BLOCKSYNC_DOMAIN_NAMES=" << domain << "\n";
    return dir + "/" + name;
  };
  const std::string option = write("option.conf", "from-option");
  const std::string variable = write("variable.conf", "from-variable");
  const std::string installed = write("installed.conf", "from-installed");
  const std::string absent = dir + "/absent.conf";
  struct Case {
    std::string commandLineFile, configVariable, defaultFile;
    std::string domain;  // "": the run has no settings
  };
  // The option beats BLOCKSYNC_CONFIG, which beats the installed file. An installed file that does
  // not exist is skipped quietly, so the run fails only on its first missing setting. /dev/null as
  // the option reads as empty and still hides the other two files.
  const Case cases[] = {
      {option, variable, installed, "from-option"}, {"", variable, installed, "from-variable"},
      {"", "", installed, "from-installed"},        {"", "", absent, ""},
      {"/dev/null", variable, installed, ""},  // read as empty: the environment alone
  };
  for (const Case& c : cases) {
    Environment env;
    if (!c.configVariable.empty()) env["BLOCKSYNC_CONFIG"] = c.configVariable;
    Settings s;
    std::string err;
    // loadSettings succeeds only in the cases where some file supplied the domain.
    EXPECT_EQ(loadSettings({env, c.commandLineFile, c.defaultFile}, &s, &err), !c.domain.empty());
    EXPECT_EQ(s.domainNames, c.domain) << err;
    if (c.domain.empty()) {
      // With no file read, the access key ID is the first required setting reported.
      EXPECT_EQ(err, "BLOCKSYNC_ACCESS_KEY_ID is not set");
    }
  }
  // The service reads a copy of the file; messages name the original.
  Environment copy = {{"BLOCKSYNC_CONFIG", absent},
                      {"BLOCKSYNC_CONFIG_SOURCE", "/etc/blocksync/blocksync.conf"}};
  Settings fromCopy;
  std::string copyErr;
  EXPECT_FALSE(loadSettings({copy, "", installed}, &fromCopy, &copyErr));
  EXPECT_EQ(copyErr,
            "cannot read settings file /etc/blocksync/blocksync.conf: No such file or directory");

  // A copy that stands in for a file that is missing names the missing one.
  copy["BLOCKSYNC_CONFIG"] = installed;
  copy["BLOCKSYNC_CONFIG_SOURCE"] = absent;
  // This fails even though the copy named by BLOCKSYNC_CONFIG can be read, because the source file
  // it stands for does not exist.
  EXPECT_FALSE(loadSettings({copy}, &fromCopy, &copyErr));
  EXPECT_EQ(copyErr, "cannot read settings file " + absent + ": No such file or directory");

  Environment env = {{"BLOCKSYNC_DOMAIN_NAMES", "from-environment"}};
  Settings s;
  std::string err;
  // A value in the environment beats the same name in the installed file.
  ASSERT_TRUE(loadSettings({env, "", installed}, &s, &err)) << err;
  EXPECT_EQ(s.domainNames, "from-environment");
  // A missing file named by the option is an error, not skipped like a missing installed file.
  EXPECT_FALSE(loadSettings({env, absent, installed}, &s, &err));
  EXPECT_EQ(err, "cannot read settings file " + absent + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

// A file named by a relative name is a credential where systemd hands the
// run a credentials directory, and otherwise beside the settings file: one
// settings file serves the units and a root shell alike.
TEST(LoadSettings, FindsRelativeFilesAmongCredentialsOrBesideTheSettingsFile) {
  char pattern[] = "/tmp/blocksync-unit-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // The tree holds a CA bundle both beside shop.conf and in credentials, and a file found only in
  // credentials. shop.conf names its CA file by the relative name ca.pem.
  std::filesystem::create_directory(dir + "/credentials");
  const std::string ca = "/etc/ssl/certs/ca-certificates.crt";
  // Copying the system CA bundle gives a readable file, so the test needs that bundle on the host.
  std::filesystem::copy_file(ca, dir + "/ca.pem");
  std::filesystem::copy_file(ca, dir + "/credentials/ca.pem");
  std::ofstream(dir + "/credentials/only-here.pem") << "";
  std::ofstream(dir + "/shop.conf") << "BLOCKSYNC_ACCESS_KEY_ID=id\nBLOCKSYNC_ENDPOINT=h\n"
                                    << "BLOCKSYNC_DOMAIN_NAMES=d\nBLOCKSYNC_CA_FILE=ca.pem\n";
  std::filesystem::copy_file(dir + "/shop.conf", dir + "/credentials/blocksync.conf");
  const Environment secret = {{"BLOCKSYNC_ACCESS_KEY_SECRET", "s"}};
  struct Case {
    SettingsSource source;
    std::string caFile, err;
  };
  // Without a credentials directory, ca.pem resolves beside shop.conf; with one, it resolves
  // inside it, even when a unit reads a copy named through BLOCKSYNC_CONFIG_SOURCE. The
  // environment's missing.pem overrides the file's ca.pem, and since it is absent from credentials
  // the error points to LoadCredential=.
  const Case cases[] = {
      {{secret, dir + "/shop.conf"}, dir + "/ca.pem", ""},
      {{secret, dir + "/shop.conf", "", dir + "/credentials"}, dir + "/credentials/ca.pem", ""},
      // A unit's copy of the file, as the units name it.
      {{{{"BLOCKSYNC_ACCESS_KEY_SECRET", "s"},
         {"BLOCKSYNC_CONFIG", dir + "/credentials/blocksync.conf"},
         {"BLOCKSYNC_CONFIG_SOURCE", dir + "/shop.conf"}},
        "",
        "",
        dir + "/credentials"},
       dir + "/credentials/ca.pem",
       ""},
      {{{{"BLOCKSYNC_ACCESS_KEY_SECRET", "s"}, {"BLOCKSYNC_CA_FILE", "missing.pem"}},
        dir + "/shop.conf",
        "",
        dir + "/credentials"},
       "",
       "BLOCKSYNC_CA_FILE cannot be read: No such file or directory (the credential "
       "missing.pem, which a unit gets with LoadCredential=)"},
  };
  for (const Case& c : cases) {
    Settings s;
    std::string err;
    // The load must succeed exactly when no error is expected, and it must then leave err empty.
    EXPECT_EQ(loadSettings(c.source, &s, &err), c.err.empty()) << err;
    EXPECT_EQ(err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(s.caFile, c.caFile);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
