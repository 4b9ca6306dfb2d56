// The command line: options anywhere, and the mode word.
#pragma once

#include <string>

struct CommandLine {
  bool deleteMode = false;  // the first word is "del"
  bool help = false;
  bool version = false;
  bool dryRun = false;
  bool quiet = false;
  std::string configFile;  // from -c or --config; "" when not given
};

// Reads argv into *out. Arguments that start with "-" are options, up to a
// "--"; the first other argument is the mode word. Returns false with err
// naming the option at fault.
bool parseCommandLine(int argc, const char* const* argv, CommandLine* out, std::string* err);

// Returns the text --help prints, naming defaultConfigFile.
std::string usageText(const std::string& defaultConfigFile);
