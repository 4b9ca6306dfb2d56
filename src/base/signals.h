// A run stopped by a signal says what it was doing, and dies by that signal.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

// Whether standard error is the journal, whose records start with a
// priority.
enum class StandardError { kPlain, kJournal };

// From now on SIGTERM, SIGINT and SIGHUP write one line on standard error,
// "blocksync: stopped by SIGTERM while " and the current activity (with the
// journal's error prefix where standard error is the journal), remove the
// file set by setCleanupFile, and end the process by that signal, so that
// its parent sees it.
void stopOnSignals(StandardError standardError);

// Sets the activity the line names, e.g. "waiting for Redis at
// 10.0.0.5:6379". Called before each wait, so that the handler only writes.
void setActivity(std::string_view text);

// Returns the activity last set, "" for none.
std::string currentActivity();

// Names a file that a stop must remove (a temporary file being written), or
// none when path is empty.
void setCleanupFile(std::string_view path);

// Holds the stopping signals off while it lives, so that a change a
// handler reads is never seen half made.
struct HoldSignals {
  HoldSignals();
  ~HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t previous_;
};
