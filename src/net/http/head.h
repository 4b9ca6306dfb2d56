// The one judge of an answer's heads: the limits on their size, well-formed
// or not, interim or final, and where a redirect points. Every rule a head
// must keep is here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/http/answer_parser.h"
#include "net/http/limits.h"

// What is said when a connection ends inside an answer's head.
extern const char kHeadCutShort[];

// Collects an answer's heads line by line, as they arrive, and judges each
// one as it completes: the status line through the empty line, lines ending
// in CRLF or a bare LF.
struct HeadReader {
  enum State { kMore, kRefused, kFinal };

  // Takes the next complete line of a head, its line end included.
  State line(std::string_view text);
  // Checks that the part of a line received so far stays within the limits.
  State partial(size_t bytes);
  // Once kFinal: the parser that read the final head, ready to read its body.
  std::unique_ptr<AnswerParser> takeParser() { return std::move(final_); }

  Head head;            // once kFinal
  std::string failure;  // once kRefused

 private:
  State refuse(std::string why);
  std::string current_;  // the head being received
  size_t total_ = 0;
  int interim_ = 0;
  std::unique_ptr<AnswerParser> final_;
};
