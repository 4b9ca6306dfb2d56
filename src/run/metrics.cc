/*
 * Keeps a metrics file in node_exporter's text format, rewriting it from the earlier file and one
 * run's record. readSeries parses the earlier text and keeps only this table's metric names whose
 * series carry a config label, optionally only one config's. metricsText or unitMetricsText then
 * overwrites series keyed by name and labels in a sorted map. seriesText renders each metric as a
 * gauge block in table order, and writeMetrics reads the old file, then replaces it. Series of
 * other modes under the same config survive a rewrite.
 */
#include "run/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "base/file.h"

namespace {

// Far beyond what this file ever holds.
constexpr size_t kMaxMetricsFile = size_t{64} * 1024;

// Each metric has a name and HELP text, and every one is written with TYPE gauge.
struct Metric {
  const char* name;
  const char* help;
};
const Metric kRunTime = {"blocksync_last_run_timestamp_seconds",
                         "When the last run ended, in seconds since 1970."};
const Metric kExitStatus = {"blocksync_last_exit_status", "The exit status of the last run."};
const Metric kSuccessTime = {"blocksync_last_success_timestamp_seconds",
                             "When the last run that ended with status 0 ended; 0 for none yet."};
const Metric kGoodTime = {"blocksync_last_good_run_timestamp_seconds",
                          "When the last run that ended well (status 0, or 4 for an empty list) "
                          "ended; 0 for none yet."};
const Metric kAddresses = {"blocksync_addresses",
                           "Entries sent by the last set-mode run that sent a request."};
const Metric kEntries = {"blocksync_entries",
                         "Entries of each kind in the list the last set-mode run read."};
const Metric kRequestBytes = {"blocksync_request_bytes",
                              "The size of the last run's signed request URL."};
const Metric kDuration = {"blocksync_run_duration_seconds", "How long the last run took."};
const Metric kListKept = {"blocksync_list_kept",
                          "1 when the last withdrawal the service accepted left the list in "
                          "Redis, which the next set-mode run publishes again; 0 when it was "
                          "deleted."};
const Metric kEmptyList = {"blocksync_list_empty",
                           "1 when the last set-mode run found the list empty, 0 when it held "
                           "entries."};
const Metric kPublished = {"blocksync_published_entries",
                           "Entries of the blacklist the service holds for this settings file, "
                           "as its state file records them: 0 after a withdrawal."};
const Metric kUnitResult = {"blocksync_unit_result",
                            "systemd's result for the unit's last run (the label result), as "
                            "recorded after it ended: success, exit-code, timeout, signal..."};
// The order of this array sets the order of blocks in the file, and only these names are read
// back.
const Metric* const kMetrics[] = {&kRunTime,   &kExitStatus, &kSuccessTime,  &kGoodTime,
                                  &kAddresses, &kEntries,    &kRequestBytes, &kDuration,
                                  &kListKept,  &kEmptyList,  &kPublished,    &kUnitResult};

using Labels = std::map<std::string, std::string>;
// A series by metric name and labels, and its value as written.
using Series = std::map<std::pair<std::string, Labels>, std::string>;

// Reads `{name="value",...}` from the front of text into *labels; false
// when it is not that.
bool readLabels(std::string_view& text, Labels* labels) {
  // Without a '{' there are no labels: the text is left as it is and the result is true.
  if (!text.starts_with('{')) return true;
  text.remove_prefix(1);
  // Each label is a name up to '="', then a value up to an unescaped quote, with an optional comma
  // after it. Parsing `{config="a",mode="set"} 1` gives config=a and mode=set and leaves " 1".
  while (!text.starts_with('}')) {
    size_t eq = text.find("=\"");
    // An empty label name, or text with no '="' before the closing brace, makes the line
    // malformed.
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string name(text.substr(0, eq)), value;
    text.remove_prefix(eq + 2);
    for (;;) {
      if (text.empty()) return false;
      char c = text.front();
      text.remove_prefix(1);
      if (c == '"') break;
      // This undoes quoted(): "\n" becomes a line feed, and any other escaped character stands for
      // itself.
      if (c == '\\' && !text.empty()) {
        c = text.front() == 'n' ? '\n' : text.front();
        text.remove_prefix(1);
      }
      value += c;
    }
    (*labels)[name] = value;
    if (text.starts_with(',')) text.remove_prefix(1);
  }
  text.remove_prefix(1);
  return true;
}

bool isNumber(std::string_view text) {
  std::string number(text);
  char* end = nullptr;
  std::strtod(number.c_str(), &end);
  // strtod must consume the whole text, so "1.5", "1e3" and "NaN" pass, while "" and "1x" fail.
  return !number.empty() && *end == '\0';
}

// Reads back the series of the file a run replaces: this tool's names only,
// with the given config label only ("" for any).
Series readSeries(std::string_view text, const std::string& config) {
  Series series;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // min keeps the last line, which may have no line feed, from moving past the end.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.starts_with('#')) continue;
    // The name ends at '{' or a space. A line with neither becomes all name and is then skipped,
    // because no space follows it.
    std::string name(line.substr(0, line.find_first_of("{ ")));
    line.remove_prefix(name.size());
    Labels labels;
    if (!readLabels(line, &labels) || !line.starts_with(' ')) continue;
    // The value runs up to the next space, so a timestamp after it is dropped. With no later
    // space, npos minus 1 keeps the rest of the line.
    std::string_view value = line.substr(1, line.find(' ', 1) - 1);
    auto own = labels.find("config");
    // Series without a config label are always dropped; when config is non-empty, so are those of
    // other configs.
    if (!isNumber(value) || own == labels.end() || (!config.empty() && own->second != config))
      continue;
    // Names not in kMetrics are dropped.
    for (const Metric* metric : kMetrics)
      if (name == metric->name) series[{name, labels}] = std::string(value);
  }
  return series;
}

