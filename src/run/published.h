// What the service holds for one settings file, as its runs record it in
// the state file: the entries of the last blacklist it accepted, or none
// after a withdrawal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Reads the state file at path into *entries: nullopt when there is none
// yet. Returns false with err set when it cannot be read or is not one.
bool readPublished(const std::string& path, std::optional<size_t>* entries, std::string* err);

// Records at path that the service now holds entries (0: withdrawn).
// Returns false with err set.
bool recordPublished(const std::string& path, size_t entries, std::string* err);
