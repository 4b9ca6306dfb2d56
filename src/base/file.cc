/*
 * Reads whole files within a size limit, warns about loose ownership or modes, and replaces files
 * atomically. readRegularFile checks the type and size on the descriptor it goes on to read.
 * canReplaceFile and replaceFile share isReplaceable, so both leave links and devices alone.
 * replaceFile names its temporary file to the signal cleanup before the file can exist, and clears
 * that name once the file is renamed or removed.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/failure.h"
#include "base/owned.h"
#include "base/signals.h"
#include "base/text.h"

namespace {

// Rounds down, so a limit of 65536 gives "larger than 64 KiB".
std::string sizeLimit(size_t limit) {
  return "larger than " + std::to_string(limit / 1024) + " KiB";
}

// Only a regular file is replaced: renaming over a device, a link or a FIFO
// would put a plain file in its place (/dev/null for the whole host).
bool isReplaceable(const std::string& path, std::string* err) {
  struct stat info;
  // A failing lstat, as for an absent path, counts as replaceable, so a new file may be made;
  // lstat does not follow a link, so a link is seen as one.
  if (lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return true;
  return fail(err, S_ISLNK(info.st_mode) ? "it is a symbolic link, which is left as it is"
                                         : "it is not a regular file, and is left as it is");
}

}  // namespace

bool readRegularFile(const std::string& path, size_t limit, std::string* text, std::string* err) {
  // O_NONBLOCK keeps a FIFO from holding the open until a writer comes; fstat on this same
  // descriptor means the file checked is the file read.
  Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat info;
  if (file.fd < 0 || fstat(file.fd, &info) != 0) return fail(err, std::strerror(errno));
  // "-c /dev/null" is the way to run on the environment alone.
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) {
    text->clear();
    return true;
  }
  if (!S_ISREG(info.st_mode)) return fail(err, "not a regular file");
  if (static_cast<unsigned long long>(info.st_size) > limit) return fail(err, sizeLimit(limit));
  // One byte more than the size lets the end show as a zero read without a resize: size 10 reads
  // 10, then 0. A file that grew fills the buffer, which then doubles up to limit + 1.
  text->resize(static_cast<size_t>(info.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text->size()) text->resize(std::min(limit + 1, got * 2));
    ssize_t n = read(file.fd, text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > limit) return fail(err, sizeLimit(limit));  // it grew while being read
  }
  text->resize(got);
  return true;
}

std::string looseFileWarning(const std::string& path, FileHolds holds) {
  const bool holdsSecret = holds == FileHolds::kSecret;
  struct stat info;
  // stat follows a link, so the warning concerns the file it names; an absent or non-regular file
  // gives "".
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  const std::string shown = printable(path);
  if (info.st_uid != 0 && info.st_uid != geteuid())
    return "warning: " + shown + " belongs to user " + std::to_string(info.st_uid) +
           ", who may change it: chown root " + shown + " && chmod 600 " + shown;
  // A group of root's alone is root's own; any other group, or all users,
  // may do what the bits allow.
  const mode_t others = info.st_gid == 0 ? S_IRWXO : S_IRWXG | S_IRWXO;
  // With group root and mode 0640 only the other users' bits count, so no warning even for a
  // secret; with group 1000 the group read bit makes a secret warn.
  const mode_t writable = others & (S_IWGRP | S_IWOTH);
  const mode_t readable = others & (S_IRGRP | S_IROTH);
  if ((info.st_mode & writable) == 0 && (!holdsSecret || (info.st_mode & readable) == 0)) return "";
  char mode[8];
  // Masks in the setuid, setgid and sticky bits too, e.g. "0664".
  std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
  return "warning: " + shown +
         ((info.st_mode & writable) ? " may be changed" : " holds a secret and may be read") +
         " by other users (mode " + mode + "): chmod 600 " + shown;
}

bool canReplaceFile(const std::string& path, std::string* err) {
  if (!isReplaceable(path, err)) return false;
  size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", "x/y/a" gives "x/y"; making and renaming an entry there needs
  // write and search permission.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return access(folder.c_str(), W_OK | X_OK) == 0 || fail(err, std::strerror(errno));
}

bool replaceFile(const std::string& path, const std::string& text, std::string* err) {
  if (!isReplaceable(path, err)) return false;
  // The suffix is copied with its terminating NUL, making the C template that mkostemp fills in.
  std::vector<char> temporary(path.begin(), path.end());
  const char suffix[] = ".XXXXXX";
  temporary.insert(temporary.end(), suffix, suffix + sizeof suffix);
  Descriptor file{-1};
  {
    // A stop removes the temporary file; it is named before it can exist.
    HoldSignals hold;
    file.fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (file.fd >= 0) setCleanupFile(temporary.data());
  }
  // errno is read before unlink can change it; the temporary file is removed and no longer named
  // for cleanup.
  auto failed = [&]() {
    const std::string why = std::strerror(errno);
    if (file.fd >= 0) unlink(temporary.data());
    setCleanupFile("");
    return fail(err, why);
  };
  if (file.fd < 0) return failed();
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file as 0600, so the mode is set here; fsync puts the content on disk
  // before the rename makes it visible.
  if (fchmod(file.fd, 0644) != 0 || fsync(file.fd) != 0) return failed();
  if (rename(temporary.data(), path.c_str()) != 0) return failed();
  // After the rename the temporary name no longer exists, so a stop must not remove anything.
  setCleanupFile("");
  return true;
}
