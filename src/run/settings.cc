#include "run/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
// Far beyond any real settings file, certificate bundle or secret; a
// larger one is a mistake, and is not read into memory.
constexpr size_t kMaxSettingsFile = 1 << 20;
constexpr size_t kMaxCaFile = 16 << 20;
constexpr size_t kMaxSecretFile = size_t{64} * 1024;
const char kByteOrderMark[] = "\xEF\xBB\xBF";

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

// What a setting's rule works with: every setting's text, where files are,
// the environment's proxies, and the settings being made.
struct Context {
  const Environment& given;
  const Places& places;
  const ProxyVariables& proxies;
  Settings& out;

  std::string text(std::string_view name) const {
    auto it = given.find(std::string(name));
    return it == given.end() ? "" : it->second;
  }
};

// A setting: its name (in the file and the environment alike), whether a
// run needs it (or the file setting that may stand in for it), whether it
// is secret (never shown, masked in every line), and its rule, which turns
// its text into Settings or says what is wrong. Rules run in table order;
// those that read files run after the cross-checks.
struct Setting {
  const char* name;
  bool required;
  bool secret;
  bool readsFile;
  bool (*rule)(const Setting&, const std::string& text, Context&, std::string* err);
  const char* standIn = nullptr;
};

// Sets *err to the setting's name and what is wrong with it; returns false.
bool wrong(const char* name, const std::string& problem, std::string* err) {
  return fail(err, std::string(name) + " " + problem);
}

// What a file setting says when its file cannot be read: a credential the
// unit was not given is the likely mistake there.
std::string unreadable(const std::string& path, const Places& places, const std::string& why) {
  if (!places.isCredential(path)) return "cannot be read: " + why;
  return "cannot be read: " + why + " (the credential " +
         printable(path.substr(places.credentials.size() + 1)) +
         ", which a unit gets with LoadCredential=)";
}

// The rules. Each kind of text has one; a field names where it goes.
using Field = std::string& (*)(Settings&);

// Fields of Settings, where the rules place what they read.
std::string& accessKeyId(Settings& s) { return s.accessKeyId; }
std::string& accessKeySecret(Settings& s) { return s.accessKeySecret; }
std::string& domainNames(Settings& s) { return s.domainNames; }
std::string& caPem(Settings& s) { return s.caPem; }
std::string& metricsFile(Settings& s) { return s.metricsFile; }
std::string& stateFile(Settings& s) { return s.stateFile; }
std::string& username(Settings& s) { return s.redis.username; }
std::string& password(Settings& s) { return s.redis.password; }
std::string& master(Settings& s) { return s.redis.master; }
std::string& sentinelUsername(Settings& s) { return s.redis.sentinelUsername; }
std::string& sentinelPassword(Settings& s) { return s.redis.sentinelPassword; }
std::string& redisCaPem(Settings& s) { return s.redis.caPem; }
std::string& redisCertPem(Settings& s) { return s.redis.certPem; }
std::string& redisKeyPem(Settings& s) { return s.redis.keyPem; }

template <Field field>
bool text(const Setting&, const std::string& given, Context& c, std::string*) {
  field(c.out) = given;
  return true;
}

// Whether set mode withdraws the blacklist once when it finds the list
// empty: it needs the state file to know a blacklist is in place.
bool withdrawWhenEmpty(const Setting& s, const std::string& given, Context& c, std::string* err) {
  if (given != "yes" && given != "no" && !given.empty())
    return wrong(s.name, "is neither yes nor no", err);
  c.out.withdrawWhenEmpty = given == "yes";
  return !c.out.withdrawWhenEmpty || !c.out.stateFile.empty() ||
         wrong(s.name, "needs BLOCKSYNC_STATE_FILE, where runs record what the service holds", err);
}

// A watcher's time in milliseconds, from 0 to an hour; unset, the default.
template <std::chrono::milliseconds Settings::*field>
bool milliseconds(const Setting& s, const std::string& given, Context& c, std::string* err) {
  if (given.empty()) return true;
  const auto n = decimal(given, static_cast<size_t>(kMaxWatchTime.count()));
  if (!n)
    return wrong(
        s.name,
        "is not a number of milliseconds from 0 to " + std::to_string(kMaxWatchTime.count()), err);
  c.out.*field = std::chrono::milliseconds(*n);
  return true;
}

