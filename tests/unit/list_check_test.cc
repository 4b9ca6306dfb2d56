// The dry run's look at the list, in-process: the kinds, the entries that
// are not addresses and the duplicates, with their indexes, and the warnings.
#include "run/list_check.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckList, SortsEveryEntryAndFindsDuplicates) {
  const std::vector<std::string_view> entries = {
      "192.0.2.1",  "2001:db8::1",    "192.0.2.0/24",         "2001:db8::/32",
      "not-an-ip",  "10.0.0.1 ",      "192.0.2.1,192.0.2.2",  "",
      "192.0.2.1",  "192.0.2.0/33",   "::ffff:192.0.2.1/129", "1.2.3",
      "192.0.2.0/", "2001:db8::/0128"};
  ListCheck c = checkList(entries);
  EXPECT_EQ(c.entries, 14u);
  EXPECT_EQ(c.kinds.ipv4, 2u);
  EXPECT_EQ(c.kinds.ipv6, 1u);
  EXPECT_EQ(c.kinds.ipv4Blocks, 1u);
  EXPECT_EQ(c.kinds.ipv6Blocks, 1u);
  EXPECT_EQ(c.kinds.notAddresses, 9u);  // a prefix of four digits among them
  EXPECT_EQ(c.notAddresses.count, 9u);
  EXPECT_EQ(c.notAddresses.first.front(), (std::pair<size_t, std::string>{4, "not-an-ip"}));
  EXPECT_EQ(c.duplicates.count, 1u);
  EXPECT_EQ(c.duplicates.first.front(), (std::pair<size_t, std::string>{8, "192.0.2.1"}));
  // The same kinds, counted alone for the metrics file.
  EntryKinds k = countKinds(entries);
  EXPECT_EQ(k.ipv4 + k.ipv6 + k.ipv4Blocks + k.ipv6Blocks + k.notAddresses, 14u);
  EXPECT_EQ(k.notAddresses, 9u);
}

TEST(ListWarnings, SayWhatTheServiceMayRefuse) {
  std::vector<std::string> owned;
  for (int i = 0; i < 2001; ++i)
    owned.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  for (int i = 0; i < 701; ++i) owned.push_back("2001:db8::" + std::to_string(i));
  owned.push_back("x");
  owned.push_back("x");
  std::vector<std::string_view> entries(owned.begin(), owned.end());
  const std::vector<std::string> expected = {
      "warning: 2 of 2,704 entries are not IP addresses or CIDR blocks; the service may refuse "
      "the whole list",
      "warning: 1 entry repeats an earlier one",
      "warning: 2,001 IPv4 entries, more than the 2,000 the service documents as its limit",
      "warning: 701 IPv6 entries, more than the 700 the service documents as its limit"};
  EXPECT_EQ(listWarnings(checkList(entries)), expected);
  EXPECT_TRUE(listWarnings(checkList({"192.0.2.1"})).empty());
}

}  // namespace
