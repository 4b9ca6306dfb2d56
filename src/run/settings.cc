#include "run/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/failure.h"
#include "base/file.h"
#include "base/pem.h"
#include "base/text.h"

namespace {

const char kPrefix[] = "BLOCKSYNC_";
const char kDefaultRedisHost[] = "127.0.0.1";
const char kConfig[] = "BLOCKSYNC_CONFIG";
// Where BLOCKSYNC_CONFIG's file came from, for messages: the service reads a
// copy that systemd makes, and the operator edits the original.
const char kConfigSource[] = "BLOCKSYNC_CONFIG_SOURCE";
// Far beyond any real settings file or certificate bundle; a larger one is
// a mistake, and is not read into memory.
constexpr size_t kMaxSettingsFile = 1 << 20;
constexpr size_t kMaxCaFile = 16 << 20;
const char kByteOrderMark[] = "\xEF\xBB\xBF";
// Every setting a file may hold, whether a run needs it, and where its text
// goes (into Settings, or straight into its RedisSettings); some are checked
// and parsed further below.
struct Known {
  const char* name;
  bool required;
  std::string Settings::*text = nullptr;
  std::string RedisSettings::*redisText = nullptr;
  const char* orFile = nullptr;  // a setting that may stand in for a required one
};
const Known kKnown[] = {
    {"BLOCKSYNC_ACCESS_KEY_ID", true, &Settings::accessKeyId},
    {"BLOCKSYNC_ACCESS_KEY_SECRET", true, &Settings::accessKeySecret, nullptr,
     "BLOCKSYNC_ACCESS_KEY_SECRET_FILE"},
    {"BLOCKSYNC_ACCESS_KEY_SECRET_FILE", false, &Settings::accessKeySecretFile},
    {"BLOCKSYNC_DOMAIN_NAMES", true, &Settings::domainNames},
    {"BLOCKSYNC_ENDPOINT", true, &Settings::endpoint},
    {"BLOCKSYNC_REDIS_HOST", false, &Settings::redisHost},
    {"BLOCKSYNC_REDIS_USERNAME", false, nullptr, &RedisSettings::username},
    {"BLOCKSYNC_REDIS_PASSWORD", false, nullptr, &RedisSettings::password},
    {"BLOCKSYNC_REDIS_PASSWORD_FILE", false, &Settings::redisPasswordFile},
    {"BLOCKSYNC_REDIS_CA_FILE", false, &Settings::redisCaFile},
    {"BLOCKSYNC_REDIS_CERT_FILE", false, &Settings::redisCertFile},
    {"BLOCKSYNC_REDIS_KEY_FILE", false, &Settings::redisKeyFile},
    {"BLOCKSYNC_REDIS_SERVER_NAME", false, nullptr, &RedisSettings::serverName},
    {"BLOCKSYNC_REDIS_SENTINELS", false, &Settings::redisSentinels},
    {"BLOCKSYNC_REDIS_MASTER", false, nullptr, &RedisSettings::master},
    {"BLOCKSYNC_REDIS_SENTINEL_USERNAME", false, nullptr, &RedisSettings::sentinelUsername},
    {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD", false, nullptr, &RedisSettings::sentinelPassword},
    {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD_FILE", false, &Settings::sentinelPasswordFile},
    {"BLOCKSYNC_CA_FILE", false, &Settings::caFile},
    {"BLOCKSYNC_HTTP_PROXY", false, &Settings::httpProxy},
    {"BLOCKSYNC_HTTPS_PROXY", false, &Settings::httpsProxy},
    {"BLOCKSYNC_NO_PROXY", false, &Settings::noProxy},
    {"BLOCKSYNC_METRICS_FILE", false, &Settings::metricsFile},
};

// Secrets that may come from a file instead: the setting, its file's
// setting, and where the secret goes.
struct SecretFile {
  const char* name;
  const char* fileName;
  std::string Settings::*file;
  std::string* (*value)(Settings*);
};
const SecretFile kSecretFiles[] = {
    {"BLOCKSYNC_ACCESS_KEY_SECRET", "BLOCKSYNC_ACCESS_KEY_SECRET_FILE",
     &Settings::accessKeySecretFile, [](Settings* s) { return &s->accessKeySecret; }},
    {"BLOCKSYNC_REDIS_PASSWORD", "BLOCKSYNC_REDIS_PASSWORD_FILE", &Settings::redisPasswordFile,
     [](Settings* s) { return &s->redis.password; }},
    {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD", "BLOCKSYNC_REDIS_SENTINEL_PASSWORD_FILE",
     &Settings::sentinelPasswordFile, [](Settings* s) { return &s->redis.sentinelPassword; }},
};
// Far beyond any secret.
constexpr size_t kMaxSecretFile = size_t{64} * 1024;

// The settings that are secrets, where a file holds them (a proxy's
// password among them).
const char* const kSecrets[] = {"BLOCKSYNC_ACCESS_KEY_SECRET", "BLOCKSYNC_REDIS_PASSWORD",
                                "BLOCKSYNC_REDIS_SENTINEL_PASSWORD", "BLOCKSYNC_HTTP_PROXY",
                                "BLOCKSYNC_HTTPS_PROXY"};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool isKnownFileName(std::string_view name) {
  for (const Known& known : kKnown)
    if (name == known.name) return true;
  return false;
}

bool looksLikeName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name[0] >= 'A' && name[0] <= 'Z' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

bool holdsCertificate(const std::string& pem) { return !readCertificates(pem).empty(); }
bool holdsPrivateKey(const std::string& pem) { return readPrivateKey(pem) != nullptr; }

// Sets *err to the setting's name and what is wrong with it; returns false.
bool wrong(const char* name, const std::string& problem, std::string* err) {
  return fail(err, std::string(name) + " " + problem);
}

// Where a file setting given as a relative name is: a credential that
// systemd hands the unit, or else a file beside the settings file, so one
// settings file serves the units and a root shell alike.
struct Places {
  std::string credentials;   // $CREDENTIALS_DIRECTORY, "" when none
  std::string settingsFile;  // the settings file as the operator knows it, "" when none

  std::string resolve(const std::string& name) const {
    if (name.empty() || name.starts_with('/')) return name;
    if (!credentials.empty()) return credentials + "/" + name;
    size_t slash = settingsFile.rfind('/');
    return slash == std::string::npos ? name : settingsFile.substr(0, slash + 1) + name;
  }
  bool isCredential(const std::string& path) const {
    return !credentials.empty() && path.starts_with(credentials + "/");
  }
};

// Reads the PEM file that the setting name gives as path into *pem, and
// checks that it holds a what. Returns false with err naming the setting,
// never the contents.
bool readPem(const char* name, const std::string& path, const Places& places, size_t limit,
             bool (*holds)(const std::string&), const char* what, std::string* pem,
             std::string* err) {
  std::string problem;
  if (!readRegularFile(path, limit, pem, &problem)) {
    // A credential the unit was not given is the likely mistake there.
    if (places.isCredential(path))
      problem += " (the credential " + printable(path.substr(places.credentials.size() + 1)) +
                 ", which a unit gets with LoadCredential=)";
    return wrong(name, "cannot be read: " + problem, err);
  }
  if (!holds(*pem)) return wrong(name, std::string("holds no PEM ") + what, err);
  return true;
}

// Reads each secret that a file holds: the file's one line, without its
// line end. Returns false with err naming the setting, never the secret.
bool readSecretFiles(Settings* s, const Places& places, std::string* err) {
  for (const SecretFile& secret : kSecretFiles) {
    const std::string& path = s->*secret.file;
    std::string* value = secret.value(s);
    if (path.empty()) continue;
    if (!value->empty())
      return wrong(secret.fileName, std::string("is set beside ") + secret.name + ": keep one", err);
    std::string problem;
    if (!readRegularFile(path, kMaxSecretFile, value, &problem)) {
      if (places.isCredential(path))
        problem += " (the credential " + printable(path.substr(places.credentials.size() + 1)) +
                   ", which a unit gets with LoadCredential=)";
      return wrong(secret.fileName, "cannot be read: " + problem, err);
    }
    if (value->ends_with('\n')) value->pop_back();
    if (value->ends_with('\r')) value->pop_back();
    if (value->empty()) return wrong(secret.fileName, "names an empty file", err);
    if (value->find('\n') != std::string::npos)
      return wrong(secret.fileName, "names a file of more than one line", err);
    if (!places.isCredential(path))
      if (std::string loose = looseFileWarning(path, true); !loose.empty())
        s->warnings.push_back(loose);
  }
  return true;
}

// Chooses and checks the proxies: a setting wins over the environment's
// variable.
bool checkProxies(Settings* s, const ProxyVariables& variables, std::string* err) {
  auto choose = [&](const std::string& setting, const char* settingName,
                    const std::string& variable, const std::string& variableName, Proxy* out) {
    *out = Proxy{};
    if (!setting.empty()) return parseProxy(settingName, setting, out, err);
    return variable.empty() || parseProxy(variableName, variable, out, err);
  };
  Proxies& proxies = s->proxies;
  if (!choose(s->httpProxy, "BLOCKSYNC_HTTP_PROXY", variables.http, "http_proxy", &proxies.http) ||
      !choose(s->httpsProxy, "BLOCKSYNC_HTTPS_PROXY", variables.https, variables.httpsName,
              &proxies.https))
    return false;
  const bool own = !s->noProxy.empty();
  proxies.noProxy = own ? s->noProxy : variables.noProxy;
  return checkNoProxy(own ? "BLOCKSYNC_NO_PROXY" : variables.noProxyName, proxies.noProxy, err);
}

// Checks the Redis settings into s->redis and reads the TLS files.
bool checkRedis(Settings* s, const Places& places, std::string* err) {
  RedisSettings& r = s->redis;
  std::string problem;
  const bool sentinels = !s->redisSentinels.empty();
  if (sentinels || !r.master.empty()) {
    if (!s->redisHost.empty())
      return wrong("BLOCKSYNC_REDIS_HOST", "must be empty when sentinels name the master", err);
    if (!sentinels) return wrong("BLOCKSYNC_REDIS_SENTINELS", "is not set", err);
    if (r.master.empty()) return wrong("BLOCKSYNC_REDIS_MASTER", "is not set", err);
    if (!parseSentinels(s->redisSentinels, &r.sentinels, &problem))
      return wrong("BLOCKSYNC_REDIS_SENTINELS", problem, err);
  } else if (!parseRedisAddress(s->redisHost.empty() ? kDefaultRedisHost : s->redisHost, &r.address,
                                &problem)) {
    return wrong("BLOCKSYNC_REDIS_HOST", problem, err);
  }
  const bool tls = (sentinels ? r.sentinels.front().kind : r.address.kind) == RedisAddress::kTls;
  // Settings that only mean something with another one: when the first is
  // set, what the second says must hold.
  struct Rule {
    const char* name;
    bool set, holds;
    const char* otherwise;
  };
  const char* notTls = "the connection to Redis is not TLS (use rediss://)";
  const Rule rules[] = {
      {"BLOCKSYNC_REDIS_USERNAME", !r.username.empty(), !r.password.empty(),
       "BLOCKSYNC_REDIS_PASSWORD is not"},
      {"BLOCKSYNC_REDIS_SENTINEL_USERNAME", !r.sentinelUsername.empty(),
       !r.sentinelPassword.empty(), "BLOCKSYNC_REDIS_SENTINEL_PASSWORD is not"},
      {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD", !r.sentinelPassword.empty(), sentinels,
       "BLOCKSYNC_REDIS_SENTINELS is not"},
      {"BLOCKSYNC_REDIS_CA_FILE", !s->redisCaFile.empty(), tls, notTls},
      {"BLOCKSYNC_REDIS_CERT_FILE", !s->redisCertFile.empty(), tls, notTls},
      {"BLOCKSYNC_REDIS_KEY_FILE", !s->redisKeyFile.empty(), tls, notTls},
      {"BLOCKSYNC_REDIS_SERVER_NAME", !r.serverName.empty(), tls, notTls},
      {"BLOCKSYNC_REDIS_CERT_FILE", !s->redisCertFile.empty(), !s->redisKeyFile.empty(),
       "BLOCKSYNC_REDIS_KEY_FILE is not: a client certificate needs both"},
      {"BLOCKSYNC_REDIS_KEY_FILE", !s->redisKeyFile.empty(), !s->redisCertFile.empty(),
       "BLOCKSYNC_REDIS_CERT_FILE is not: a client certificate needs both"},
  };
  for (const Rule& rule : rules)
    if (rule.set && !rule.holds)
      return wrong(rule.name, std::string("is set, but ") + rule.otherwise, err);
  HostPort name;
  if (!r.serverName.empty() && (!parseHostPort(r.serverName, 1, &name, &problem) ||
                                r.serverName.find(':') != std::string::npos))
    return wrong("BLOCKSYNC_REDIS_SERVER_NAME", "must be a host name or address alone", err);
  return (s->redisCaFile.empty() ||
          readPem("BLOCKSYNC_REDIS_CA_FILE", s->redisCaFile, places, kMaxCaFile, holdsCertificate,
                  "certificate", &r.caPem, err)) &&
         (s->redisCertFile.empty() ||
          readPem("BLOCKSYNC_REDIS_CERT_FILE", s->redisCertFile, places, kMaxCaFile,
                  holdsCertificate, "certificate", &r.certPem, err)) &&
         (s->redisKeyFile.empty() ||
          readPem("BLOCKSYNC_REDIS_KEY_FILE", s->redisKeyFile, places, kMaxSettingsFile,
                  holdsPrivateKey, "private key (without a passphrase)", &r.keyPem, err));
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || entry.rfind(kPrefix, 0) != 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

bool parseSettingsFile(std::string_view text, const std::string& path, Environment* out,
                       std::string* err) {
  size_t lineNo = 0;
  // Editors on some systems start a UTF-8 file with a byte-order mark.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(3);
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    std::string where = path + ":" + std::to_string(lineNo) + ": ";
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(err, where + "expected NAME=VALUE");
    std::string_view name = trim(line.substr(0, eq));
    if (name == kConfig || name == kConfigSource)
      return fail(err, where + std::string(name) + " cannot be set in a settings file");
    // A name is shown only where it looks like one: a line that is a
    // misplaced secret with a "=" in it must not be printed.
    if (!isKnownFileName(name))
      return fail(err, where + (looksLikeName(name) ? "unknown setting " + std::string(name)
                                                    : std::string("unknown setting name")));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    (*out)[std::string(name)] = std::string(value);
  }
  return true;
}

bool parseEndpoint(std::string_view text, std::string* base, std::string* err) {
  std::string scheme = "http";
  size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    // Schemes are case-insensitive; the URL carries the lower-case form.
    scheme = lowerCase(text.substr(0, sep));
    if (scheme != "http" && scheme != "https")
      return fail(err, "has a scheme other than http or https");
    text = text.substr(sep + 3);
  }
  // A bare trailing slash names the root path the request uses anyway.
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.find_first_of("/?#") != std::string_view::npos)
    return fail(err, "must be a host with an optional port, without a path or query");
  if (text.find('@') != std::string_view::npos) return fail(err, "must not carry user information");
  HostPort hp;
  if (!parseHostPort(text, 0, &hp, err)) return false;
  *base = scheme + "://" + std::string(text);
  return true;
}

namespace {

bool load(const SettingsSource& source, Settings* out, std::string* err) {
  const Environment& env = source.env;
  // The file: the command line's, else BLOCKSYNC_CONFIG's, else the
  // installed one if there is one.
  std::string path = source.commandLineFile, shown = source.commandLineFile;
  if (auto config = env.find(kConfig); path.empty() && config != env.end()) {
    if (config->second.empty()) return fail(err, std::string(kConfig) + " is empty");
    path = shown = config->second;
    if (auto named = env.find(kConfigSource); named != env.end() && !named->second.empty())
      shown = named->second;
  }
  struct stat info;
  if (path.empty() && !source.defaultFile.empty() &&
      (stat(source.defaultFile.c_str(), &info) == 0 || errno != ENOENT))
    path = shown = source.defaultFile;
  out->configShown = shown;
  Environment merged;
  if (!path.empty()) {
    // A unit reads a copy, which stands in even when the file it is made
    // from is missing; the original's absence is what to report.
    if (shown != path && stat(shown.c_str(), &info) != 0 && errno == ENOENT)
      return fail(err, "cannot read settings file " + shown + ": " + std::strerror(ENOENT));
    std::string text, problem;
    if (!readRegularFile(path, kMaxSettingsFile, &text, &problem))
      return fail(err, "cannot read settings file " + shown + ": " + problem);
    if (!parseSettingsFile(text, shown, &merged, err)) return false;
    const bool secret = std::any_of(kSecrets, std::end(kSecrets), [&](const char* name) {
      auto it = merged.find(name);
      return it != merged.end() && !it->second.empty();
    });
    if (std::string loose = looseFileWarning(shown, secret); !loose.empty())
      out->warnings.push_back(loose);
  }
  // The environment wins over the file; a name no setting has is a
  // mistake there too, not something to pass over.
  for (const auto& [name, value] : env) {
    if (name != kConfig && name != kConfigSource && !isKnownFileName(name))
      return fail(err, "unknown setting " + name + " in the environment");
    merged[name] = value;
  }
  for (const Known& known : kKnown) {
    auto it = merged.find(known.name);
    auto standIn = known.orFile ? merged.find(known.orFile) : merged.end();
    const bool stoodIn = standIn != merged.end() && !standIn->second.empty();
    if (known.required && !stoodIn && (it == merged.end() || it->second.empty()))
      return fail(err,
                  std::string(known.name) + (it == merged.end() ? " is not set" : " is empty"));
    std::string& text = known.text ? out->*known.text : out->redis.*known.redisText;
    text = it == merged.end() ? std::string() : it->second;
  }
  // Files named relative to a credential or to the settings file.
  const Places places = {source.credentialsDirectory,
                         path.empty() || shown == "/dev/null" ? "" : shown};
  for (std::string* file :
       {&out->caFile, &out->redisCaFile, &out->redisCertFile, &out->redisKeyFile,
        &out->accessKeySecretFile, &out->redisPasswordFile, &out->sentinelPasswordFile})
    *file = places.resolve(*file);
  if (!readSecretFiles(out, places, err)) return false;
  std::string problem;
  const std::string endpoint = out->endpoint;
  if (!parseEndpoint(endpoint, &out->endpoint, &problem))
    return wrong("BLOCKSYNC_ENDPOINT", problem, err);
  if (!out->caFile.empty() && !readPem("BLOCKSYNC_CA_FILE", out->caFile, places, kMaxCaFile,
                                       holdsCertificate, "certificate", &out->caPem, err))
    return false;
  if (!checkProxies(out, source.proxyVariables, err) || !checkRedis(out, places, err))
    return false;
  if (!out->redisKeyFile.empty() && !places.isCredential(out->redisKeyFile))
    if (std::string loose = looseFileWarning(out->redisKeyFile, true); !loose.empty())
      out->warnings.push_back(loose);
  return true;
}

}  // namespace

std::vector<std::string> Settings::secrets() const {
  std::vector<std::string> all = {accessKeySecret, redis.password, redis.sentinelPassword};
  for (const Proxy* proxy : {&proxies.http, &proxies.https})
    all.insert(all.end(), proxy->secrets.begin(), proxy->secrets.end());
  return all;
}

bool loadSettings(const SettingsSource& source, Settings* out, std::string* err) {
  try {
    return load(source, out, err);
  } catch (const std::bad_alloc&) {
    return fail(err, "out of memory while reading the settings");
  }
}