// A secret's file: its one line, without its line end, in place of the
// setting named before it.
template <Field field>
bool secretFile(const Setting& s, const std::string& given, Context& c, std::string* err) {
  if (given.empty()) return true;
  std::string& value = field(c.out);
  if (!value.empty())
    return wrong(s.name, std::string("is set beside ") + s.standIn + ": keep one", err);
  const std::string path = c.places.resolve(given);
  std::string problem;
  if (!readRegularFile(path, kMaxSecretFile, &value, &problem))
    return wrong(s.name, unreadable(path, c.places, problem), err);
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  if (value.empty()) return wrong(s.name, "names an empty file", err);
  if (value.find('\n') != std::string::npos)
    return wrong(s.name, "names a file of more than one line", err);
  if (!c.places.isCredential(path))
    if (std::string loose = looseFileWarning(path, FileHolds::kSecret); !loose.empty())
      c.out.warnings.push_back(loose);
  return true;
}

bool holdsCertificate(const std::string& pem) { return !readCertificates(pem).empty(); }
bool holdsPrivateKey(const std::string& pem) { return readPrivateKey(pem) != nullptr; }

// A PEM file, read once: certificates, or (with key) a private key.
template <Field pem, bool key = false>
bool pemFile(const Setting& s, const std::string& given, Context& c, std::string* err) {
  if (given.empty()) return true;
  const std::string path = c.places.resolve(given);
  std::string problem;
  if (!readRegularFile(path, key ? kMaxSettingsFile : kMaxCaFile, &pem(c.out), &problem))
    return wrong(s.name, unreadable(path, c.places, problem), err);
  if (!(key ? holdsPrivateKey : holdsCertificate)(pem(c.out)))
    return wrong(
        s.name,
        key ? "holds no PEM private key (without a passphrase)" : "holds no PEM certificate", err);
  if (key && !c.places.isCredential(path))
    if (std::string loose = looseFileWarning(path, FileHolds::kSecret); !loose.empty())
      c.out.warnings.push_back(loose);
  return true;
}

// The API's CA file, which the dry run names as well as reads.
bool apiCaFile(const Setting& s, const std::string& given, Context& c, std::string* err) {
  c.out.caFile = c.places.resolve(given);
  return pemFile<caPem>(s, given, c, err);
}

bool endpoint(const Setting& s, const std::string& given, Context& c, std::string* err) {
  std::string problem;
  return parseEndpoint(given, &c.out.endpoint, &problem) || wrong(s.name, problem, err);
}

// A proxy: the setting, else the environment's variable for its scheme.
template <bool https>
bool proxy(const Setting& s, const std::string& given, Context& c, std::string* err) {
  Proxy& out = https ? c.out.proxies.https : c.out.proxies.http;
  if (!given.empty()) return parseProxy(s.name, given, &out, err);
  const std::string& variable = https ? c.proxies.https : c.proxies.http;
  return variable.empty() ||
         parseProxy(https ? c.proxies.httpsName : std::string("http_proxy"), variable, &out, err);
}

bool noProxy(const Setting& s, const std::string& given, Context& c, std::string* err) {
  c.out.proxies.noProxy = given.empty() ? c.proxies.noProxy : given;
  return checkNoProxy(given.empty() ? c.proxies.noProxyName : s.name, c.out.proxies.noProxy, err);
}

// Where the list is: one server, or the master the sentinels name.
bool redisHost(const Setting& s, const std::string& given, Context& c, std::string* err) {
  if (!c.text("BLOCKSYNC_REDIS_SENTINELS").empty() || !c.text("BLOCKSYNC_REDIS_MASTER").empty())
    return given.empty() || wrong(s.name, "must be empty when sentinels name the master", err);
  std::string problem;
  return parseRedisAddress(given.empty() ? kDefaultRedisHost : given, &c.out.redis.address,
                           &problem) ||
         wrong(s.name, problem, err);
}

bool sentinels(const Setting& s, const std::string& given, Context& c, std::string* err) {
  if (given.empty() && c.text("BLOCKSYNC_REDIS_MASTER").empty()) return true;
  if (given.empty()) return wrong(s.name, "is not set", err);
  if (c.text("BLOCKSYNC_REDIS_MASTER").empty())
    return wrong("BLOCKSYNC_REDIS_MASTER", "is not set", err);
  std::string problem;
  return parseSentinels(given, &c.out.redis.sentinels, &problem) || wrong(s.name, problem, err);
}

bool serverName(const Setting& s, const std::string& given, Context& c, std::string* err) {
  HostPort name;
  std::string problem;
  c.out.redis.serverName = given;
  if (given.empty() ||
      (parseHostPort(given, 1, &name, &problem) && given.find(':') == std::string::npos))
    return true;
  return wrong(s.name, "must be a host name or address alone", err);
}

