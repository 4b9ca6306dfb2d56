/*
 * Tests three text helpers for a refused request: rejectionLine turns the service's JSON error
 * body into a short line, refusalReason builds the standard-error line for a refused HTTP answer,
 * and printable escapes bytes unfit for a terminal. Each test runs a table of input and expected
 * output through one function. The cases cover known and unknown codes, bodies that are not a JSON
 * object, and length limits.
 */
#include "run/answer.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "net/http/limits.h"

namespace {

// Four known Code values map to fixed texts, and any other non-empty string Code comes back as it
// stands. An empty, numeric or missing Code, a top-level array, HTML, an empty body or cut-short
// JSON all give an empty line. Other fields before Code, such as RequestId, do not matter.
TEST(RejectionLine, MapsKnownCodesAndFallsBackToTheCode) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Code":"InvalidFunctions.Malformed"})", "指定的 Functions 不合法"},
      {R"({"Code":"InvalidFunctionName.ValueNotSupported"})", "不支持的FunctionName"},
      {R"({"Code":"InvalidArgName.ValueNotSupported"})", "不支持的ArgName"},
      {R"({"RequestId":"x","Code":"InvalidArgValue.Malformed"})", "指定的 ArgValue 不合法"},
      {R"({"Code":"Throttling.User","Message":"slow down"})", "Throttling.User"},
      {R"({"Code":""})", ""},
      {R"({"Code":400})", ""},
      {R"({"Message":"no code"})", ""},
      {R"([{"Code":"InvalidFunctions.Malformed"}])", ""},
      {"<html><body>500</body></html>", ""},
      {"", ""},
      {R"({"Code":"InvalidFunctions.Malformed")", ""},  // cut short
  };
  // Streaming the body into the failure names the row that broke.
  for (const auto& [body, line] : cases) EXPECT_EQ(rejectionLine(body), line) << body;
}

// What a refusal says on standard error: status and reason, then the code,
// or the media type and length; the service's text escaped and cut.
TEST(RefusalReason, SaysStatusReasonAndCodeOrWhatTheBodyIs) {
  struct Answer {
    int status;
    std::string reason, contentType, body;
  };
  struct Case {
    Answer answer;
    bool setMode;
    std::string line;
  };
  // A 300-character reason is expected as 100 'r' followed by "...", so reasons are cut at 100
  // characters.
  const std::string reason300(300, 'r');
  // The dry-run hint appears only with kDryRun and a Code. Without a Code the line gives the media
  // type without its parameters and the byte count, with "1 byte" singular. Escape bytes in the
  // reason and in a JSON-decoded Code appear as \x1b. A body over the limit is not parsed and is
  // reported as "more than" the limit, with thousands separators.
  const Case cases[] = {
      {{400, "Bad Request", "application/json", R"({"Code":"InvalidArgValue.Malformed"})"},
       true,
       "refused: HTTP 400 Bad Request, Code InvalidArgValue.Malformed (blocksync --dry-run lists "
       "the entries that are not addresses)"},
      {{400, "Bad Request", "", R"({"Code":"InvalidArgValue.Malformed"})"},
       false,
       "refused: HTTP 400 Bad Request, Code InvalidArgValue.Malformed"},
      {{502, "Bad Gateway", "text/html; charset=utf-8", "<html></html>"},
       true,
       "refused: HTTP 502 Bad Gateway (text/html, 13 bytes)"},
      {{503, "", "", ""}, true, "refused: HTTP 503 (no content type, 0 bytes)"},
      {{500, reason300, "", "x"},
       true,
       "refused: HTTP 500 " + std::string(100, 'r') + "... (no content type, 1 byte)"},
      {{403, "Forbidden\x1b[2J", "text/plain\x07", R"({"Code":"E\u001b"})"},
       true,
       "refused: HTTP 403 Forbidden\\x1b[2J, Code E\\x1b"},
      {{500, "Oops", "text/plain", std::string(kMaxRefusalBody + 1, '{')},
       true,
       "refused: HTTP 500 Oops (text/plain, more than 1,048,576 bytes)"},
  };
  for (const Case& c : cases) {
    // The last field is the body limit, given here as the same kMaxRefusalBody the last case
    // exceeds by one byte.
    const Refusal refusal = {c.answer.status, c.answer.reason, c.answer.contentType, c.answer.body,
                             kMaxRefusalBody};
    EXPECT_EQ(refusalReason(refusal, c.setMode ? RefusalHint::kDryRun : RefusalHint::kNone),
              c.line);
  }
}

// Control characters of every range, and bytes that are not UTF-8, are
// shown as \xHH; printable text, Chinese included, as it is.
TEST(Printable, EscapesEveryControlAndBrokenByte) {
  // C0 controls and DEL are escaped, and so are C1 controls (U+0080 to U+009F, two bytes each),
  // byte by byte. A no-break space and é stay as they are. Invalid lead bytes, a truncated
  // sequence, a surrogate and an overlong form are escaped byte by byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"指定的 ArgValue 不合法", "指定的 ArgValue 不合法"},
      {std::string("\x00\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f"},  // C1, its last too
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},                        // no C1: as it is
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xe6\x8c", "\\xe6\\x8c"},           // cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << shown;
}

}  // namespace
