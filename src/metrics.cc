/*
 * Writes the metrics file after a run by merging it with the file it replaces. readSeries parses
 * that file into a map keyed by metric name and mode. writeMetrics overwrites the series this run
 * changes and renders each metric that has series, in kMetrics order. Series the run leaves alone,
 * such as the other mode's or an earlier success time, carry over.
 */
#include "metrics.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "file.h"

namespace {

// Far beyond what this file ever holds.
constexpr size_t kMaxMetricsFile = 64 * 1024;

struct Metric {
  const char* name;
  const char* help;
};
const Metric kRunTime = {"blocksync_last_run_timestamp_seconds",
                         "When the last run ended, in seconds since 1970."};
const Metric kExitStatus = {"blocksync_last_exit_status", "The exit status of the last run."};
const Metric kSuccessTime = {"blocksync_last_success_timestamp_seconds",
                             "When the last run that ended with status 0 ended."};
const Metric kAddresses = {"blocksync_addresses",
                           "Entries sent by the last set-mode run that sent a request."};
const Metric kRequestBytes = {"blocksync_request_bytes",
                              "The size of the last run's signed request URL."};
const Metric kDuration = {"blocksync_run_duration_seconds", "How long the last run took."};
const Metric* const kMetrics[] = {&kRunTime,   &kExitStatus,   &kSuccessTime,
                                  &kAddresses, &kRequestBytes, &kDuration};
const char* const kModes[] = {"set", "del"};

// A series by metric name and mode ("" for none), and its value as written.
using Series = std::map<std::pair<std::string, std::string>, std::string>;

// Reads back the series of the file this run replaces: lines of the form
// name{mode="set"} value or name value, for this tool's names only.
Series readSeries(std::string_view text) {
  Series series;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The min covers a last line with no newline: find gives npos, line is the whole rest, and
    // line.size() + 1 would run one past the end.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    size_t space = line.rfind(' ');
    if (line.starts_with("#") || space == std::string_view::npos) continue;
    // For blocksync_last_exit_status{mode="del"} 1, key is the name with its label and value is
    // "1"; mode becomes "del", and name stops at the brace.
    std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    std::string mode;
    for (const char* m : kModes)
      if (key.ends_with(std::string("{mode=\"") + m + "\"}")) mode = m;
    std::string_view name = key.substr(0, key.find('{'));
    std::string number(value);
    char* end = nullptr;
    std::strtod(number.c_str(), &end);
    // Only values strtod reads to their end are kept: "1.5" passes, while "1.5x" or an empty value
    // drops the line.
    if (number.empty() || *end != '\0') continue;
    for (const Metric* metric : kMetrics)
      if (name == metric->name) series[{std::string(name), mode}] = std::string(value);
  }
  return series;
}

std::string seconds(double value) {
  char text[32];
  // Three decimals: 12.3456 is written as 12.346.
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

bool writeMetrics(const std::string& path, const RunRecord& run, std::string* err) {
  std::string previous, ignored;
  // A missing or unreadable file means no earlier runs are known.
  Series series =
      readRegularFile(path, kMaxMetricsFile, &previous, &ignored) ? readSeries(previous) : Series{};
  series[{kRunTime.name, run.mode}] = seconds(run.endedAt);
  series[{kExitStatus.name, run.mode}] = std::to_string(run.exitStatus);
  // A failed run leaves the previous success time in place.
  if (run.exitStatus == 0) series[{kSuccessTime.name, run.mode}] = seconds(run.endedAt);
  // Addresses carry no mode label, so a run's count replaces whichever count was there.
  if (run.addresses) series[{kAddresses.name, ""}] = std::to_string(*run.addresses);
  if (run.requestBytes) series[{kRequestBytes.name, run.mode}] = std::to_string(*run.requestBytes);
  series[{kDuration.name, run.mode}] = seconds(run.endedAt - run.startedAt);

  std::string text;
  for (const Metric* metric : kMetrics) {
    std::string lines;
    // Map order puts a metric's unlabelled series first, then del, then set.
    for (const auto& [key, value] : series) {
      if (key.first != metric->name) continue;
      lines += key.first + (key.second.empty() ? "" : "{mode=\"" + key.second + "\"}") + " " +
               value + "\n";
    }
    // A metric with no series gets no HELP or TYPE lines either.
    if (lines.empty()) continue;
    text += std::string("# HELP ") + metric->name + " " + metric->help + "\n# TYPE " +
            metric->name + " gauge\n" + lines;
  }
  return replaceFile(path, text, err);
}
