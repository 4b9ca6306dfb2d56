#include "run/list_check.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <unordered_set>

#include "base/text.h"

namespace {

constexpr size_t kExamples = 10;
// What the service documents as the most entries of each family it takes.
constexpr size_t kServiceIpv4Limit = 2000;
constexpr size_t kServiceIpv6Limit = 700;

enum Kind { kNotAddress, kIpv4, kIpv6, kIpv4Block, kIpv6Block };

// Whether text is an address of family, as inet_pton reads it.
bool isAddress(int family, std::string_view text) {
  char buffer[64];
  if (text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  unsigned char address[16];
  return inet_pton(family, buffer, address) == 1;
}

// Whether text is a prefix length of at most max: digits only.
bool isPrefix(std::string_view text, int max) {
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && text.size() <= 3 && error == std::errc() &&
         end == text.data() + text.size() && value <= max;
}

Kind entryKind(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) {
    if (isAddress(AF_INET, entry)) return kIpv4;
    if (isAddress(AF_INET6, entry)) return kIpv6;
    return kNotAddress;
  }
  std::string_view address = entry.substr(0, slash), prefix = entry.substr(slash + 1);
  if (isAddress(AF_INET, address) && isPrefix(prefix, 32)) return kIpv4Block;
  if (isAddress(AF_INET6, address) && isPrefix(prefix, 128)) return kIpv6Block;
  return kNotAddress;
}

void note(Examples& examples, size_t index, std::string_view entry) {
  if (examples.count++ < kExamples) examples.first.emplace_back(index, std::string(entry));
}

std::string describeExamples(const char* what, const Examples& examples) {
  std::string out = std::string(what) + ": " + grouped(examples.count) + "\n";
  for (const auto& [index, entry] : examples.first)
    out += "  index " + std::to_string(index) + ": \"" + printable(entry) + "\"\n";
  if (examples.count > examples.first.size())
    out += "  ... and " + grouped(examples.count - examples.first.size()) + " more\n";
  return out;
}

// Counts entry in kinds and returns its kind.
Kind count(std::string_view entry, EntryKinds& kinds) {
  Kind kind = entryKind(entry);
  switch (kind) {
    case kIpv4: ++kinds.ipv4; break;
    case kIpv6: ++kinds.ipv6; break;
    case kIpv4Block: ++kinds.ipv4Blocks; break;
    case kIpv6Block: ++kinds.ipv6Blocks; break;
    case kNotAddress: ++kinds.notAddresses; break;
  }
  return kind;
}

}  // namespace

EntryKinds countKinds(const std::vector<std::string_view>& entries) {
  EntryKinds kinds;
  for (std::string_view entry : entries) count(entry, kinds);
  return kinds;
}

ListCheck checkList(const std::vector<std::string_view>& entries) {
  ListCheck check;
  check.entries = entries.size();
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (count(entries[i], check.kinds) == kNotAddress) note(check.notAddresses, i, entries[i]);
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
  for (const Family& f : {Family{"IPv4", c.kinds.ipv4 + c.kinds.ipv4Blocks, kServiceIpv4Limit},
                          Family{"IPv6", c.kinds.ipv6 + c.kinds.ipv6Blocks, kServiceIpv6Limit}}) {
    if (f.entries > f.limit)
      warnings.push_back("warning: " + grouped(f.entries) + " " + f.name +
                         " entries, more than the " + grouped(f.limit) +
                         " the service documents as its limit");
  }
  return warnings;
}
