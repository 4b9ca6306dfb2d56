/*
 * Builds validated Settings from BLOCKSYNC_* environment variables laid over an optional
 * NAME=VALUE file. loadSettings picks the file (command line, then BLOCKSYNC_CONFIG, then the
 * default when it exists) and parses it. It overlays the environment and copies each kKnown entry
 * into its Settings member. Then it normalizes the endpoint, reads the CA bundle and calls
 * checkRedis, which chooses between one Redis address and sentinels, checks which optional
 * settings need others, and reads the TLS PEM files. Errors name a setting or a file line, never a
 * value.
 */
#include "settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.h"
#include "file.h"

extern char** environ;

namespace {

// processEnvironment keeps only variables that start with this. kConfig and kConfigSource share
// the prefix, which is why loadSettings exempts them from the unknown-name check.
const char kPrefix[] = "BLOCKSYNC_";
// Used when neither BLOCKSYNC_REDIS_HOST nor sentinel mode is set, so a bare install connects to a
// local Redis.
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
// goes; some are checked and parsed further below.
struct Known {
  const char* name;
  bool required;
  // The Settings member that loadSettings assigns through out->*text. An absent optional setting
  // becomes an empty string.
  std::string Settings::*text;
};
// Also the list of accepted names: a name missing here is rejected in the file and in the
// environment. Adding a setting takes a row here and a Settings member.
const Known kKnown[] = {
    {"BLOCKSYNC_ACCESS_KEY_ID", true, &Settings::accessKeyId},
    {"BLOCKSYNC_ACCESS_KEY_SECRET", true, &Settings::accessKeySecret},
    {"BLOCKSYNC_DOMAIN_NAMES", true, &Settings::domainNames},
    {"BLOCKSYNC_ENDPOINT", true, &Settings::endpoint},
    {"BLOCKSYNC_REDIS_HOST", false, &Settings::redisHost},
    {"BLOCKSYNC_REDIS_USERNAME", false, &Settings::redisUsername},
    {"BLOCKSYNC_REDIS_PASSWORD", false, &Settings::redisPassword},
    {"BLOCKSYNC_REDIS_CA_FILE", false, &Settings::redisCaFile},
    {"BLOCKSYNC_REDIS_CERT_FILE", false, &Settings::redisCertFile},
    {"BLOCKSYNC_REDIS_KEY_FILE", false, &Settings::redisKeyFile},
    {"BLOCKSYNC_REDIS_SERVER_NAME", false, &Settings::redisServerName},
    {"BLOCKSYNC_REDIS_SENTINELS", false, &Settings::redisSentinels},
    {"BLOCKSYNC_REDIS_MASTER", false, &Settings::redisMaster},
    {"BLOCKSYNC_REDIS_SENTINEL_USERNAME", false, &Settings::redisSentinelUsername},
    {"BLOCKSYNC_REDIS_SENTINEL_PASSWORD", false, &Settings::redisSentinelPassword},
    {"BLOCKSYNC_CA_FILE", false, &Settings::caFile},
    {"BLOCKSYNC_METRICS_FILE", false, &Settings::metricsFile},
};

// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse. Text made only of
// those becomes empty; for example " A=1\r" gives "A=1".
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

// Checks that pem holds at least one PEM certificate.
bool holdsCertificate(const std::string& pem) {
  // The int cast stays in range because callers pass text read through readPem, capped at 16 MiB.
  // A null BIO skips the parse, so the check fails.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  // A failed parse leaves entries on OpenSSL's error queue. Clearing it keeps them out of a later,
  // unrelated OpenSSL error report.
  ERR_clear_error();
  return cert != nullptr;
}

// Sets *err to the setting's name and what is wrong with it; returns false.
bool wrong(const char* name, const std::string& problem, std::string* err) {
  return fail(err, std::string(name) + " " + problem);
}

// Checks that pem holds a private key, never asking for a passphrase.
bool holdsPrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  // Returning -1 from the password callback makes an encrypted key fail to load instead of
  // prompting. Such a key is then reported as holding no private key.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr,
      EVP_PKEY_free);
  ERR_clear_error();
  return key != nullptr;
}

// Reads the PEM file that the setting name gives as path into *pem, and
// checks that it holds a what. Returns false with err naming the setting,
// never the contents.
bool readPem(const char* name, const std::string& path, size_t limit,
             bool (*holds)(const std::string&), const char* what, std::string* pem,
             std::string* err) {
  std::string problem;
  if (!readRegularFile(path, limit, pem, &problem))
    return wrong(name, "cannot be read: " + problem, err);
  if (!holds(*pem)) return wrong(name, std::string("holds no PEM ") + what, err);
  return true;
}

