// The blacklist document sent as the Functions parameter in set mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

// Appends s to out as the contents of a JSON string: the standard escapes,
// "<", ">" and "&" as \u003c, \u003e and \u0026, and each byte that is not
// part of valid UTF-8 as \ufffd, so the document is always valid JSON.
void appendJsonString(std::string& out, std::string_view s);

// Returns the compact document that sets ip_black_list_set's ip_list to the
// entries joined by ",".
std::string FunctionsDocument(const std::vector<std::string_view>& entries);

// Reads the list and returns its document; ends the run with status 3 when
// the list cannot be read and 4 when it is empty.
std::string blackIp(const Settings& settings);
