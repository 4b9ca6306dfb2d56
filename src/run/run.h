// The whole run's state: what it was told, what it read, where it prints,
// and what it records.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "run/cli.h"
#include "run/exit_status.h"
#include "run/metrics.h"
#include "run/settings.h"
#include "run/streams.h"

// One run, as its steps and its end see it.
struct Run {
  CommandLine command;
  Settings settings;
  Streams streams;
  std::string metricsFile;  // "" while the run records nothing
  RunRecord record;
  // The status the running step ends with if it fails in a way it did not
  // foresee: it moves on as the run does.
  ExitStatus failStatus = kBadSettings;
  // Set mode found the list empty and withdraws the blacklist the state
  // file says is still in place, as delete mode would, the list aside.
  bool withdrawingEmpty = false;

  // Where successful runs print: nowhere with -q.
  FILE* successOut() const { return command.quiet ? nullptr : stdout; }
  // Prints a warning on standard error, at once.
  void warn(std::string_view line) const { streams.print(stderr, line, kWarningPriority); }
};
