// Records for the journal: every one starts with the tool's priority, so no
// byte of peer text is ever read as one.
#include "base/journal.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(ForJournal, PrefixesEveryRecordJournaldWouldStart) {
  const std::string a4096(4096, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "<6>\n"},
      {"ok", "<6>ok\n"},
      {"a\nb", "<6>a\n<6>b\n"},
      {"a\n", "<6>a\n<6>\n"},
      {"<0>x", "<6><0>x\n"},
      {"a\0<0>b"s, "<6>a\0<6><0>b\n"s},
      {a4096, "<6>" + a4096 + "\n"},
      {a4096 + "<0>", "<6>" + a4096 + "\n<6><0>\n"},
      // A piece ends between characters: "é" is not cut in two.
      {std::string(4095, 'a') + "é", "<6>" + std::string(4095, 'a') + "é\n"},
      {std::string(4095, 'a') + "éz", "<6>" + std::string(4095, 'a') + "é\n<6>z\n"},
  };
  for (const auto& [text, records] : cases) EXPECT_EQ(forJournal(kInfoPriority, text), records);
  EXPECT_EQ(forJournal(kErrorPriority, "x"), "<3>x\n");
  // Bytes that are no character's start cannot hold a piece open.
  std::string stray = forJournal(kInfoPriority, std::string(10000, '\x80'));
  for (size_t at = 0, next; at < stray.size(); at = next + 1) {
    next = stray.find('\n', at);
    EXPECT_LE(next - at, 3 + kJournalPiece + 3);
  }
}

}  // namespace
