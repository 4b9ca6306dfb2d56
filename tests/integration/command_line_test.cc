// The command line: help, version, dry runs, quiet runs, a settings file
// named on it, and every option it does not know. Asking for help or
// mistyping a flag never publishes or deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace {

// A redis-server whose list holds two addresses.
class WithTwoAddresses : public WithRedis {
 protected:
  // The base fixture starts redis-server, so it must run before the push; every test in this file
  // then begins with a list of two IPv4 addresses.
  void SetUp() override {
    WithRedis::SetUp();
    redis->push({"192.0.2.1", "192.0.2.2"});
  }
};
using CommandLine = WithTwoAddresses;

// The functions document a set-mode dry run must print for the fixture's list: both addresses
// joined by a comma into the one argValue of ip_black_list_set.
const std::string kDocument =
    R"([{"functionArgs":[{"argName":"ip_list","argValue":"192.0.2.1,192.0.2.2"}],)"
    R"("functionName":"ip_black_list_set"}])";

// Every case here only prints or refuses, so after all of them the stub must have seen no request
// and the list must still exist.
TEST_F(CommandLine, OptionsThatOnlyLookNeverSendOrDelete) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a regex for standard output
    std::string err;  // standard error, exactly
  };
  const std::string unknown = "blocksync: unknown option '%s'; see 'blocksync --help'\n";
  // Fills the template's "%s" with the option as the tool should name it; refused("-d") gives
  // "blocksync: unknown option '-d'; see 'blocksync --help'".
  auto refused = [&](const std::string& option) {
    std::string line = unknown;
    return line.replace(line.find("%s"), 2, option);
  };
  // The "\\n" is a regex escape: these strings are matched with std::regex, not compared as text.
  const std::string dryRunStart = "dry run: nothing sent, nothing deleted\\n";
  // Combined short flags are read letter by letter, so "-nx" is refused for "-x" alone;
  // "--verbose=" with a secret is refused naming only "--verbose", never the value; a control byte
  // in an option comes back escaped; "-h" and "-V" win wherever they stand.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: blocksync [^]*", ""},
      {{"-h", "del"}, 0, "Usage: blocksync [^]*", ""},
      {{"--version"}, 0, "blocksync [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
      {{"del", "-V"}, 0, "blocksync [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
      {{"--dry-run"},
       0,
       dryRunStart + "action: BatchSetDcdnDomainConfigs\naccess key ID: TESTKEYID0000001\n"
                     "domain names: www.example.test\nredis: 127.0.0.1:[0-9]+\n"
                     "entries: 2 \\(2 IPv4, 0 IPv6, 0 IPv4 CIDR, 0 IPv6 CIDR\\)\n"
                     "not an address or CIDR block [^\n]*: 0\nduplicates: 0\n"
                     "functions: \\[.*\\]\nendpoint: http://127.0.0.1:[0-9]+\n"
                     "proxy: none\napi: connected, closed before sending\n"
                     "signed request: [0-9,]+ bytes\n",
       ""},
      {{"del", "--dry-run"},
       0,
       dryRunStart + "action: BatchDeleteDcdnDomainConfigs\naccess key ID: TESTKEYID0000001\n"
                     "domain names: www.example.test\nredis: 127.0.0.1:[0-9]+ \\(not contacted: "
                     "the list is deleted there after a 200\\)\n"
                     "function names: ip_black_list_set\nendpoint: http://127.0.0.1:[0-9]+\n"
                     "proxy: none\napi: connected, closed before sending\n"
                     "signed request: [0-9,]+ bytes\n",
       ""},
      {{"-nq", "del"}, 0, "", ""},
      {{"-d"}, 5, "", refused("-d")},
      {{"--delete"}, 5, "", refused("--delete")},
      {{"del", "-v"}, 5, "", refused("-v")},
      {{"-nx"}, 5, "", refused("-x")},
      {{"--dry"}, 5, "", refused("--dry")},
      {{"-"}, 5, "", refused("-")},
      {{"--verbose=" + kSecret}, 5, "", refused("--verbose")},
      {{"--help=yes"},
       5,
       "",
       "blocksync: option '--help' takes no value; see 'blocksync --help'\n"},
      {{"del", "-c"}, 5, "", "blocksync: option '-c' needs a file name; see 'blocksync --help'\n"},
      {{"--config="},
       5,
       "",
       "blocksync: option '--config' needs a file name; see 'blocksync --help'\n"},
      {{"-n", "--config=", "del"},
       5,
       "",
       "blocksync: option '--config' needs a file name; see 'blocksync --help'\n"},
      {{"--\x1b]0;owned\x07"}, 5, "", refused("--\\x1b]0;owned\\x07")},
  };
  // One stub serves every case, and its log of requests accumulates across them, which is what the
  // check after the loop relies on.
  Stub stub;
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = runBlocksync(c.args, baseEnv(stub, redis->port));
    EXPECT_EQ(r.status, c.status);
    // regex_match must cover the whole output; "[^]*" matches any byte, line feeds included, so
    // the usage text is checked only for its start.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, c.err);
    // The functions line is matched only as ".*" in the regex, so the exact document is checked
    // here as a substring.
    if (c.out.find("functions: ") != std::string::npos) {
      EXPECT_NE(r.out.find("functions: " + kDocument + "\n"), std::string::npos) << r.out;
    }
  }
  EXPECT_TRUE(stub.requests().empty()) << "something was sent";
  EXPECT_TRUE(redis->blockExists()) << "the list was deleted";
}

