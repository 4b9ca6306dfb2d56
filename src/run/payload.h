// The blacklist document sent as the Functions parameter in set mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The service's name for the IP blacklist function.
extern const char kBlacklistFunction[];

// Returns the compact document that sets ip_black_list_set's ip_list to the
// entries joined by ",". Strings get the standard JSON escapes, "<", ">" and
// "&" as \u003c, \u003e and \u0026, and each byte that is not part of valid
// UTF-8 becomes \ufffd, so the document is always valid JSON.
std::string functionsDocument(const std::vector<std::string_view>& entries);
