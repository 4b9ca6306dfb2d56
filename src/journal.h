// Lines on standard error as the systemd journal reads them.
#pragma once

#include <string>
#include <string_view>

// The kernel-style priorities journald reads from a "<N>" line prefix.
enum Priority { kErrorPriority = 3, kWarningPriority = 4, kInfoPriority = 6 };

// Whether standard error is the journal: systemd sets JOURNAL_STREAM
// ("device:inode") to that stream, and it is only ours if they still match.
bool stderrIsJournal(const char* journalStream);

// Returns line with its priority prefix when journal is true, else as it is.
std::string forStderr(Priority priority, std::string_view line, bool journal);
