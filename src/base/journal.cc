#include "base/journal.h"

#include <sys/stat.h>

#include <algorithm>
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

namespace {

// Hands text to emit as journal records at priority, a piece at a time (see
// forJournal), so that a long text is never copied whole.
template <typename Emit>
void emitRecords(Priority priority, std::string_view text, Emit emit) {
  const char prefix[] = {'<', static_cast<char>('0' + priority), '>'};
  std::string out;
  out.reserve(std::min(text.size(), kJournalPiece) + 64);
  auto flushIfLarge = [&] {
    if (out.size() >= kJournalPiece) {
      emit(std::string_view(out));
      out.clear();
    }
  };
  size_t piece = 0;  // bytes since the last prefix
  out.append(prefix, 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A piece ends before a character's first byte, never inside one; a
    // run of continuation bytes cannot hold a piece open for ever.
    const bool startsCharacter = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if ((piece >= kJournalPiece && startsCharacter) || piece >= kJournalPiece + 3) {
      out += '\n';
      out.append(prefix, 3);
      piece = 0;
      flushIfLarge();
    }
    if (c == '\n' || c == '\0') {
      out += c;
      out.append(prefix, 3);
      piece = 0;
      flushIfLarge();
      continue;
    }
    out += c;
    ++piece;
  }
  out += '\n';
  emit(std::string_view(out));
}

}  // namespace

std::string forJournal(Priority priority, std::string_view text) {
  std::string records;
  emitRecords(priority, text, [&](std::string_view part) { records.append(part); });
  return records;
}

bool writeJournal(FILE* stream, Priority priority, std::string_view text) {
  bool ok = true;
  emitRecords(priority, text, [&](std::string_view part) {
    ok = ok && std::fwrite(part.data(), 1, part.size(), stream) == part.size();
  });
  return ok;
}
