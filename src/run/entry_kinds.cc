/*
 * Sorts list entries into IPv4 or IPv6 addresses or CIDR blocks by parsing them with inet_pton,
 * and tallies the kinds. entryKind splits an entry at its first slash, countEntry adds one entry's
 * kind to a tally, and countKinds runs countEntry over a whole list.
 */
#include "run/entry_kinds.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace {

// Whether text is an address of family, as inet_pton reads it.
bool isAddress(int family, std::string_view text) {
  char buffer[64];
  // inet_pton needs a NUL-terminated copy. A text of 64 or more characters is refused without
  // parsing, which is far longer than any textual address.
  if (text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  // 16 bytes holds an IPv6 result; an IPv4 result uses only the first 4.
  unsigned char address[16];
  return inet_pton(family, buffer, address) == 1;
}

// Whether text is a prefix length of at most max: digits only.
bool isPrefix(std::string_view text, int max) {
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and be at most three characters: "24" and "033" pass, while ""
  // and "24x" fail.
  return !text.empty() && text.size() <= 3 && error == std::errc() &&
         end == text.data() + text.size() && value <= max;
}

}  // namespace

EntryKind entryKind(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) {
    if (isAddress(AF_INET, entry)) return EntryKind::kIpv4;
    if (isAddress(AF_INET6, entry)) return EntryKind::kIpv6;
    return EntryKind::kNotAddress;
  }
  std::string_view address = entry.substr(0, slash), prefix = entry.substr(slash + 1);
  if (isAddress(AF_INET, address) && isPrefix(prefix, 32)) return EntryKind::kIpv4Block;
  if (isAddress(AF_INET6, address) && isPrefix(prefix, 128)) return EntryKind::kIpv6Block;
  return EntryKind::kNotAddress;
}

EntryKind countEntry(std::string_view entry, EntryKinds* kinds) {
  EntryKind kind = entryKind(entry);
  // The switch covers all five kinds, so every entry adds exactly one to the tally.
  switch (kind) {
    case EntryKind::kIpv4: ++kinds->ipv4; break;
    case EntryKind::kIpv6: ++kinds->ipv6; break;
    case EntryKind::kIpv4Block: ++kinds->ipv4Blocks; break;
    case EntryKind::kIpv6Block: ++kinds->ipv6Blocks; break;
    case EntryKind::kNotAddress: ++kinds->notAddresses; break;
  }
  return kind;
}

EntryKinds countKinds(const std::vector<std::string_view>& entries) {
  EntryKinds kinds;
  for (std::string_view entry : entries) countEntry(entry, &kinds);
  return kinds;
}
