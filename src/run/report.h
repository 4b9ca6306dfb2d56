// What a run says about itself beyond its one line: the dry run's report
// and the journal's summary of a success.
#pragma once

#include <string>

#include "run/list_check.h"
#include "run/params/params.h"
#include "run/settings.h"

// What a dry run shows in place of sending: never the secret. check is the
// look at the list in set mode, null in delete mode; redisServer is where
// the list was read, "" in delete mode; api says whether the API's
// connection opened.
enum class Api { kConnected, kNotReached };
std::string dryRunReport(const PUBLIC& p, size_t requestBytes, const Settings& settings,
                         const ListCheck* check, const std::string& redisServer, Api api);

// The journal's line for a set-mode run that was accepted.
std::string setSummary(size_t entries, const std::string& redisServer, const std::string& domains,
                       size_t requestBytes);

// The journal's line for a delete-mode run that was accepted; redisServer
// is where the list was deleted, or "" when it was not.
std::string deleteSummary(const std::string& domains, const std::string& redisServer);
