// The stand-in's own reading of the signing rules, written apart from the
// tool's, so that a request it accepts was signed the way the service
// checks rather than the way the tool happens to sign.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Returns s escaped for a query: letters, digits and "-._~" kept, space as
// "+", every other byte as "%XX" in upper case.
std::string queryEscaped(std::string_view s);

// Returns the pairs, escaped, in byte order of their names, as
// name=value joined by "&".
std::string canonicalOf(std::vector<std::pair<std::string, std::string>> pairs);

// Returns the Base64 HMAC-SHA1 of "GET&%2F&" + queryEscaped(canonical)
// under secret + "&".
std::string signatureOf(std::string_view canonical, std::string_view secret);
