// How a run ends: the line it ends with, a note after it, the metrics file,
// and the exit status. main() carries the ending out.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "run/exit_status.h"
#include "run/run.h"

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

// Writes the metrics file when the run records one (a failure is a
// warning), prints the ending's lines, and returns its status.
int finish(Run& run, const Ending& ending);

// Returns the warning for a metrics file that could not be written, with
// what to do where a sandbox refused it.
std::string metricsWarning(const std::string& path, const std::string& why);
