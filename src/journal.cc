#include "journal.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

bool stderrIsJournal(const char* journalStream) {
  if (!journalStream) return false;
  uintmax_t device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2)
    return false;
  struct stat info;
  return fstat(2, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::string forStderr(Priority priority, std::string_view line, bool journal) {
  if (!journal) return std::string(line);
  std::string out = "<" + std::to_string(static_cast<int>(priority)) + ">";
  return out.append(line);
}
