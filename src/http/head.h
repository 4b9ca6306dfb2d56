// The one judge of an answer's heads, for both transfer paths: the limits on
// their size, well-formed or not, interim or final, and where a redirect
// points. Private to src/http/.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The limits on an answer's heads, the same on both paths. They sit just
// below libcurl's own (100 KiB a line, 300 KiB in all), so that they, not
// libcurl, decide.
constexpr size_t kMaxHeadLine = 96 * 1024;
constexpr size_t kMaxHeads = 256 * 1024;  // every head of one answer, interim ones included
// Interim (1xx) answers skipped before giving up.
constexpr int kMaxInterimAnswers = 10;

// A final head as judged.
struct Head {
  int status = 0;
  std::string reason;       // the reason phrase, as sent
  std::string contentType;  // "" when there is none
  std::string location;     // where a followed redirect points, as sent; "" for any other answer
};

struct AnswerParser;

// Collects an answer's heads line by line, as either path receives them, and
// judges each one as it completes: the status line through the empty line,
// lines ending in CRLF or a bare LF.
struct HeadReader {
  enum State { kMore, kRefused, kFinal };

  HeadReader();
  ~HeadReader();

  // Takes the next complete line of a head, its line end included.
  State line(std::string_view text);
  // Checks that the part of a line received so far stays within the limits.
  State partial(size_t bytes);
  // Once kFinal: the parser that read the final head, ready to read its body.
  std::unique_ptr<AnswerParser> takeParser();

  Head head;            // once kFinal
  std::string failure;  // once kRefused

 private:
  State refuse(std::string why);
  std::string current_;  // the head being received
  size_t total_ = 0;
  int interim_ = 0;
  std::unique_ptr<AnswerParser> final_;
};
