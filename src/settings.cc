#include "settings.h"

#include "file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

extern char** environ;

namespace {

const char kPrefix[] = "BLOCKSYNC_";
const char kDefaultRedisHost[] = "127.0.0.1";
constexpr int kDefaultRedisPort = 6379;
const char kConfig[] = "BLOCKSYNC_CONFIG";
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
  std::string Settings::*text;
};
const Known kKnown[] = {
    {"BLOCKSYNC_ACCESS_KEY_ID", true, &Settings::accessKeyId},
    {"BLOCKSYNC_ACCESS_KEY_SECRET", true, &Settings::accessKeySecret},
    {"BLOCKSYNC_DOMAIN_NAMES", true, &Settings::domainNames},
    {"BLOCKSYNC_ENDPOINT", true, &Settings::endpoint},
    {"BLOCKSYNC_REDIS_HOST", false, &Settings::redisHost},
    {"BLOCKSYNC_REDIS_PASSWORD", false, &Settings::redisPassword},
    {"BLOCKSYNC_CA_FILE", false, &Settings::caFile},
    {"BLOCKSYNC_METRICS_FILE", false, &Settings::metricsFile},
};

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

// Host names and IPv4 addresses; anything else could reshape a URL.
bool isHostChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool isV6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool parsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// Checks that pem holds at least one PEM certificate.
bool holdsCertificate(const std::string& pem) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  ERR_clear_error();
  return cert != nullptr;
}

// Sets *err to the setting's name and what is wrong with it; returns false.
bool wrong(const char* name, const std::string& problem, std::string* err) {
  *err = std::string(name) + " " + problem;
  return false;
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
    if (eq == std::string_view::npos) {
      *err = where + "expected NAME=VALUE";
      return false;
    }
    std::string_view name = trim(line.substr(0, eq));
    if (!isKnownFileName(name)) {
      *err = where + "unknown setting name";
      return false;
    }
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    (*out)[std::string(name)] = std::string(value);
  }
  return true;
}

bool parseHostPort(std::string_view text, int defaultPort, HostPort* out, std::string* err) {
  std::string_view host = text, port;
  auto fail = [&](const char* problem) {
    *err = problem;
    return false;
  };
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("has an unclosed '['");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("has text after ']'");
      port = rest.substr(1);
      if (port.empty()) return fail("has an empty port");
    }
    if (host.empty()) return fail("has an empty host");
    for (char c : host)
      if (!isV6Char(c)) return fail("has an invalid IPv6 address");
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return fail("has an empty port");
    }
    if (host.empty()) return fail("has an empty host");
    for (char c : host)
      if (!isHostChar(c)) return fail("has an invalid host name");
  }
  out->host = std::string(host);
  out->port = defaultPort;
  if (!port.empty() && !parsePort(port, &out->port))
    return fail("has a port that is not a number from 1 to 65535");
  return true;
}

bool parseEndpoint(std::string_view text, std::string* base, std::string* err) {
  std::string scheme = "http";
  size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    // Schemes are case-insensitive; the URL carries the lower-case form.
    scheme = std::string(text.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
      *err = "has a scheme other than http or https";
      return false;
    }
    text = text.substr(sep + 3);
  }
  // A bare trailing slash names the root path the request uses anyway.
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.find_first_of("/?#") != std::string_view::npos) {
    *err = "must be a host with an optional port, without a path or query";
    return false;
  }
  if (text.find('@') != std::string_view::npos) {
    *err = "must not carry user information";
    return false;
  }
  HostPort hp;
  if (!parseHostPort(text, 0, &hp, err)) return false;
  *base = scheme + "://" + std::string(text);
  return true;
}

bool loadSettings(const Environment& env, const std::string& commandLineFile,
                  const std::string& defaultFile, Settings* out, std::string* err) {
  // The file: the command line's, else BLOCKSYNC_CONFIG's, else the
  // installed one if there is one.
  std::string path = commandLineFile;
  if (auto config = env.find(kConfig); path.empty() && config != env.end()) {
    if (config->second.empty()) {
      *err = std::string(kConfig) + " is empty";
      return false;
    }
    path = config->second;
  }
  struct stat info;
  if (path.empty() && !defaultFile.empty() &&
      (stat(defaultFile.c_str(), &info) == 0 || errno != ENOENT))
    path = defaultFile;
  Environment merged;
  if (!path.empty()) {
    std::string text, problem;
    if (!readRegularFile(path, kMaxSettingsFile, &text, &problem)) {
      *err = "cannot read settings file " + path + ": " + problem;
      return false;
    }
    if (!parseSettingsFile(text, path, &merged, err)) return false;
  }
  // The environment wins over the file; a name no setting has is a
  // mistake there too, not something to pass over.
  for (const auto& [name, value] : env) {
    if (name != kConfig && !isKnownFileName(name)) {
      *err = "unknown setting " + name + " in the environment";
      return false;
    }
    merged[name] = value;
  }
  for (const Known& known : kKnown) {
    auto it = merged.find(known.name);
    if (known.required && (it == merged.end() || it->second.empty())) {
      *err = std::string(known.name) + (it == merged.end() ? " is not set" : " is empty");
      return false;
    }
    out->*known.text = it == merged.end() ? std::string() : it->second;
  }
  std::string problem;
  const std::string endpoint = out->endpoint;
  if (!parseEndpoint(endpoint, &out->endpoint, &problem))
    return wrong("BLOCKSYNC_ENDPOINT", problem, err);
  if (!parseHostPort(out->redisHost.empty() ? kDefaultRedisHost : out->redisHost,
                     kDefaultRedisPort, &out->redis, &problem))
    return wrong("BLOCKSYNC_REDIS_HOST", problem, err);
  if (!out->caFile.empty()) {
    if (!readRegularFile(out->caFile, kMaxCaFile, &out->caPem, &problem))
      return wrong("BLOCKSYNC_CA_FILE", "cannot be read: " + problem, err);
    if (!holdsCertificate(out->caPem)) return wrong("BLOCKSYNC_CA_FILE", "holds no PEM certificate", err);
  }
  return true;
}
