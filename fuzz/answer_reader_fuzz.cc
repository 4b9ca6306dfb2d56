// The long path's answer reader over arbitrary bytes in arbitrary pieces: it
// never crashes, always ends once the connection does, never takes a 1xx as
// the answer, and never makes up a body larger than what arrived.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "net/http/answer_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  AnswerReader reader;
  AnswerReader::State state = AnswerReader::kMore;
  while (state == AnswerReader::kMore && in.remaining_bytes() > 0)
    state = reader.feed(in.ConsumeRandomLengthString(256), AnswerReader::kOpen);
  if (state == AnswerReader::kMore) state = reader.feed("", AnswerReader::kEnded);
  if (state == AnswerReader::kMore) abort();  // an ended connection ends the answer
  if (state == AnswerReader::kAnswered) {
    int status = reader.heads.head.status;
    if (status < 200 || status > 599) abort();
    if (reader.body.text.size() > size) abort();
  } else if (!reader.body.text.empty() || reader.failure.find('\n') != std::string::npos) {
    abort();  // a body belongs to a final answer only; a failure is one line
  }
  return 0;
}
