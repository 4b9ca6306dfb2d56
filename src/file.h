// Reading and writing whole files safely.
#pragma once

#include <string>

// Reads the regular file at path, of at most limit bytes, into *text. The
// null device reads as empty. Returns false with err saying why not; a FIFO
// or another device is refused before it could block or never end.
bool readRegularFile(const std::string& path, size_t limit, std::string* text, std::string* err);

// Replaces the file at path with text, mode 0644, so that a reader sees the
// old file or the new one, never a part: a temporary file in the same
// folder, written, synced and renamed. Returns false with err set.
bool replaceFile(const std::string& path, const std::string& text, std::string* err);
