// Reading a query back: what the API stand-in and the fuzz target need.
#pragma once

#include <string>
#include <string_view>

// Reverses the query escaping ("+" as space, "%XX" in either case) into
// *out; returns false on a malformed "%".
bool unescape(std::string_view s, std::string* out);