// Every setting. The required ones come first, so that a run without any
// names the first it lacks.
const Setting kSettings[] = {
    {"BLOCKSYNC_ACCESS_KEY_ID", true, false, false, text<accessKeyId>},
    {"BLOCKSYNC_ACCESS_KEY_SECRET", true, true, false, text<accessKeySecret>,
     "BLOCKSYNC_ACCESS_KEY_SECRET_FILE"},
    {"BLOCKSYNC_DOMAIN_NAMES", true, false, false, text<domainNames>},
    {"BLOCKSYNC_ENDPOINT", true, false, false, endpoint},
    {"BLOCKSYNC_ACCESS_KEY_SECRET_FILE", false, false, true, secretFile<accessKeySecret>,
     "BLOCKSYNC_ACCESS_KEY_SECRET"},
    {"BLOCKSYNC_CA_FILE", false, false, true, apiCaFile},
    {"BLOCKSYNC_HTTP_PROXY", false, true, false, proxy<false>},
    {"BLOCKSYNC_HTTPS_PROXY", false, true, false, proxy<true>},
    {"BLOCKSYNC_NO_PROXY", false, false, false, noProxy},
    {"BLOCKSYNC_REDIS_HOST", false, false, false, redisHost},
    {"BLOCKSYNC_REDIS_SENTINELS", false, false, false, sentinels},
    {"BLOCKSYNC_REDIS_MASTER", false, false, false, text<master>},
    {"BLOCKSYNC_REDIS_USERNAME", false, false, false, text<username>},
    {"BLOCKSYNC_REDIS_PASSWORD", false, true, false, text<password>},
    {"BLOCKSYNC_REDIS_PASSWORD_FILE", false, false, true, secretFile<password>,
     "BLOCKSYNC_REDIS_PASSWORD"},
    {"BLOCKSYNC_REDIS_SENTINEL_USERNAME", false, false, false, text<sentinelUsername>},
    {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD", false, true, false, text<sentinelPassword>},
    {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD_FILE", false, false, true, secretFile<sentinelPassword>,
     "BLOCKSYNC_REDIS_SENTINEL_PASSWORD"},
    {"BLOCKSYNC_REDIS_SERVER_NAME", false, false, false, serverName},
    {"BLOCKSYNC_REDIS_CA_FILE", false, false, true, pemFile<redisCaPem>},
    {"BLOCKSYNC_REDIS_CERT_FILE", false, false, true, pemFile<redisCertPem>},
    {"BLOCKSYNC_REDIS_KEY_FILE", false, false, true, pemFile<redisKeyPem, true>},
    {"BLOCKSYNC_METRICS_FILE", false, false, false, text<metricsFile>},
    {"BLOCKSYNC_STATE_FILE", false, false, false, text<stateFile>},
    {"BLOCKSYNC_WITHDRAW_WHEN_EMPTY", false, false, false, withdrawWhenEmpty},
    {"BLOCKSYNC_WATCH_SETTLE_MS", false, false, false, milliseconds<&Settings::watchSettle>},
    {"BLOCKSYNC_WATCH_MIN_INTERVAL_MS", false, false, false,
     milliseconds<&Settings::watchMinInterval>},
};

const Setting* findSetting(std::string_view name) {
  for (const Setting& setting : kSettings)
    if (name == setting.name) return &setting;
  return nullptr;
}

// Settings that only mean something with another one: when the first is
// set, what the second says must hold. Checked before any file is read.
bool crossCheck(const Context& c, std::string* err) {
  auto set = [&](const char* name) { return !c.text(name).empty(); };
  const RedisSettings& r = c.out.redis;
  const bool sentinels = !r.sentinels.empty();
  const bool tls = (sentinels ? r.sentinels.front().kind : r.address.kind) == RedisAddress::kTls;
  struct Rule {
    const char* name;
    bool holds;
    const char* otherwise;
  };
  const char* notTls = "the connection to Redis is not TLS (use rediss://)";
  const Rule rules[] = {
      {"BLOCKSYNC_REDIS_USERNAME", !r.password.empty() || set("BLOCKSYNC_REDIS_PASSWORD_FILE"),
       "BLOCKSYNC_REDIS_PASSWORD is not"},
      {"BLOCKSYNC_REDIS_SENTINEL_USERNAME",
       !r.sentinelPassword.empty() || set("BLOCKSYNC_REDIS_SENTINEL_PASSWORD_FILE"),
       "BLOCKSYNC_REDIS_SENTINEL_PASSWORD is not"},
      {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD", sentinels, "BLOCKSYNC_REDIS_SENTINELS is not"},
      {"BLOCKSYNC_REDIS_CA_FILE", tls, notTls},
      {"BLOCKSYNC_REDIS_CERT_FILE", tls, notTls},
      {"BLOCKSYNC_REDIS_KEY_FILE", tls, notTls},
      {"BLOCKSYNC_REDIS_SERVER_NAME", tls, notTls},
      {"BLOCKSYNC_REDIS_CERT_FILE", set("BLOCKSYNC_REDIS_KEY_FILE"),
       "BLOCKSYNC_REDIS_KEY_FILE is not: a client certificate needs both"},
      {"BLOCKSYNC_REDIS_KEY_FILE", set("BLOCKSYNC_REDIS_CERT_FILE"),
       "BLOCKSYNC_REDIS_CERT_FILE is not: a client certificate needs both"},
  };
  for (const Rule& rule : rules)
    if (set(rule.name) && !rule.holds)
      return wrong(rule.name, std::string("is set, but ") + rule.otherwise, err);
  return true;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool looksLikeName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name[0] >= 'A' && name[0] <= 'Z' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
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
    if (!findSetting(name))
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

bool isSecretSetting(std::string_view name) {
  const Setting* setting = findSetting(name);
  return setting && setting->secret;
}

namespace {

// Reads the settings file the source names, if any, into *given, and says
// which it is in out->configShown. Returns the file's path as read ("" for
// none), or false with err set.
bool readSettingsFile(const SettingsSource& source, Settings* out, Environment* given,
                      std::string* path, std::string* err) {
  const Environment& env = source.env;
  // The file: the command line's, else BLOCKSYNC_CONFIG's, else the
  // installed one if there is one.
  *path = source.commandLineFile;
  std::string shown = source.commandLineFile;
  if (auto config = env.find(kConfig); path->empty() && config != env.end()) {
    if (config->second.empty()) return fail(err, std::string(kConfig) + " is empty");
    *path = shown = config->second;
    if (auto named = env.find(kConfigSource); named != env.end() && !named->second.empty())
      shown = named->second;
  }
  struct stat info;
  if (path->empty() && !source.defaultFile.empty() &&
      (stat(source.defaultFile.c_str(), &info) == 0 || errno != ENOENT))
    *path = shown = source.defaultFile;
  out->configShown = shown;
  if (path->empty()) return true;
  // A unit reads a copy, which stands in even when the file it is made
  // from is missing; the original's absence is what to report.
  if (shown != *path && stat(shown.c_str(), &info) != 0 && errno == ENOENT)
    return fail(err, "cannot read settings file " + shown + ": " + std::strerror(ENOENT));
  std::string text, problem;
  if (!readRegularFile(*path, kMaxSettingsFile, &text, &problem))
    return fail(err, "cannot read settings file " + shown + ": " + problem);
  if (!parseSettingsFile(text, shown, given, err)) return false;
  const bool secret = std::any_of(given->begin(), given->end(), [](const auto& entry) {
    return isSecretSetting(entry.first) && !entry.second.empty();
  });
  if (std::string loose =
          looseFileWarning(shown, secret ? FileHolds::kSecret : FileHolds::kNoSecret);
      !loose.empty())
    out->warnings.push_back(loose);
  return true;
}

bool load(const SettingsSource& source, Settings* out, std::string* err) {
  Environment given;
  std::string path;
  if (!readSettingsFile(source, out, &given, &path, err)) return false;
  // The environment wins over the file; a name no setting has is a
  // mistake there too, not something to pass over.
  for (const auto& [name, value] : source.env) {
    if (name != kConfig && name != kConfigSource && !findSetting(name))
      return fail(err, "unknown setting " + name + " in the environment");
    given[name] = value;
  }
  for (const Setting& s : kSettings) {
    auto it = given.find(s.name);
    const bool stoodIn =
        s.standIn && s.required && given.count(s.standIn) && !given[s.standIn].empty();
    if (s.required && !stoodIn && (it == given.end() || it->second.empty()))
      return fail(err, std::string(s.name) + (it == given.end() ? " is not set" : " is empty"));
  }
  // Files named relative to a credential or to the settings file.
  const std::string& shown = out->configShown;
  const Places places = {source.credentialsDirectory,
                         path.empty() || shown == "/dev/null" ? "" : shown};
  Context context{given, places, source.proxyVariables, *out};
  for (bool files : {false, true}) {
    if (files && !crossCheck(context, err)) return false;
    for (const Setting& s : kSettings)
      if (s.readsFile == files && !s.rule(s, context.text(s.name), context, err)) return false;
  }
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