std::string seconds(double value) {
  char text[32];
  // Three decimals, so 1.5 is written as "1.500".
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// A label value as the text format writes it.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // Backslashes and quotes get a backslash, and a line feed becomes "\n", which readLabels reads
    // back.
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out + "\"";
}

std::string seriesLine(const std::string& name, const Labels& labels, const std::string& value) {
  std::string line = name;
  for (const auto& [key, text] : labels)
    line += (line.size() == name.size() ? "{" : ",") + key + "=" + quoted(text);
  return line + (labels.empty() ? " " : "} ") + value + "\n";
}

// Returns series in the text format, each metric's HELP and TYPE first.
std::string seriesText(const Series& series) {
  std::string text;
  for (const Metric* metric : kMetrics) {
    std::string lines;
    // Every series is scanned for each metric. A metric with no series gets no HELP or TYPE lines.
    for (const auto& [key, value] : series)
      if (key.first == metric->name) lines += seriesLine(key.first, key.second, value);
    if (lines.empty()) continue;
    text += std::string("# HELP ") + metric->name + " " + metric->help + "\n# TYPE " +
            metric->name + " gauge\n" + lines;
  }
  return text;
}

}  // namespace

double secondsSinceEpoch() {
  using namespace std::chrono;
  // This is wall-clock time from the system clock, with a fractional part.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string configLabel(const std::string& path) {
  // The null device is how a run says it has no settings file.
  if (path.empty() || path == "/dev/null") return "none";
  // When there is no '/', rfind gives npos, npos+1 wraps to 0, and the whole path is kept.
  // "/etc/x/edge.conf" gives "edge".
  std::string base = path.substr(path.rfind('/') + 1);
  // The size check keeps a bare ".conf" as it is instead of leaving an empty name.
  if (base.ends_with(".conf") && base.size() > 5) base.resize(base.size() - 5);
  // A path ending in '/' leaves an empty base, which becomes "none".
  return base.empty() ? "none" : base;
}

