// Reading and writing whole files safely.
#pragma once

#include <string>

// Reads the regular file at path, of at most limit bytes, into *text. The
// null device reads as empty. Returns false with err saying why not; a FIFO
// or another device is refused before it could block or never end.
bool readRegularFile(const std::string& path, size_t limit, std::string* text, std::string* err);

// Whether a file holds a secret, which no other user may read.
enum class FileHolds { kSecret, kNoSecret };

// Returns a warning line, with the fix, when a user other than its owner and
// root may change the regular file at path, or read it when it holds a
// secret; "" otherwise, and for anything but a regular file.
std::string looseFileWarning(const std::string& path, FileHolds holds);

// Checks that the file at path may be replaced: absent or a regular file,
// in a folder this process may write. Returns false with err saying why not.
bool canReplaceFile(const std::string& path, std::string* err);

// Replaces the regular file at path (or makes it) with text, mode 0644, so
// that a reader sees the old file or the new one, never a part: a temporary
// file in the same folder, written, synced and renamed, which a stop by a
// signal removes. Anything else at path (a link, a device, a directory, a
// FIFO) is left untouched. Returns false with err set.
bool replaceFile(const std::string& path, const std::string& text, std::string* err);
