/*
 * Turns argv into a CommandLine and builds the help text. Each argument that starts with "-", up
 * to a "--", is read as a long option ("--name" or "--name=value") or as a bundle of short
 * letters. Both kinds are looked up in one table of letters, names and member pointers. The one
 * entry without a member pointer takes a file name, either attached or as the next argument. The
 * first other argument decides delete mode, and parsing stops at the first bad option with err set
 * through fail.
 */
#include "run/cli.h"

#include <string_view>

#include "base/failure.h"

namespace {

// Only the first word that is not an option is compared with this, and the match must be exact.
const char kDeleteWord[] = "del";

// An option, by its short and long name: a flag it sets, or the file it
// takes.
struct Option {
  char letter;
  const char* name;
  // A pointer to member lets the readers set any flag with one assignment, out->*flag = true.
  bool CommandLine::*flag;  // null for the one that takes a file
};
// Lookups return the first match, so each letter and each name must appear only once.
const Option kOptions[] = {
    {'h', "help", &CommandLine::help},
    {'V', "version", &CommandLine::version},
    {'n', "dry-run", &CommandLine::dryRun},
    {'q', "quiet", &CommandLine::quiet},
    {'c', "config", nullptr},
};

const Option* byLetter(char letter) {
  for (const Option& option : kOptions)
    if (option.letter == letter) return &option;
  return nullptr;
}

const Option* byName(std::string_view name) {
  for (const Option& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

// What is left of the command line, read an argument at a time.
struct Arguments {
  int argc;
  const char* const* argv;
  // Starts at 1, which skips argv[0], the program's own name.
  int next = 1;

  bool done() const { return next >= argc; }
  // Must only be called when done() is false; it reads the current argument and moves past it.
  std::string_view take() { return argv[next++]; }
};

// Takes the file of -c or --config: the value attached to the option when
// attached is true, else the next argument. Options are named back without
// their values: a value could be a secret.
bool takeFile(Arguments& args, std::string_view attached, bool isAttached, const std::string& shown,
              CommandLine* out, std::string* err) {
  // With nothing attached, the next argument is taken whatever it looks like: "-c -n" sets the
  // file to "-n". When "-c" is the last argument, the file is "" and the call fails.
  std::string_view file = isAttached ? attached : args.done() ? "" : args.take();
  if (file.empty()) return fail(err, "option '" + shown + "' needs a file name");
  out->configFile = file;
  return true;
}

bool readLong(Arguments& args, std::string_view arg, CommandLine* out, std::string* err) {
  // The caller has already checked for "--" and handled a bare "--", so body is the name plus any
  // "=value".
  std::string_view body = arg.substr(2);
  const size_t eq = body.find('=');
  // When there is no '=', substr(0, npos) keeps the whole body. For "--config=a.conf", eq is 6,
  // shown is "--config" and the value is "a.conf".
  const std::string shown = "--" + std::string(body.substr(0, eq));
  const Option* option = byName(body.substr(0, eq));
  if (!option) return fail(err, "unknown option '" + shown + "'");
  // An '=' with nothing after it, as in "--config=", passes an empty value and fails as a missing
  // file name.
  if (!option->flag)
    return takeFile(args, eq == std::string_view::npos ? "" : body.substr(eq + 1),
                    eq != std::string_view::npos, shown, out, err);
  // A flag given a value, such as "--quiet=yes", is refused rather than ignored.
  if (eq != std::string_view::npos) return fail(err, "option '" + shown + "' takes no value");
  out->*option->flag = true;
  return true;
}

// Short options may come bundled: "-nq", "-qcFILE".
bool readShort(Arguments& args, std::string_view arg, CommandLine* out, std::string* err) {
  // A lone "-" is treated as an unknown option, not as the mode word.
  if (arg.size() == 1) return fail(err, "unknown option '-'");
  // Letters are applied from left to right, so flags set before an unknown letter stay set. The
  // file letter takes the rest of the argument: "-qcFILE" sets quiet and the file "FILE", while
  // "-qc" takes the next argument.
  for (size_t k = 1; k < arg.size(); ++k) {
    const std::string shown = "-" + std::string(1, arg[k]);
    const Option* option = byLetter(arg[k]);
    if (!option) return fail(err, "unknown option '" + shown + "'");
    if (!option->flag)
      return takeFile(args, arg.substr(k + 1), k + 1 < arg.size(), shown, out, err);
    out->*option->flag = true;
  }
  return true;
}

}  // namespace

bool parseCommandLine(int argc, const char* const* argv, CommandLine* out, std::string* err) {
  Arguments args{argc, argv};
  // sawWord limits the mode decision to the first word; later words are accepted and ignored.
  bool optionsEnded = false, sawWord = false;
  while (!args.done()) {
    const std::string_view arg = args.take();
    // After "--", even arguments that start with "-" are words, so "-- del" still selects delete
    // mode.
    if (optionsEnded || !arg.starts_with("-")) {
      if (!sawWord) out->deleteMode = arg == kDeleteWord;
      sawWord = true;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (!(arg.starts_with("--") ? readLong(args, arg, out, err)
                                       : readShort(args, arg, out, err))) {
      // *out may already hold what was parsed before the bad option.
      return false;
    }
  }
  return true;
}

std::string usageText(const std::string& defaultConfigFile) {
  // The directory macros are joined to the literals at compile time; only defaultConfigFile is
  // inserted at run time.
  return "Usage: blocksync [OPTION]... [del]\n"
         "Publish the Redis list \"block\" (database 6) as the IP blacklist of a DCDN\n"
         "domain, or, with \"del\", withdraw the blacklist and then delete the list.\n"
         "\n"
         "  -n, --dry-run       prepare and sign the request, check the list's entries,\n"
         "                      show both, send nothing\n"
         "  -q, --quiet         print nothing on success or for an empty list\n"
         "                      (failures and warnings still print)\n"
         "  -c, --config FILE   read settings from FILE\n"
         "                      (default: " +
         defaultConfigFile +
         ", if present)\n"
         "  -h, --help          show this help and exit\n"
         "  -V, --version       show the version and exit\n"
         "\n"
         "Settings come from BLOCKSYNC_* environment variables and the settings\n"
         "file; see blocksync(1). BLOCKSYNC_METRICS_FILE names a file that every\n"
         "run rewrites for node_exporter's textfile collector.\n"
         "Exit status: 0 done, 1 no answer from the service, 2 refused by the\n"
         "service (the reason on standard error), 3 list unreadable, 4 list empty,\n"
         "5 bad settings or command line. Stopped by SIGTERM, SIGINT or SIGHUP, it\n"
         "says what it was doing and dies of that signal.\n"
         "Guide: " BLOCKSYNC_DOC_DIR "; unit drop-ins and alert rules: " BLOCKSYNC_EXAMPLES_DIR;
}
