// How a run ends: the line it ends with, a note after it, the metrics file,
// and the exit status. main() carries the ending out.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "run/cli.h"
#include "run/metrics.h"
#include "run/outcome.h"
#include "run/settings.h"

// A line and where it goes; no stream means nowhere.
struct Line {
  FILE* stream = nullptr;
  std::string text{};
  Priority priority = kInfoPriority;
};

// What a run ends with.
struct Ending {
  ExitStatus status = kAccepted;
  Line result{};  // the run's one line (or text)
  Line note{};    // a second line, on standard error
};

// What the end of a run needs to know of it.
struct Run {
  CommandLine command;
  Settings settings;
  Streams streams;
  std::string metricsFile;  // "" while the run records nothing
  RunRecord record;
  // The status the running step ends with if it fails in a way it did not
  // foresee: it moves on as the run does.
  ExitStatus failStatus = kBadSettings;

  // Where successful runs print: nowhere with -q.
  FILE* successOut() const { return command.quiet ? nullptr : stdout; }
  // Prints a warning on standard error, at once.
  void warn(std::string_view line) const { streams.print(stderr, line, kWarningPriority); }
};

// Writes the metrics file when the run records one (a failure is a
// warning), prints the ending's lines, and returns its status.
int finish(Run& run, const Ending& ending);

// Returns the warning for a metrics file that could not be written, with
// what to do where a sandbox refused it.
std::string metricsWarning(const std::string& path, const std::string& why);
