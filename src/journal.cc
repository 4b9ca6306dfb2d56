#include "journal.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

bool isJournal(int fd, const char* journalStream) {
  if (!journalStream) return false;
  uintmax_t device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2)
    return false;
  struct stat info;
  return fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::string forJournal(Priority priority, std::string_view text) {
  const char prefix[] = {'<', static_cast<char>('0' + priority), '>'};
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  size_t piece = 0;  // bytes since the last prefix
  out.append(prefix, 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A piece ends before a character's first byte, never inside one.
    if (piece >= kJournalPiece && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out += '\n';
      out.append(prefix, 3);
      piece = 0;
    }
    if (c == '\n' || c == '\0') {
      out += c;
      out.append(prefix, 3);
      piece = 0;
      continue;
    }
    // A run of continuation bytes cannot hold a piece open for ever.
    if (piece >= kJournalPiece + 3) {
      out += '\n';
      out.append(prefix, 3);
      piece = 0;
    }
    out += c;
    ++piece;
  }
  out += '\n';
  return out;
}
