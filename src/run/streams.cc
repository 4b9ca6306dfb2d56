/*
 * Writes a run's output lines either to a plain stream or to the journal as records with a
 * priority, masking any secret text first. printResult wraps Streams::print so that a failed write
 * of the answer to standard output is reported on standard error.
 */
#include "run/streams.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"

Streams findStreams(const char* journalStream) {
  return {.outJournal = isJournal(1, journalStream), .errJournal = isJournal(2, journalStream)};
}

bool Streams::print(FILE* stream, std::string_view text, Priority priority) const {
  // Only a text that holds a secret is copied to mask it.
  std::string masked;
  if (holdsSecret(text, secrets)) {
    masked = withoutSecrets(std::string(text), secrets);
    text = masked;
  }
  bool ok;
  if (isJournal(stream)) {
    // A peer's "<N>" anywhere in text stays text.
    ok = writeJournal(stream, priority, text);
  } else {
    ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    ok = std::fputc('\n', stream) != EOF && ok;
  }
  return std::fflush(stream) == 0 && ok;
}

void printResult(const Streams& streams, FILE* stream, std::string_view text, Priority priority) {
  // Cleared first so that errno afterwards comes from this print's own failure, not an earlier
  // call. A failure that sets no errno is reported as EIO.
  errno = 0;
  // Only a failure on standard output is reported, because a report about standard error would go
  // to the stream that just failed.
  if (stream && !streams.print(stream, text, priority) && stream == stdout) {
    int error = errno ? errno : EIO;
    streams.print(stderr,
                  std::string("blocksync: cannot write the answer: ") + std::strerror(error),
                  kErrorPriority);
  }
}
