/*
 * Tests functionsDocument, which turns a list of entries into a one-element JSON array that sets
 * the ip_list argument of ip_black_list_set to the entries joined by commas. Known cases fix the
 * exact compact text and its escaping. A seeded random test checks that any bytes still give
 * parseable JSON, and that valid UTF-8 input comes back unchanged.
 */
#include "run/payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace {

// Wraps an argValue that is already escaped in the fixed text around it, so each case states only
// the escaped join.
std::string document(std::string_view argValue) {
  return std::string(R"([{"functionArgs":[{"argName":"ip_list","argValue":")") +
         std::string(argValue) + R"("}],"functionName":"ip_black_list_set"}])";
}

TEST(functionsDocument, IsTheExactCompactForm) {
  EXPECT_EQ(functionsDocument({"1.2.3.4", "5.6.7.8"}),
            R"([{"functionArgs":[{"argName":"ip_list","argValue":"1.2.3.4,5.6.7.8"}],)"
            R"("functionName":"ip_black_list_set"}])");
}

TEST(functionsDocument, JoinsAndEscapesEntries) {
  struct Case {
    std::vector<std::string_view> entries;
    std::string argValue;
  };
  const Case cases[] = {
      {{"10.0.0.1"}, "10.0.0.1"},
      {{"a", "b", "c"}, "a,b,c"},
      {{"1.2.3.4", "1.2.3.4", ""}, "1.2.3.4,1.2.3.4,"},
      {{"", ""}, ","},
      {{"a\"b", "c\\d"}, R"(a\"b,c\\d)"},
      {{"x&y", "<z>"}, R"(x\u0026y,\u003cz\u003e)"},
      {{"\b\f\n\r\t", std::string_view("\x00\x01\x1f\x7f", 4)},
       "\\b\\f\\n\\r\\t,\\u0000\\u0001\\u001f\x7f"},
      {{"é指😀"}, "é指😀"},
      {{"\xff", "\xc3", "\xc3(", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\x80"},
       R"(\ufffd,\ufffd,\ufffd(,\ufffd\ufffd\ufffd,\ufffd\ufffd\ufffd\ufffd,\ufffd\ufffd\ufffd)"},
  };
  for (const auto& c : cases) EXPECT_EQ(functionsDocument(c.entries), document(c.argValue));
}

// Random bytes must always give valid JSON that carries every entry; bytes
// that are not UTF-8 are the only thing a JSON text cannot hold.
TEST(functionsDocument, AnyBytesGiveValidJsonCarryingEveryEntry) {
  // The fixed seed 7 makes all 500 rounds repeat exactly from run to run.
  std::mt19937 random(7);
  const std::string pieces[] = {
      "a", ".", "1", ",", "\"", "\\", "&", "<", ">", "\n", std::string(1, '\0'), "\x7f", "é", "😀"};
  for (int round = 0; round < 500; ++round) {
    // Each round has 0 to 5 entries, and each entry has 0 to 11 pieces or bytes.
    std::vector<std::string> owned(random() % 6);
    for (auto& e : owned)
      for (size_t n = random() % 12; n > 0; --n)
        e += round % 2 ? std::string(1, static_cast<char>(random() % 256))
                       : pieces[random() % std::size(pieces)];
    std::vector<std::string_view> entries(owned.begin(), owned.end());
    std::string text = functionsDocument(entries);
    // With exceptions turned off, text that does not parse gives a discarded value instead of a
    // throw.
    auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "round " << round;
    std::string argValue = json[0]["functionArgs"][0]["argValue"];
    // Even rounds build entries only from the pieces, which are all valid UTF-8, so the decoded
    // value must equal the comma join. Odd rounds use arbitrary bytes that may be replaced, so for
    // them only parsing is checked.
    if (round % 2 == 0) {
      std::string joined;
      for (size_t i = 0; i < owned.size(); ++i) joined += (i ? "," : "") + owned[i];
      EXPECT_EQ(argValue, joined);
    }
  }
}

}  // namespace
