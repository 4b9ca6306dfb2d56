#include "run/published.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/failure.h"
#include "base/file.h"

namespace {

// "published N\n", and nothing longer.
constexpr size_t kMaxStateFile = 64;
const char kWord[] = "published ";

}  // namespace

bool readPublished(const std::string& path, std::optional<size_t>* entries, std::string* err) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    *entries = std::nullopt;
    return true;
  }
  std::string text;
  if (!readRegularFile(path, kMaxStateFile, &text, err)) return false;
  std::string_view digits = text;
  if (!digits.starts_with(kWord) || !digits.ends_with('\n'))
    return fail(err, path + " is no state file of blocksync");
  digits = digits.substr(sizeof kWord - 1, digits.size() - sizeof kWord);
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || digits.size() > 12)
      return fail(err, path + " is no state file of blocksync");
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (digits.empty()) return fail(err, path + " is no state file of blocksync");
  *entries = n;
  return true;
}

bool recordPublished(const std::string& path, size_t entries, std::string* err) {
  return replaceFile(path, kWord + std::to_string(entries) + "\n", err);
}
