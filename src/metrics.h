// The metrics file: what the last runs did, in Prometheus' text format, for
// node_exporter's textfile collector.
#pragma once

#include <optional>
#include <string>

// One run, as the metrics file records it.
struct RunRecord {
  std::string mode;  // "set" or "del"
  int exitStatus = 0;
  double startedAt = 0, endedAt = 0;   // seconds since the epoch
  std::optional<size_t> requestBytes;  // when a request was built
  std::optional<size_t> addresses;     // when a set-mode request was sent
};

// Replaces the file at path with the record, keeping from the file it
// replaces what this run does not change: the other mode's values, the last
// success when this run failed, the addresses when it sent none. Returns
// false with err set; the file is then as it was.
bool writeMetrics(const std::string& path, const RunRecord& run, std::string* err);
