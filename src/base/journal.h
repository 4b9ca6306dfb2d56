// Lines as the systemd journal reads them from a stream.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The kernel-style priorities journald reads from a "<N>" line prefix.
enum Priority { kErrorPriority = 3, kWarningPriority = 4, kInfoPriority = 6 };

// The longest piece of a line written to the journal in one record. journald
// splits longer lines itself (LineMax=, 48 KiB by default) and reads a
// priority prefix at the start of each piece it makes.
constexpr size_t kJournalPiece = 4096;

// Whether descriptor fd is the journal: systemd sets JOURNAL_STREAM
// ("device:inode") to the stream it connected, and fd is that stream only if
// they still match.
bool isJournal(int fd, const char* journalStream);

// Returns text as journal records at priority: a "<N>" prefix at its start,
// after every line feed and NUL (journald starts a record at each), and
// every kJournalPiece bytes (cut between characters), so that no byte of
// text is ever read as a priority. Ends with a line feed.
std::string forJournal(Priority priority, std::string_view text);

// Writes text to stream as forJournal gives it, a piece at a time, so that
// a long text is never copied whole. Returns false when a write failed.
bool writeJournal(FILE* stream, Priority priority, std::string_view text);
