// The metrics file: what the last runs did, in Prometheus' text format, for
// node_exporter's textfile collector.
#pragma once

#include <optional>
#include <string>

#include "list_check.h"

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

// Replaces the file at path with the text for run. Returns false with err
// set; the file is then as it was.
bool writeMetrics(const std::string& path, const RunRecord& run, std::string* err);
