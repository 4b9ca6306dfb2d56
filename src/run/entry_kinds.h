// The kinds of a list's entries: IPv4 and IPv6 addresses and CIDR blocks,
// as inet_pton reads them; an entry of none of the four kinds (empty,
// spaces, commas, names...) is not an address.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

enum class EntryKind { kNotAddress, kIpv4, kIpv6, kIpv4Block, kIpv6Block };

// How many entries of a list are of each kind.
struct EntryKinds {
  size_t ipv4 = 0, ipv6 = 0, ipv4Blocks = 0, ipv6Blocks = 0, notAddresses = 0;
};

// Returns entry's kind.
EntryKind entryKind(std::string_view entry);

// Counts entry among kinds; returns its kind.
EntryKind countEntry(std::string_view entry, EntryKinds* kinds);

// Counts the entries of each kind, for the metrics file.
EntryKinds countKinds(const std::vector<std::string_view>& entries);