// A setting that only means something with another one.
bool needs(const char* name, const std::string& value, bool present, const char* condition,
           std::string* err) {
  // True when value is empty or present holds; only otherwise does it call wrong. For example, a
  // username without a password gives "BLOCKSYNC_REDIS_USERNAME is set, but
  // BLOCKSYNC_REDIS_PASSWORD is not".
  return value.empty() || present || wrong(name, std::string("is set, but ") + condition, err);
}

// Checks the Redis settings into s->redis and reads the TLS files.
bool checkRedis(Settings* s, std::string* err) {
  RedisSettings& r = s->redis;
  std::string problem;
  const bool sentinels = !s->redisSentinels.empty();
  // Setting either sentinels or master selects sentinel mode, which then requires both and forbids
  // BLOCKSYNC_REDIS_HOST. Otherwise one address is parsed, by default 127.0.0.1.
  if (sentinels || !s->redisMaster.empty()) {
    if (!s->redisHost.empty())
      return wrong("BLOCKSYNC_REDIS_HOST", "must be empty when sentinels name the master", err);
    if (!sentinels) return wrong("BLOCKSYNC_REDIS_SENTINELS", "is not set", err);
    if (s->redisMaster.empty()) return wrong("BLOCKSYNC_REDIS_MASTER", "is not set", err);
    if (!parseSentinels(s->redisSentinels, &r.sentinels, &problem))
      return wrong("BLOCKSYNC_REDIS_SENTINELS", problem, err);
  } else if (!parseRedisAddress(s->redisHost.empty() ? kDefaultRedisHost : s->redisHost, &r.address,
                                &problem)) {
    return wrong("BLOCKSYNC_REDIS_HOST", problem, err);
  }
  // In sentinel mode, TLS is judged from the first sentinel alone. front() relies on a successful
  // parseSentinels having produced at least one entry.
  const bool tls = (sentinels ? r.sentinels.front().kind : r.address.kind) == RedisAddress::kTls;
  const char* notTls = "the connection to Redis is not TLS (use rediss://)";
  // The pairings are checked in this order, and || stops at the first violated one, which is the
  // one reported. The last two require the client certificate and key to be given together or not
  // at all.
  if (!needs("BLOCKSYNC_REDIS_USERNAME", s->redisUsername, !s->redisPassword.empty(),
             "BLOCKSYNC_REDIS_PASSWORD is not", err) ||
      !needs("BLOCKSYNC_REDIS_SENTINEL_USERNAME", s->redisSentinelUsername,
             !s->redisSentinelPassword.empty(), "BLOCKSYNC_REDIS_SENTINEL_PASSWORD is not", err) ||
      !needs("BLOCKSYNC_REDIS_SENTINEL_PASSWORD", s->redisSentinelPassword, sentinels,
             "BLOCKSYNC_REDIS_SENTINELS is not", err) ||
      !needs("BLOCKSYNC_REDIS_CA_FILE", s->redisCaFile, tls, notTls, err) ||
      !needs("BLOCKSYNC_REDIS_CERT_FILE", s->redisCertFile, tls, notTls, err) ||
      !needs("BLOCKSYNC_REDIS_KEY_FILE", s->redisKeyFile, tls, notTls, err) ||
      !needs("BLOCKSYNC_REDIS_SERVER_NAME", s->redisServerName, tls, notTls, err) ||
      !needs("BLOCKSYNC_REDIS_CERT_FILE", s->redisCertFile, !s->redisKeyFile.empty(),
             "BLOCKSYNC_REDIS_KEY_FILE is not: a client certificate needs both", err) ||
      !needs("BLOCKSYNC_REDIS_KEY_FILE", s->redisKeyFile, !s->redisCertFile.empty(),
             "BLOCKSYNC_REDIS_CERT_FILE is not: a client certificate needs both", err))
    return false;
  HostPort name;
  // parseHostPort accepts host[:port], so the separate search for ':' rejects any port; only a
  // bare host name or address passes.
  if (!s->redisServerName.empty() && (!parseHostPort(s->redisServerName, 1, &name, &problem) ||
                                      s->redisServerName.find(':') != std::string::npos))
    return wrong("BLOCKSYNC_REDIS_SERVER_NAME", "must be a host name or address alone", err);
  r.username = s->redisUsername;
  r.password = s->redisPassword;
  r.sentinelUsername = s->redisSentinelUsername;
  r.sentinelPassword = s->redisSentinelPassword;
  r.master = s->redisMaster;
  r.serverName = s->redisServerName;
  // The files are read last, in the order CA, certificate, key, and && stops at the first failure,
  // whose message is already in err. The key is capped at kMaxSettingsFile (1 MiB) and the
  // certificates at kMaxCaFile (16 MiB).
  return (s->redisCaFile.empty() || readPem("BLOCKSYNC_REDIS_CA_FILE", s->redisCaFile, kMaxCaFile,
                                            holdsCertificate, "certificate", &r.caPem, err)) &&
         (s->redisCertFile.empty() ||
          readPem("BLOCKSYNC_REDIS_CERT_FILE", s->redisCertFile, kMaxCaFile, holdsCertificate,
                  "certificate", &r.certPem, err)) &&
         (s->redisKeyFile.empty() ||
          readPem("BLOCKSYNC_REDIS_KEY_FILE", s->redisKeyFile, kMaxSettingsFile, holdsPrivateKey,
                  "private key (without a passphrase)", &r.keyPem, err));
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Entries without '=' and names without the BLOCKSYNC_ prefix are dropped. Splitting at the
    // first '=' keeps later ones in the value, so BLOCKSYNC_X=a=b gives "a=b".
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
    // Blank lines and comment lines are skipped after lineNo was already counted, so reported line
    // numbers match the file.
    if (line.empty() || line[0] == '#') continue;
    std::string where = path + ":" + std::to_string(lineNo) + ": ";
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(err, where + "expected NAME=VALUE");
    std::string_view name = trim(line.substr(0, eq));
    if (!isKnownFileName(name)) return fail(err, where + "unknown setting name");
    std::string_view value = trim(line.substr(eq + 1));
    // One matching pair of outer quotes is removed, so 'a b' gives a b. Mismatched quotes stay, no
    // escapes are interpreted, and a later line for the same name replaces an earlier one.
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
    scheme = std::string(text.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

bool loadSettings(const Environment& env, const std::string& commandLineFile,
                  const std::string& defaultFile, Settings* out, std::string* err) {
  // The file: the command line's, else BLOCKSYNC_CONFIG's, else the
  // installed one if there is one.
  std::string path = commandLineFile, shown = commandLineFile;
  // BLOCKSYNC_CONFIG counts only when the command line gave no file. Set but empty is an error,
  // not a fall-through to the default file.
  if (auto config = env.find(kConfig); path.empty() && config != env.end()) {
    if (config->second.empty()) return fail(err, std::string(kConfig) + " is empty");
    path = shown = config->second;
    if (auto source = env.find(kConfigSource); source != env.end() && !source->second.empty())
      shown = source->second;
  }
  struct stat info;
  // The default file is chosen when it exists, or when stat fails for a reason other than ENOENT
  // (such as permission denied). That way the problem surfaces as an unreadable file instead of a
  // silent run without it.
  if (path.empty() && !defaultFile.empty() &&
      (stat(defaultFile.c_str(), &info) == 0 || errno != ENOENT))
    path = shown = defaultFile;
  Environment merged;
  if (!path.empty()) {
    std::string text, problem;
    if (!readRegularFile(path, kMaxSettingsFile, &text, &problem))
      return fail(err, "cannot read settings file " + shown + ": " + problem);
    if (!parseSettingsFile(text, shown, &merged, err)) return false;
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
    if (known.required && (it == merged.end() || it->second.empty()))
      return fail(err,
                  std::string(known.name) + (it == merged.end() ? " is not set" : " is empty"));
    out->*known.text = it == merged.end() ? std::string() : it->second;
  }
  std::string problem;
  // Copied because parseEndpoint writes its result into out->endpoint, the same member its input
  // would otherwise view.
  const std::string endpoint = out->endpoint;
  if (!parseEndpoint(endpoint, &out->endpoint, &problem))
    return wrong("BLOCKSYNC_ENDPOINT", problem, err);
  if (!out->caFile.empty() && !readPem("BLOCKSYNC_CA_FILE", out->caFile, kMaxCaFile,
                                       holdsCertificate, "certificate", &out->caPem, err))
    return false;
  return checkRedis(out, err);
}