std::string metricsText(const RunRecord& run, std::string_view previous) {
  // Only the earlier series of run.config are carried over; other configs' series are not kept.
  Series series = readSeries(previous, run.config);
  const Labels own = {{"config", run.config}, {"mode", run.mode}};
  auto set = [&](const Metric& metric, const Labels& labels, std::string value) {
    series[{metric.name, labels}] = std::move(value);
  };
  // An alert can tell "never" from "long ago" without absent().
  for (const Metric* metric : {&kSuccessTime, &kGoodTime})
    series.emplace(std::make_pair(std::string(metric->name), own), "0");
  set(kRunTime, own, seconds(run.endedAt));
  set(kExitStatus, own, std::to_string(run.exitStatus));
  if (run.exitStatus == 0) set(kSuccessTime, own, seconds(run.endedAt));
  // An empty list (status 4) counts as a good run but not as a success.
  if (run.exitStatus == 0 || run.exitStatus == 4) set(kGoodTime, own, seconds(run.endedAt));
  // The address and entry series carry no mode label, so delete-mode runs leave them as the last
  // set-mode run wrote them.
  if (run.addresses) set(kAddresses, {{"config", run.config}}, std::to_string(*run.addresses));
  if (run.kinds) {
    const std::pair<const char*, size_t> kinds[] = {{"ipv4", run.kinds->ipv4},
                                                    {"ipv6", run.kinds->ipv6},
                                                    {"ipv4_cidr", run.kinds->ipv4Blocks},
                                                    {"ipv6_cidr", run.kinds->ipv6Blocks},
                                                    {"not_address", run.kinds->notAddresses}};
    for (const auto& [kind, count] : kinds)
      set(kEntries, {{"config", run.config}, {"kind", kind}}, std::to_string(count));
  }
  // Each optional value is written only when this run recorded it; otherwise the earlier value
  // stays.
  if (run.requestBytes) set(kRequestBytes, own, std::to_string(*run.requestBytes));
  if (run.listKept) set(kListKept, own, *run.listKept ? "1" : "0");
  if (run.listEmpty) set(kEmptyList, own, *run.listEmpty ? "1" : "0");
  if (run.published) set(kPublished, own, std::to_string(*run.published));
  set(kDuration, own, seconds(run.endedAt - run.startedAt));
  return seriesText(series);
}

std::string unitMetricsText(const UnitRecord& unit, std::string_view previous) {
  // As in metricsText, only this config's earlier series are carried over.
  Series series = readSeries(previous, unit.config);
  const Labels own = {{"config", unit.config}, {"mode", unit.mode}};
  for (const Metric* metric : {&kSuccessTime, &kGoodTime})
    series.emplace(std::make_pair(std::string(metric->name), own), "0");
  // One result at a time: the last run's.
  std::erase_if(series, [&](const auto& entry) {
    const auto& [name, labels] = entry.first;
    return name == kUnitResult.name && labels.at("config") == unit.config && labels.count("mode") &&
           labels.at("mode") == unit.mode;
  });
  Labels result = own;
  result["result"] = unit.result;
  series[{kUnitResult.name, result}] = "1";
  // The run time and exit status are overwritten only when the unit's record has a status.
  if (unit.status) {
    series[{kRunTime.name, own}] = seconds(unit.endedAt);
    series[{kExitStatus.name, own}] = std::to_string(*unit.status);
  }
  return seriesText(series);
}

std::vector<std::pair<std::string, std::string>> seriesOwners(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> owners;
  // Reading with "" keeps every config. Each distinct (config, mode) pair is listed once, in the
  // map's sorted order, with "" where a series has no mode.
  for (const auto& [key, value] : readSeries(text, "")) {
    const Labels& labels = key.second;
    auto mode = labels.find("mode");
    std::pair<std::string, std::string> owner = {labels.at("config"),
                                                 mode == labels.end() ? "" : mode->second};
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
  }
  return owners;
}

bool writeMetrics(const std::string& path, const RunRecord& run, std::string* err) {
  std::string previous, ignored;
  // A missing or unreadable file means no earlier runs are known.
  if (!readRegularFile(path, kMaxMetricsFile, &previous, &ignored)) previous.clear();
  // The file is replaced whole with the merged text; err is set only by replaceFile.
  return replaceFile(path, metricsText(run, previous), err);
}
