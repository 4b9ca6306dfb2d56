// The metrics file's text: what a run writes, and what it carries over from
// the file it replaces.
#include "run/metrics.h"

#include <gtest/gtest.h>

namespace {

// The label is the base name without a trailing ".conf". A name that is only ".conf" keeps it, and
// an empty path or /dev/null gives "none".
TEST(ConfigLabel, IsTheSettingsFilesBaseName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/blocksync/shop.conf", "shop"},
      {"/etc/blocksync/blocksync.conf", "blocksync"},
      {"settings", "settings"},
      {"/x/.conf", ".conf"},
      {"", "none"},
      {"/dev/null", "none"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(configLabel(path), label) << path;
}

TEST(MetricsText, WritesARunAndCarriesOverOnlyItsOwnSeries) {
  // The quote in the config name checks label escaping: it is written as sh\"op. The duration is
  // 12.5 - 10 = 2.500.
  RunRecord run{
      .config = "sh\"op", .mode = "set", .exitStatus = 3, .startedAt = 10, .endedAt = 12.5};
  // Only well-formed series with this run's config carry over: the del-mode exit status, the
  // set-mode success time 7.000 and addresses 4. The other config, the unknown metric, the
  // non-numeric value, the unclosed label set and the old HELP text are dropped.
  const std::string previous =
      "# HELP blocksync_last_exit_status x\n"
      "blocksync_last_exit_status{config=\"sh\\\"op\",mode=\"del\"} 0\n"
      "blocksync_last_success_timestamp_seconds{config=\"sh\\\"op\",mode=\"set\"} 7.000\n"
      "blocksync_addresses{config=\"sh\\\"op\"} 4\n"
      "blocksync_addresses{config=\"other\"} 9\n"
      "blocksync_unknown{config=\"sh\\\"op\"} 1\n"
      "blocksync_addresses{config=\"sh\\\"op\"} not-a-number\n"
      "blocksync_addresses{config=\"sh\\\"op\" 5\n";
  // Families come in a fixed order, each with its own HELP and TYPE, and series within a family
  // run del before set. Status 3 is neither success nor good, so the success time keeps 7.000 and
  // the good-run time is 0. Kinds are unset, so no blocksync_entries family is written.
  const std::string expected =
      "# HELP blocksync_last_run_timestamp_seconds When the last run ended, in seconds since "
      "1970.\n"
      "# TYPE blocksync_last_run_timestamp_seconds gauge\n"
      "blocksync_last_run_timestamp_seconds{config=\"sh\\\"op\",mode=\"set\"} 12.500\n"
      "# HELP blocksync_last_exit_status The exit status of the last run.\n"
      "# TYPE blocksync_last_exit_status gauge\n"
      "blocksync_last_exit_status{config=\"sh\\\"op\",mode=\"del\"} 0\n"
      "blocksync_last_exit_status{config=\"sh\\\"op\",mode=\"set\"} 3\n"
      "# HELP blocksync_last_success_timestamp_seconds When the last run that ended with status "
      "0 ended; 0 for none yet.\n"
      "# TYPE blocksync_last_success_timestamp_seconds gauge\n"
      "blocksync_last_success_timestamp_seconds{config=\"sh\\\"op\",mode=\"set\"} 7.000\n"
      "# HELP blocksync_last_good_run_timestamp_seconds When the last run that ended well "
      "(status 0, or 4 for an empty list) ended; 0 for none yet.\n"
      "# TYPE blocksync_last_good_run_timestamp_seconds gauge\n"
      "blocksync_last_good_run_timestamp_seconds{config=\"sh\\\"op\",mode=\"set\"} 0\n"
      "# HELP blocksync_addresses Entries sent by the last set-mode run that sent a request.\n"
      "# TYPE blocksync_addresses gauge\n"
      "blocksync_addresses{config=\"sh\\\"op\"} 4\n"
      "# HELP blocksync_run_duration_seconds How long the last run took.\n"
      "# TYPE blocksync_run_duration_seconds gauge\n"
      "blocksync_run_duration_seconds{config=\"sh\\\"op\",mode=\"set\"} 2.500\n";
  // Feeding the output back in as the previous file must change nothing.
  EXPECT_EQ(metricsText(run, previous), expected);

  // Its own output reads back the same.
  EXPECT_EQ(metricsText(run, metricsText(run, previous)), expected);
}

TEST(MetricsText, AGoodRunSetsItsTimesAndEntries) {
  // Status 4 counts as a good run but not a success. The empty EntryKinds makes every entries
  // series present with value 0.
  RunRecord run{.config = "c", .mode = "set", .exitStatus = 4, .endedAt = 5, .kinds = EntryKinds{}};
  std::string text = metricsText(run, "");
  EXPECT_NE(text.find("\nblocksync_last_good_run_timestamp_seconds{config=\"c\",mode=\"set\"} "
                      "5.000\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nblocksync_last_success_timestamp_seconds{config=\"c\",mode=\"set\"} 0\n"),
            std::string::npos);
  for (const char* kind : {"ipv4", "ipv6", "ipv4_cidr", "ipv6_cidr", "not_address"})
    EXPECT_NE(text.find(std::string("\nblocksync_entries{config=\"c\",kind=\"") + kind + "\"} 0\n"),
              std::string::npos)
        << kind;
}

// What the recorder adds after a unit's run: systemd's result, one at a
// time; and, for a run the tool could not record, its end and status; the
// tool's own record stays as it wrote it.
TEST(UnitMetricsText, AddsTheResultAndARunTheToolDidNotRecord) {
  RunRecord tool{.config = "shop", .mode = "set", .exitStatus = 0, .endedAt = 5};
  const std::string written = metricsText(tool, "");
  // Wrapping the line in newlines matches whole lines only; a series is never first, since HELP
  // lines precede it.
  auto has = [](const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };

  // Adding the unit's result as a series with value 1 leaves the tool's own exit status and
  // success time untouched.
  const std::string recorded =
      unitMetricsText({.config = "shop", .mode = "set", .result = "success"}, written);
  EXPECT_TRUE(
      has(recorded, "blocksync_unit_result{config=\"shop\",mode=\"set\",result=\"success\"} 1"))
      << recorded;
  EXPECT_TRUE(has(recorded, "blocksync_last_exit_status{config=\"shop\",mode=\"set\"} 0"));
  EXPECT_TRUE(has(recorded,
                  "blocksync_last_success_timestamp_seconds{config=\"shop\",mode=\"set\"} 5.000"));

  // Stopped by the unit's time-out: the tool wrote nothing.
  const std::string stopped = unitMetricsText(
      {.config = "shop", .mode = "set", .result = "timeout", .status = 143, .endedAt = 9},
      recorded);
  EXPECT_TRUE(
      has(stopped, "blocksync_unit_result{config=\"shop\",mode=\"set\",result=\"timeout\"} 1"));
  // A new result replaces the old one for the same config and mode.
  EXPECT_EQ(stopped.find("result=\"success\""), std::string::npos) << "two results at once";
  // The status and end the unit gives override the exit status and last-run time. The success time
  // stays 5.000 because 143 is not 0.
  EXPECT_TRUE(has(stopped, "blocksync_last_exit_status{config=\"shop\",mode=\"set\"} 143"));
  EXPECT_TRUE(
      has(stopped, "blocksync_last_run_timestamp_seconds{config=\"shop\",mode=\"set\"} 9.000"));
  EXPECT_TRUE(
      has(stopped, "blocksync_last_success_timestamp_seconds{config=\"shop\",mode=\"set\"} 5.000"));

  // A unit that never started, on a fresh install: a file all the same.
  const std::string fresh = unitMetricsText(
      {.config = "tls", .mode = "del", .result = "exit-code", .status = 243, .endedAt = 3}, "");
  // With no previous file the text is still complete, the good-run time 0.
  EXPECT_TRUE(has(fresh, "blocksync_last_exit_status{config=\"tls\",mode=\"del\"} 243"));
  EXPECT_TRUE(
      has(fresh, "blocksync_last_good_run_timestamp_seconds{config=\"tls\",mode=\"del\"} 0"));

  // Each config and mode pair is listed once, though the written text repeats shop/set in many
  // series.
  const auto owners = seriesOwners(written + fresh);
  EXPECT_EQ(owners,
            (std::vector<std::pair<std::string, std::string>>{{"shop", "set"}, {"tls", "del"}}));
}

}  // namespace
