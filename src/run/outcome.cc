#include "run/outcome.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"

void guardProcess() {
  // A core file would hold the secret.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  // A descriptor closed at start would be the next one opened, and the
  // answer would go into a socket; read-only /dev/null makes writes fail.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY | O_CLOEXEC);
}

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
  errno = 0;
  if (stream && !streams.print(stream, text, priority) && stream == stdout) {
    int error = errno ? errno : EIO;
    streams.print(stderr,
                  std::string("blocksync: cannot write the answer: ") + std::strerror(error),
                  kErrorPriority);
  }
}
