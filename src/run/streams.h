// Where a run's lines go, and printing them there.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/journal.h"

// Where a run's lines go: each standard stream is a plain stream (a
// terminal, a pipe, cron's mail) or the journal, which takes them as
// records with a priority.
struct Streams {
  bool outJournal = false;  // standard output is the journal
  bool errJournal = false;  // standard error is the journal
  // Never printed, whatever a peer repeats: each is shown as ***.
  std::vector<std::string> secrets{};

  // Writes text and a line feed to stream (stdout or stderr), its secrets
  // masked, and flushes it; on the journal as records at priority. false
  // when that failed.
  bool print(FILE* stream, std::string_view text, Priority priority) const;
  bool isJournal(FILE* stream) const { return stream == stdout ? outJournal : errJournal; }
};

// Returns the streams as JOURNAL_STREAM (systemd's, or null) says they are.
Streams findStreams(const char* journalStream);

// Prints text as a line on stream at priority, unless stream is null. A
// failed write to standard output is said on standard error.
void printResult(const Streams& streams, FILE* stream, std::string_view text, Priority priority);
