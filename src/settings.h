// The run's settings: read from the environment and an optional file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "redis/target.h"

struct Settings {
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string domainNames;
  std::string endpoint;     // scheme and authority, e.g. "http://host:8080"
  std::string caFile;       // "" for the system's trust store
  std::string caPem;        // its certificates, read once
  std::string metricsFile;  // "" for none
  RedisSettings redis;      // checked, with its files read
  // The settings file as messages name it (the one the operator edits), ""
  // when none was read; set as soon as it is chosen, even when loading fails.
  std::string configShown;
  std::vector<std::string> warnings;  // things the run goes on with, said on standard error

  // The Redis settings that are parsed or read into redis, as given.
  std::string redisHost, redisSentinels, redisCaFile, redisCertFile, redisKeyFile;
};

// Setting names mapped to their values.
using Environment = std::map<std::string, std::string>;

// Returns the BLOCKSYNC_* variables of this process's environment.
Environment processEnvironment();

// Reads the NAME=VALUE lines of a settings file into *out. Returns false
// with err naming path and line (never a value).
bool parseSettingsFile(std::string_view text, const std::string& path, Environment* out,
                       std::string* err);

// Parses an endpoint setting into "http[s]://authority". Returns false with
// err saying what is wrong.
bool parseEndpoint(std::string_view text, std::string* base, std::string* err);

// Validates the settings into *out: the environment over a settings file,
// which is commandLineFile when not "", else the one BLOCKSYNC_CONFIG names,
// else defaultFile when that exists. Returns false with err saying which
// setting or file line is wrong, never a value.
bool loadSettings(const Environment& env, const std::string& commandLineFile,
                  const std::string& defaultFile, Settings* out, std::string* err);
