// Exit statuses and the one line of output a run ends with.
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

// Writes text and a line feed to stream and flushes it.
void printLine(FILE* stream, std::string_view text);

// Prints text as a line on stream (unless stream is null) and ends the
// process with status.
[[noreturn]] void finish(ExitStatus status, FILE* stream, std::string_view text);
