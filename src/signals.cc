#include "signals.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// A handler may touch nothing but these: the line is prepared beforehand,
// and written with async-signal-safe calls alone.
char activity[512] = "";
size_t activityLength = 0;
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
  _exit(128 + number);
}

}  // namespace

void stopOnSignals(bool journal) {
  toJournal = journal;
  struct sigaction action = {};
  action.sa_handler = onStop;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
}

void setActivity(std::string_view text) {
  // Held off while the line changes, so a handler never sees half of it.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, number);
  sigprocmask(SIG_BLOCK, &stops, &previous);
  activityLength = std::min(text.size(), sizeof activity);
  std::memcpy(activity, text.data(), activityLength);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}
