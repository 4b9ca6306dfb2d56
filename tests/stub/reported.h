// How the API stand-in reports a value, and how the tests expect it: short
// values as they are, long ones as a digest, so that a report of a request
// of megabytes stays small to write and to read.
#pragma once

#include <string>
#include <string_view>

// Returns value when it is at most 4 KiB, else "sha256:HEX (N bytes)".
std::string reported(std::string_view value);
