// Bytes as text: UTF-8 sequences, and a safe form for a terminal or a log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Returns the length of the valid UTF-8 sequence at s[i], or 0 if none.
size_t utf8Length(std::string_view s, size_t i);

// Returns text with every control character (C0, DEL, C1) and every byte
// that is not part of valid UTF-8 written as \xHH, so that it prints as one
// line and cannot drive a terminal; printable text stays as it is.
std::string printable(std::string_view text);

// Returns text cut at limit bytes (before a character's first byte) with
// "..." after it, or whole when it is no longer: a peer's text is shown so.
std::string cutText(std::string_view text, size_t limit);

// Returns text with every secret of four bytes or more, as given and as
// printable() shows it, written as "***": a peer may repeat one anywhere.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets);

// Whether text holds any secret withoutSecrets would mask.
bool holdsSecret(std::string_view text, const std::vector<std::string>& secrets);

// Reads text, decimal digits alone, as a number of at most max; nullopt
// for anything else.
std::optional<size_t> decimal(std::string_view text, size_t max);

// Returns bytes in Base64, the standard alphabet, padded.
std::string base64(std::string_view bytes);

// Returns n with its thousands grouped, as people read counts: "1,873".
std::string grouped(size_t n);

// Returns a bound as messages give it: "30 s", or "250 ms" for one that is
// no whole number of seconds.
std::string durationText(std::chrono::nanoseconds bound);

// Returns text with A-Z as a-z, as URL schemes compare.
std::string lowerCase(std::string_view text);
