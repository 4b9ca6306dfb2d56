/*
 * Ends a run: when a metrics file is named, it puts the exit status and end time into the run's
 * record and writes the file, then prints the result line and any note, and returns the status.
 */
#include "run/ending.h"

#include <cerrno>
#include <cstring>

#include "base/signals.h"
#include "base/text.h"

std::string metricsWarning(const std::string& path, const std::string& why) {
  std::string line = "warning: the metrics file " + printable(path) + " was not written: " + why;
  // The packaged units run on a read-only system; their state directory is
  // the one place they may write.
  if (why == std::strerror(EROFS) || why == std::strerror(EACCES))
    line += " (under the packaged units, see " BLOCKSYNC_EXAMPLES_DIR "/metrics.conf)";
  return line;
}

int finish(Run& run, const Ending& ending) {
  // The metrics are written before anything is printed, and a failed write only warns, so the exit
  // status stays the same.
  if (!run.metricsFile.empty()) {
    run.record.exitStatus = ending.status;
    run.record.endedAt = secondsSinceEpoch();
    setActivity("writing the metrics file " + printable(run.metricsFile));
    std::string err;
    if (!writeMetrics(run.metricsFile, run.record, &err))
      run.warn(metricsWarning(run.metricsFile, err));
  }
  setActivity("writing the answer");
  printResult(run.streams, ending.result.stream, ending.result.text, ending.result.priority);
  // The note is optional; a Line with no stream prints nothing.
  if (ending.note.stream)
    run.streams.print(ending.note.stream, ending.note.text, ending.note.priority);
  return ending.status;
}
