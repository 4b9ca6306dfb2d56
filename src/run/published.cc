/*
 * Keeps the state file as the single line "published N\n". readPublished takes a missing file as
 * nullopt and otherwise accepts only that exact form. recordPublished writes that form through
 * replaceFile.
 */
#include "run/published.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/failure.h"
#include "base/file.h"
#include "base/text.h"

namespace {

// "published N\n", and nothing longer.
constexpr size_t kMaxStateFile = 64;
const char kWord[] = "published ";
// Far beyond any list, and short enough for the file's bound.
constexpr size_t kMaxEntries = 999'999'999'999;

}  // namespace

bool readPublished(const std::string& path, std::optional<size_t>* entries, std::string* err) {
  struct stat info;
  // Only a missing file counts as none. Any other stat failure is left for readRegularFile to
  // report.
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    *entries = std::nullopt;
    return true;
  }
  std::string text;
  if (!readRegularFile(path, kMaxStateFile, &text, err)) return false;
  std::string_view line = text;
  // For "published 42\n" (13 bytes), the substring starts at 10 and is 2 long, which leaves "42"
  // without the newline.
  const auto n =
      line.starts_with(kWord) && line.ends_with('\n')
          ? decimal(line.substr(sizeof kWord - 1, line.size() - sizeof kWord), kMaxEntries)
          : std::nullopt;
  if (!n) return fail(err, path + " is no state file of blocksync");
  *entries = n;
  return true;
}

bool recordPublished(const std::string& path, size_t entries, std::string* err) {
  return replaceFile(path, kWord + std::to_string(entries) + "\n", err);
}
