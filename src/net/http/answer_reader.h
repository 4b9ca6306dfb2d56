// Reads an HTTP/1.x answer as its bytes arrive: the heads line by line
// through the judge, the final answer's body with the parser that read its
// head.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/http/head.h"

struct AnswerReader {
  enum State {
    kMore,      // wants the next bytes
    kAnswered,  // a final head was judged sound; the body may be cut short
    kNoAnswer,  // see failure
  };

  // Whether more bytes may come after those fed.
  enum Connection { kOpen, kEnded };

  // Takes the bytes that arrived next, and whether the connection is over.
  // Interim answers are skipped; reading stops at a redirect's head, at the
  // end of the final message, or where its body is cut short.
  State feed(std::string_view bytes, Connection connection);

  // Whether bytes came after the final head that reading stopped at.
  bool bytesAfterHead() const { return !parser_ && taken_ < pending_.size(); }

  // The answer is its final head alone, with no body (a proxy's answer to
  // CONNECT): reading stops there.
  bool headOnly = false;
  HeadReader heads;  // heads.head is the final head once answered
  Body body;
  std::string failure;  // why there is no answer; "" when no byte arrived at all

 private:
  State readHeads(bool ended);
  State readBody(bool ended);

  std::unique_ptr<AnswerParser> parser_;  // the final head's, reading its body
  std::string pending_;                   // received, not yet taken
  size_t taken_ = 0;                      // how much of pending_ was taken
  size_t scanned_ = 0;                    // how far past taken_ a line end was looked for
  bool anyByte_ = false;
};
