// Reading an answer body of arbitrary bytes never fails, and what it prints
// is the known message for the code, or the code.
#include <cstdlib>
#include <string>

#include "run/answer.h"
#include "run/params/code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string code = answerCode(body);
  std::string line = rejectionLine(body);
  auto known = MsgFlags.find(code);
  if (line != (known == MsgFlags.end() ? code : known->second)) abort();
  return 0;
}
