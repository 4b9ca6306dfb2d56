/*
 * Checks that unescape reverses escape for empty, space, "+", "%", multibyte and NUL/0xFF input.
 * It accepts lower-case hex and "+" as a space, and rejects a truncated or non-hex percent escape.
 */
#include "unescape.h"

#include <gtest/gtest.h>

#include <vector>

#include "run/query.h"

namespace {

TEST(Unescape, ReversesTheEscapingAndRejectsBrokenPercents) {
  for (const std::string& text :
       std::vector<std::string>{"", "a b+c", "%3A%2c~", "指定", std::string("\x00\xff", 2)}) {
    std::string back;
    EXPECT_TRUE(unescape(escape(text), &back));
    EXPECT_EQ(back, text);
  }
  std::string out;
  EXPECT_TRUE(unescape("%e6%8C+", &out));
  EXPECT_EQ(out, "\xE6\x8C ");
  for (const char* bad : {"%", "%4", "a%zz", "%4g"}) EXPECT_FALSE(unescape(bad, &out)) << bad;
}

}  // namespace
