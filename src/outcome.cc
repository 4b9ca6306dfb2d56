#include "outcome.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "journal.h"

void guardProcess() {
  // A core file would hold the secret.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  // A descriptor closed at start would be the next one opened, and the
  // answer would go into a socket; read-only /dev/null makes writes fail.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool printLine(FILE* stream, std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  ok = std::fputc('\n', stream) != EOF && ok;
  return std::fflush(stream) == 0 && ok;
}

void printResult(FILE* stream, std::string_view text, bool journal) {
  errno = 0;
  if (stream && !printLine(stream, text) && stream == stdout) {
    int error = errno ? errno : EIO;
    printLine(stderr,
              forStderr(kErrorPriority,
                        std::string("blocksync: cannot write the answer: ") + std::strerror(error),
                        journal));
  }
}
