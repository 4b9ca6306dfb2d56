#include "outcome.h"

#include <cstdlib>

void printLine(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void finish(ExitStatus status, FILE* stream, std::string_view text) {
  if (stream) printLine(stream, text);
  std::exit(status);
}
