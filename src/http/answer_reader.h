// Reads an HTTP/1.x answer as its bytes arrive, with Beast's parser. Private
// to src/http/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct AnswerReader {
  // headLimit caps each head; bodies have no limit.
  explicit AnswerReader(size_t headLimit);
  ~AnswerReader();

  // Takes the bytes that arrived next; ended says the connection is over.
  // Returns true while the answer wants more: interim (1xx) answers are
  // skipped, and reading stops at a redirect's head or the end of the final
  // message.
  bool feed(std::string_view bytes, bool ended);

  // Once feed returned false:
  bool answered = false;  // a complete final head arrived; the body may be cut short
  long status = 0;
  std::string location;  // of the final head, when it has one
  std::string body;
  std::string failure;  // why there is no answer; "" when no byte arrived at all

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::string pending_;  // received, not yet parsed
  size_t scanned_ = 0;   // how far pending_ was searched for the head's end
  size_t headLimit_;
  int interim_ = 0;
};
