/*
 * Checks a list in one pass. Each entry's kind is counted, and non-addresses and exact-text
 * repeats are noted, each with the first ten examples and their indexes. describeList turns the
 * ListCheck into dry-run report text. listWarnings turns it into warning lines, including
 * per-family checks against the service's documented limits.
 */
#include "run/list_check.h"

#include <unordered_set>

#include "base/text.h"

namespace {

// This caps how many examples are stored per category; the count itself keeps growing.
constexpr size_t kExamples = 10;
// What the service documents as the most entries of each family it takes.
constexpr size_t kServiceIpv4Limit = 2000;
constexpr size_t kServiceIpv6Limit = 700;

void note(Examples& examples, size_t index, std::string_view entry) {
  // The count goes up on every call, but only the first ten entries are stored. With 12
  // duplicates, 10 are listed and the description adds "... and 2 more".
  if (examples.count++ < kExamples) examples.first.emplace_back(index, std::string(entry));
}

std::string describeExamples(const char* what, const Examples& examples) {
  std::string out = std::string(what) + ": " + grouped(examples.count) + "\n";
  for (const auto& [index, entry] : examples.first)
    out += "  index " + std::to_string(index) + ": \"" + printable(entry) + "\"\n";
  // This holds only when more were counted than stored, that is, past kExamples.
  if (examples.count > examples.first.size())
    out += "  ... and " + grouped(examples.count - examples.first.size()) + " more\n";
  return out;
}

}  // namespace

ListCheck checkList(const std::vector<std::string_view>& entries) {
  ListCheck check;
  check.entries = entries.size();
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // One entry can be noted both as a non-address and as a duplicate.
    if (countEntry(entries[i], &check.kinds) == EntryKind::kNotAddress)
      note(check.notAddresses, i, entries[i]);
    // The first occurrence is never noted; a text that appears three times counts as two
    // duplicates.
    if (!seen.insert(entries[i]).second) note(check.duplicates, i, entries[i]);
  }
  return check;
}

std::string describeList(const ListCheck& c) {
  const EntryKinds& k = c.kinds;
  std::string out = "entries: " + grouped(c.entries) + " (" + grouped(k.ipv4) + " IPv4, " +
                    grouped(k.ipv6) + " IPv6, " + grouped(k.ipv4Blocks) + " IPv4 CIDR, " +
                    grouped(k.ipv6Blocks) + " IPv6 CIDR)\n";
  out += describeExamples("not an address or CIDR block (indexes count from 0, as LINDEX does)",
                          c.notAddresses);
  out += describeExamples("duplicates", c.duplicates);
  return out;
}

std::vector<std::string> listWarnings(const ListCheck& c) {
  std::vector<std::string> warnings;
  if (c.notAddresses.count > 0)
    warnings.push_back("warning: " + grouped(c.notAddresses.count) + " of " + grouped(c.entries) +
                       " entries are not IP addresses or CIDR blocks; the service may refuse "
                       "the whole list");
  if (c.duplicates.count > 0)
    warnings.push_back("warning: " + grouped(c.duplicates.count) +
                       (c.duplicates.count == 1 ? " entry repeats" : " entries repeat") +
                       " an earlier one");
  struct Family {
    const char* name;
    size_t entries, limit;
  };
  // CIDR blocks count toward their family's limit. For example, 1,990 IPv4 addresses plus 20 IPv4
  // blocks make 2,010, which is over 2,000 and gives a warning. Non-addresses count toward neither
  // family.
  for (const Family& f : {Family{"IPv4", c.kinds.ipv4 + c.kinds.ipv4Blocks, kServiceIpv4Limit},
                          Family{"IPv6", c.kinds.ipv6 + c.kinds.ipv6Blocks, kServiceIpv6Limit}}) {
    if (f.entries > f.limit)
      warnings.push_back("warning: " + grouped(f.entries) + " " + f.name +
                         " entries, more than the " + grouped(f.limit) +
                         " the service documents as its limit");
  }
  return warnings;
}
