#include "base/signals.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kStops[] = {SIGTERM, SIGINT, SIGHUP};

// A handler may touch nothing but these: the line and the file name are
// prepared beforehand, and used with async-signal-safe calls alone.
char activity[512] = "";
size_t activityLength = 0;
char cleanupFile[4096] = "";
bool toJournal = false;

const char* signalName(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "SIGHUP";
  }
}

void onStop(int number) {
  const char* name = signalName(number);
  const char* separator = activityLength > 0 ? " while " : "";
  iovec parts[] = {
      {const_cast<char*>("<3>"), toJournal ? 3u : 0u},
      {const_cast<char*>("blocksync: stopped by "), 22},
      {const_cast<char*>(name), strlen(name)},
      {const_cast<char*>(separator), strlen(separator)},
      {activity, activityLength},
      {const_cast<char*>("\n"), 1},
  };
  ssize_t ignored = writev(2, parts, 6);
  (void)ignored;
  if (cleanupFile[0] != '\0') unlink(cleanupFile);
  // Dies by the signal, so that a shell stops its script and systemd sees
  // a stop; the exit is only for a signal that somehow does not kill.
  struct sigaction original = {};
  original.sa_handler = SIG_DFL;
  sigaction(number, &original, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(number);
  _exit(128 + number);
}

// Copies text into a handler's buffer of size bytes, cut to fit; the
// caller holds the signals off.
size_t keep(std::string_view text, char* buffer, size_t size) {
  size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return length;
}

}  // namespace

HoldSignals::HoldSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int number : kStops) sigaddset(&stops, number);
  sigprocmask(SIG_BLOCK, &stops, &previous_);
}

HoldSignals::~HoldSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void stopOnSignals(StandardError standardError) {
  toJournal = standardError == StandardError::kJournal;
  struct sigaction action = {};
  action.sa_handler = onStop;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int number : kStops) sigaction(number, &action, nullptr);
}

void setActivity(std::string_view text) {
  HoldSignals hold;
  activityLength = keep(text, activity, sizeof activity);
}

std::string currentActivity() {
  HoldSignals hold;
  return std::string(activity, activityLength);
}

void setCleanupFile(std::string_view path) {
  HoldSignals hold;
  // A path too long for the buffer is not removed at all, rather than a
  // cut name removed in its place.
  keep(path.size() < sizeof cleanupFile ? path : std::string_view(), cleanupFile,
       sizeof cleanupFile);
}
