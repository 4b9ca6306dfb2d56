// The metrics file: what the last runs did, in Prometheus' text format, for
// node_exporter's textfile collector.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/entry_kinds.h"

// One run, as the metrics file records it.
struct RunRecord {
  std::string config;  // the settings it ran with: the config label's value
  std::string mode;    // "set" or "del"
  int exitStatus = 0;
  double startedAt = 0, endedAt = 0;     // seconds since the epoch
  std::optional<size_t> requestBytes{};  // when a request was built
  std::optional<size_t> addresses{};     // when a set-mode request was sent
  std::optional<EntryKinds> kinds{};     // when a set-mode run read the list
  std::optional<bool> listKept{};        // when a delete-mode run was accepted
  std::optional<bool> listEmpty{};       // when a set-mode run read the list
  // What the service holds for the settings, where a state file says.
  std::optional<size_t> published{};
};

// Returns the time now in seconds since the epoch, as a RunRecord keeps it.
double secondsSinceEpoch();

// Returns the config label's value for a run with the settings file named
// path ("" for none): its base name without ".conf", or "none".
std::string configLabel(const std::string& path);

// Returns the metrics file's text for run, keeping from previous (the file
// it replaces) this config's series that the run does not change: the other
// mode's, the last success when the run failed, the addresses and entries
// when it read or sent none. Series of other configs are dropped.
std::string metricsText(const RunRecord& run, std::string_view previous);

// What systemd said of one run of a unit, recorded after it ended.
struct UnitRecord {
  std::string config;  // the config label of the unit's settings file
  std::string mode;    // "set" or "del"
  std::string result;  // systemd's SERVICE_RESULT: success, exit-code, timeout, signal...
  // For a run the tool could not record itself (stopped, or never started):
  // its status as a shell gives it (128 + a signal's number), and its end.
  std::optional<int> status{};
  double endedAt = 0;
};

// Returns previous, a unit's metrics file, with unit's result in place of
// the last one, and, for a run the tool did not record, its end and status;
// series of other configs are dropped.
std::string unitMetricsText(const UnitRecord& unit, std::string_view previous);

// Returns the config and mode ("" for none) of every series in text.
std::vector<std::pair<std::string, std::string>> seriesOwners(std::string_view text);

// Replaces the file at path with the text for run. Returns false with err
// set; the file is then as it was.
bool writeMetrics(const std::string& path, const RunRecord& run, std::string* err);