TEST_F(CommandLine, HelpAndVersionNeedNoSettings) {
  for (const char* option : {"--help", "--version"}) {
    // An empty environment: help and version must succeed before any setting is read.
    RunResult r = runBlocksync({option}, {});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.err, "");
  }
  RunResult help = runBlocksync({"--help"}, {});
  EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
  EXPECT_NE(help.out.find("blocksync.conf"), std::string::npos) << "names the default file";
}

TEST_F(CommandLine, QuietRunsPrintNothingButFailuresAndWarnings) {
  // The stub answers in the order asked: the set run gets the first "text", the delete the second,
  // and the third run the refusal.
  Stub stub({"text", "text", "error:400:InvalidArgValue.Malformed"});
  Env env = baseEnv(stub, redis->port);
  RunResult set = runBlocksync({"-q"}, env);
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "");

  // Redis on a port with nothing listening: the withdrawal goes out, the list cannot be deleted,
  // and that warning is printed even with --quiet while the status stays 0.
  const int nowhere = freePort();
  RunResult del = runBlocksync({"del", "--quiet"}, baseEnv(stub, nowhere));
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(del.out, "");
  EXPECT_EQ(del.err, kNotDeleted + "redis error 127.0.0.1:" + std::to_string(nowhere) +
                         ": Connection refused\n");

  RunResult refused = runBlocksync({"-q"}, env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "指定的 ArgValue 不合法\n");
  // Three requests: the quiet runs still reached the API each time, and the refusal's code text
  // still reaches standard output under -q.
  EXPECT_EQ(stub.requests().size(), 3u);

  // An empty list is a normal state, which the unit counts as success.
  redis->command({"DEL", "block"});
  RunResult empty = runBlocksync({"-q"}, env);
  EXPECT_EQ(empty.status, 4);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
}

TEST_F(CommandLine, AnAnswerThatCannotBeWrittenIsSaid) {
  // Two cases, two delete runs, two stub answers; each run withdraws and deletes, so the list is
  // pushed again each time.
  Stub stub({"text", "text"});
  struct Case {
    const char* stdoutPath;  // "-": closed
    const char* error;
  };
  // /dev/full takes the write and fails with ENOSPC; a closed descriptor fails with EBADF. Either
  // way the action stands and status stays 0.
  for (const Case& c :
       {Case{"/dev/full", "No space left on device"}, Case{"-", "Bad file descriptor"}}) {
    SCOPED_TRACE(c.stdoutPath);
    redis->push({"192.0.2.3"});
    RunResult r = runBlocksync({"del"}, baseEnv(stub, redis->port), {.stdoutPath = c.stdoutPath});
    EXPECT_EQ(r.status, 0) << "the action was taken";
    EXPECT_EQ(r.err, std::string("blocksync: cannot write the answer: ") + c.error + "\n");
    // The answer could not be printed, yet the delete went through: the write failure comes after
    // the list is deleted.
    EXPECT_FALSE(redis->blockExists());
  }
}

// Each of the three spellings of the option must pick option.conf over the file BLOCKSYNC_CONFIG
// names; the domain name in every request tells which file was read.
TEST_F(CommandLine, ConfigNamesTheSettingsFileAndWinsOverTheVariable) {
  Stub stub;
  TempDir temp;
  const std::string& dir = temp.path;
  writeFile(dir + "/option.conf", "BLOCKSYNC_DOMAIN_NAMES=option.example.test\n");
  writeFile(dir + "/variable.conf", "BLOCKSYNC_DOMAIN_NAMES=variable.example.test\n");
  Env env = baseEnv(stub, redis->port);
  // Erased so the domain name can come only from a settings file.
  env.erase("BLOCKSYNC_DOMAIN_NAMES");
  env["BLOCKSYNC_CONFIG"] = dir + "/variable.conf";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-c", dir + "/option.conf", "del"},
                                             {"--config=" + dir + "/option.conf", "del"},
                                             {"del", "-qc" + dir + "/option.conf"}}) {
    RunResult r = runBlocksync(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& q : requests) EXPECT_EQ(q["params"]["DomainNames"], "option.example.test");
}

// After "--", "-d" is a plain word and not a refused option; the run goes ahead in set mode and
// sends exactly one request.
TEST_F(CommandLine, WordsAfterDoubleDashAreWords) {
  Stub stub;
  RunResult r = runBlocksync({"--", "-d"}, baseEnv(stub, redis->port));
  EXPECT_EQ(r.status, 0) << r.err;
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["params"]["Action"], "BatchSetDcdnDomainConfigs");
}

}  // namespace
