// The run's settings: read from the environment and an optional file.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "net/http/fetch.h"
#include "net/redis/target.h"

// The longest a watcher's time may be set to.
constexpr std::chrono::milliseconds kMaxWatchTime{3'600'000};

struct Settings {
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string domainNames;
  std::string endpoint;     // scheme and authority, e.g. "http://host:8080"
  std::string caFile;       // where it was read; "" for the system's trust store
  std::string caPem;        // its certificates, read once
  std::string metricsFile;  // "" for none
  // What the service holds for these settings, recorded by each accepted
  // run ("" for nowhere); and whether set mode, finding the list empty,
  // withdraws a blacklist still in place.
  std::string stateFile;
  bool withdrawWhenEmpty = false;
  // blocksync-watch: how long after a change a run starts, and the least
  // time from one run's start to the next, each at most kMaxWatchTime.
  std::chrono::milliseconds watchSettle{200};
  std::chrono::milliseconds watchMinInterval{1'000};
  RedisSettings redis;  // checked, with its files read
  Proxies proxies;      // checked, from the settings or the environment
  // The settings file as messages name it (the one the operator edits), ""
  // when none was read; set as soon as it is chosen, even when loading fails.
  std::string configShown;
  std::vector<std::string> warnings;  // things the run goes on with, said on standard error

  // Every secret of these settings, for output to mask.
  std::vector<std::string> secrets() const;
};

// Setting names mapped to their values.
using Environment = std::map<std::string, std::string>;

// Returns the BLOCKSYNC_* variables of this process's environment.
Environment processEnvironment();

// Reads the NAME=VALUE lines of a settings file into *out. Returns false
// with err naming path and line (never a value).
bool parseSettingsFile(std::string_view text, const std::string& path, Environment* out,
                       std::string* err);

// Whether name is a setting whose value is a secret, never shown.
bool isSecretSetting(std::string_view name);

// Parses an endpoint setting into "http[s]://authority". Returns false with
// err saying what is wrong.
bool parseEndpoint(std::string_view text, std::string* base, std::string* err);

// Where a run's settings come from.
struct SettingsSource {
  Environment env{};                   // the BLOCKSYNC_* variables
  std::string commandLineFile{};       // -c's file, "" when not given
  std::string defaultFile{};           // the installed settings file
  std::string credentialsDirectory{};  // systemd's $CREDENTIALS_DIRECTORY, "" when none
  ProxyVariables proxyVariables{};     // http_proxy and the others
};

// Validates the settings into *out: the environment over a settings file,
// which is the command line's when given, else the one BLOCKSYNC_CONFIG
// names, else the default file when that exists. A file setting given as a
// relative name is a credential in the credentials directory when there is
// one, else a file beside the settings file. Returns false with err saying
// which setting or file line is wrong, never a value; things the run may
// go on with are added to out->warnings. A setting's proxy wins over the
// environment's variable.
bool loadSettings(const SettingsSource& source, Settings* out, std::string* err);
