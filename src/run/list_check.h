// What a dry run says about the list: the kind of each entry, and the
// entries the service would likely refuse or that do nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/entry_kinds.h"

// A count of entries, with the first few and their indexes in the list.
struct Examples {
  size_t count = 0;
  std::vector<std::pair<size_t, std::string>> first;
};

struct ListCheck {
  size_t entries = 0;
  EntryKinds kinds;
  Examples notAddresses;  // the first of them
  Examples duplicates;    // the same text as an earlier entry
};

// Sorts the entries into the kinds above and finds the duplicates.
ListCheck checkList(const std::vector<std::string_view>& entries);

// Returns the dry run's lines about the list, each ending in a line feed.
std::string describeList(const ListCheck& check);

// Returns the warnings about the list, one line each; none when all is well.
std::vector<std::string> listWarnings(const ListCheck& check);
