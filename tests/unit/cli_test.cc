// The command line, in-process: every option form, the mode word, and each
// mistake's line.
#include "run/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The outcome of one parse: the return value, the filled CommandLine and the error text.
struct Parsed {
  bool ok;
  CommandLine line;
  std::string err;
};

Parsed parse(std::vector<const char*> args) {
  // The program name goes in as argv[0] so that parseCommandLine sees arguments as main receives
  // them, and the cases list only the real arguments.
  args.insert(args.begin(), "blocksync");
  Parsed p;
  p.ok = parseCommandLine(static_cast<int>(args.size()), args.data(), &p.line, &p.err);
  return p;
}

TEST(ParseCommandLine, TakesEveryOptionFormAndTheFirstWord) {
  struct Case {
    std::vector<const char*> args;
    bool del, help, version, dryRun, quiet;
    std::string configFile;
  };
  // Only the exact word "del" in first place sets deleteMode: "DEL", "del " and "del" after "foo"
  // are accepted but ignored. Short flags combine, and -c takes its value attached or as the next
  // argument, even at the end of a cluster ("-qcb.conf"). After "--" nothing is read as an option,
  // yet "del" still counts.
  const Case cases[] = {
      {{}, false, false, false, false, false, ""},
      {{"del"}, true, false, false, false, false, ""},
      {{"DEL"}, false, false, false, false, false, ""},
      {{"del "}, false, false, false, false, false, ""},
      {{"foo", "del"}, false, false, false, false, false, ""},
      {{"-n", "del", "-q"}, true, false, false, true, true, ""},
      {{"-nq"}, false, false, false, true, true, ""},
      {{"--dry-run", "--quiet"}, false, false, false, true, true, ""},
      {{"-h", "-V"}, false, true, true, false, false, ""},
      {{"--help", "--version"}, false, true, true, false, false, ""},
      {{"-c", "a.conf"}, false, false, false, false, false, "a.conf"},
      {{"-ca.conf", "del"}, true, false, false, false, false, "a.conf"},
      {{"-qcb.conf"}, false, false, false, false, true, "b.conf"},
      {{"--config", "c.conf"}, false, false, false, false, false, "c.conf"},
      {{"--config=d.conf"}, false, false, false, false, false, "d.conf"},
      {{"--", "-n"}, false, false, false, false, false, ""},
      {{"--", "del", "-n"}, true, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    // Printing the argument list names the failing case.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.line.deleteMode, c.del);
    EXPECT_EQ(p.line.help, c.help);
    EXPECT_EQ(p.line.version, c.version);
    EXPECT_EQ(p.line.dryRun, c.dryRun);
    EXPECT_EQ(p.line.quiet, c.quiet);
    EXPECT_EQ(p.line.configFile, c.configFile);
  }
}

// Errors quote only the option name, never its value: "--verbose=hunter2" reports '--verbose'. In
// a cluster the first unknown letter is named. An empty "--config=" counts as a missing file name
// even between valid arguments.
TEST(ParseCommandLine, NamesTheMistakeButNeverAValue) {
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"-d"}, "unknown option '-d'"},
      {{"--delete"}, "unknown option '--delete'"},
      {{"-nx"}, "unknown option '-x'"},
      {{"-"}, "unknown option '-'"},
      {{"--dry"}, "unknown option '--dry'"},
      {{"--verbose=hunter2"}, "unknown option '--verbose'"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"-c"}, "option '-c' needs a file name"},
      {{"--config"}, "option '--config' needs a file name"},
      {{"--config="}, "option '--config' needs a file name"},
      {{"-n", "--config=", "del"}, "option '--config' needs a file name"},
  };
  for (const auto& [args, err] : cases) {
    Parsed p = parse(args);
    EXPECT_FALSE(p.ok) << testing::PrintToString(args);
    EXPECT_EQ(p.err, err);
  }
}

}  // namespace
