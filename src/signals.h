// A run stopped by a signal says what it was doing.
#pragma once

#include <string_view>

// From now on SIGTERM, SIGINT and SIGHUP end the process with status 128 +
// the signal's number, after one line on standard error: "blocksync:
// stopped by SIGTERM while " and the current activity; with the journal's
// error prefix when journal is true.
void stopOnSignals(bool journal);

// Sets the activity the line names, e.g. "waiting for Redis at
// 10.0.0.5:6379". Called before each wait, so that the handler only writes.
void setActivity(std::string_view activity);
