/*
 * Turns argv into a CommandLine and builds the help text. Arguments are read left to right: words
 * that are not options (every argument after "--" counts as one) decide only deleteMode, and only
 * the first of them does; long options may carry "=value"; short ones may be bundled, and a config
 * letter takes the rest of its argument or the next argument. The first bad argument stops parsing
 * with err set, and members set before it stay set.
 */
#include "cli.h"

#include <string_view>

namespace {

const char kDeleteWord[] = "del";

// The flag a long or short option name sets, or null for an unknown one.
bool* flagFor(std::string_view name, CommandLine* out) {
  // Both spellings lead to the same member, so "-n" and "--dry-run" are one flag. The config
  // option is not listed and yields null, which is why both option branches test takesFile first.
  if (name == "h" || name == "help") return &out->help;
  if (name == "V" || name == "version") return &out->version;
  if (name == "n" || name == "dry-run") return &out->dryRun;
  if (name == "q" || name == "quiet") return &out->quiet;
  return nullptr;
}

bool takesFile(std::string_view name) { return name == "c" || name == "config"; }

}  // namespace

bool parseCommandLine(int argc, const char* const* argv, CommandLine* out, std::string* err) {
  // sawWord lets only the first word decide deleteMode, so "blocksync del x" deletes and
  // "blocksync x del" does not.
  bool optionsEnded = false, sawWord = false;
  // The file for -c or --config: the value attached to this argument
  // (attached says whether there is one, if empty), or the next argument.
  auto configFile = [&](int& i, std::string_view rest, bool attached, const std::string& shown) {
    // Without an attached value the next argument is taken whatever it is, so "-c -n" names the
    // file "-n". "--config=" is attached and empty, so it fails without taking the next argument,
    // as does a "-c" that ends the line.
    if (!attached && i + 1 < argc) rest = argv[++i];
    if (rest.empty()) *err = "option '" + shown + "' needs a file name";
    out->configFile = rest;
    return !rest.empty();
  };
  // Options are named back without their values: a value could be a secret.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || !arg.starts_with("-")) {
      if (!sawWord) out->deleteMode = arg == kDeleteWord;
      sawWord = true;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      size_t eq = name.find('=');
      std::string shown = "--";
      // For "--config=/etc/x", shown is "--config", so an error never repeats the path.
      shown += name.substr(0, eq);
      if (takesFile(name.substr(0, eq))) {
        bool attached = eq != std::string_view::npos;
        if (!configFile(i, attached ? name.substr(eq + 1) : "", attached, shown)) return false;
      } else if (bool* flag = flagFor(name.substr(0, eq), out); !flag) {
        *err = "unknown option '" + shown + "'";
        return false;
      } else if (eq != std::string_view::npos) {
        *err = "option '" + shown + "' takes no value";
        return false;
      } else {
        *flag = true;
      }
    } else if (arg == "-") {
      *err = "unknown option '-'";
      return false;
    } else {
      // Short options may come bundled: "-nq", "-qcFILE".
      for (size_t k = 1; k < arg.size(); ++k) {
        // Tracing "-qcFILE": "q" sets quiet, then "c" takes "FILE" as its attached value and the
        // break ends the bundle; "-cq" names the file "q".
        std::string_view letter = arg.substr(k, 1);
        std::string shown = "-";
        shown += letter;
        if (takesFile(letter)) {
          if (!configFile(i, arg.substr(k + 1), k + 1 < arg.size(), shown)) return false;
          break;
        }
        bool* flag = flagFor(letter, out);
        if (!flag) {
          *err = "unknown option '" + shown + "'";
          return false;
        }
        *flag = true;
      }
    }
  }
  return true;
}

// BLOCKSYNC_DOC_DIR must be a string literal: it is joined to the literal before it at compile
// time, while defaultConfigFile is joined at run time.
std::string usageText(const std::string& defaultConfigFile) {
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
         "Guide, unit drop-ins and alert rules: " BLOCKSYNC_DOC_DIR;
}
