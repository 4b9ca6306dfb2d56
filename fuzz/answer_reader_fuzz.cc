// The long path's answer reader over arbitrary bytes in arbitrary pieces: it
// never crashes, always ends once the connection does, and never makes up a
// body larger than what arrived.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "http/answer_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  AnswerReader reader(in.ConsumeIntegralInRange<size_t>(16, 4096));
  bool wantsMore = true;
  while (wantsMore && in.remaining_bytes() > 0)
    wantsMore = reader.feed(in.ConsumeRandomLengthString(256), false);
  if (wantsMore && reader.feed("", true)) abort();  // an ended connection ends the answer
  if (reader.answered) {
    if (reader.status < 200 && reader.status >= 100) abort();
    if (reader.body.size() > size) abort();
  } else if (!reader.body.empty()) {
    abort();  // a body belongs to a final answer only
  }
  return 0;
}
