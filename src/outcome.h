// Exit statuses, and printing the lines a run ends with.
#pragma once

#include <cstdio>
#include <string_view>

enum ExitStatus {
  kAccepted = 0,     // the service answered 200
  kFetchFailed = 1,  // no answer from the service
  kRejected = 2,     // the service answered with another status
  kRedisFailed = 3,  // the list could not be read
  kListEmpty = 4,    // the list holds no entries
  kBadSettings = 5,  // a setting or the command line is wrong
};

// Makes the process safe to hold a secret and to print: no core dump, write
// errors instead of SIGPIPE, and standard streams that a closed descriptor
// cannot alias (a write to one closed at start fails instead).
void guardProcess();

// Writes text and a line feed to stream and flushes it; false when that failed.
bool printLine(FILE* stream, std::string_view text);

// Prints text as a line on stream, unless stream is null. A failed write to
// standard output is said on standard error, with the journal's error
// prefix when journal is true.
void printResult(FILE* stream, std::string_view text, bool journal);
