/*
 * Decides whether a request goes through an HTTP proxy, and which one, from the http_proxy,
 * https_proxy and no_proxy values of the environment. proxyEnvironment reads the variables once;
 * proxyFor then picks the variable for the URL's scheme and asks bypassesProxy whether no_proxy
 * names the host. If it does not, proxyFor takes the proxy text apart into scheme, user
 * information (turned into a Basic Proxy-Authorization value), host and port. The helpers in the
 * anonymous namespace handle the no_proxy entries: trimming, percent-decoding and comparing binary
 * addresses and CIDR blocks.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "address.h"
#include "failure.h"
#include "text.h"

namespace {

// The lower-case name wins unless it is unset or empty; a null upper means only the lower-case
// name is read. Returns "" when neither has a value.
const char* variable(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((!value || !*value) && upper) value = std::getenv(upper);
  return value ? value : "";
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Percent-decodes user information; false for a broken escape.
bool decode(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // An escape needs two hex digits after the '%', so "%4" or a '%' at the end fails the whole
    // decoding.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    *out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

// An address in binary, with its family; false for a name.
struct Address {
  int family = 0;
  unsigned char bytes[16] = {};
};

// IPv6 brackets are dropped first, so "[::1]" and "::1" read alike; inet_pton needs a
// NUL-terminated string, hence the copy.
bool readAddress(std::string_view text, Address* out) {
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), out->bytes) == 1) {
    out->family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, copy.c_str(), out->bytes) == 1) {
    out->family = AF_INET6;
    return true;
  }
  return false;
}

// Whether host (an address) lies in entry (an address, or a CIDR block).
bool matchesAddress(const Address& host, std::string_view entry) {
  // Without a slash, bits stays -1 and is widened below to the whole address, so the match is
  // exact.
  int bits = -1;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
    entry = entry.substr(0, slash);
  }
  Address block;
  if (!readAddress(entry, &block) || block.family != host.family) return false;
  const int size = host.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > size) bits = size;
  for (int bit = 0; bit < bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((host.bytes[bit / 8] & mask) != (block.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment proxyEnvironment() {
  return {variable("http_proxy", nullptr), variable("https_proxy", "HTTPS_PROXY"),
          variable("no_proxy", "NO_PROXY")};
}

std::string Proxy::where() const { return describe(HostPort{host, port}); }

bool bypassesProxy(const Url& url, std::string_view noProxy) {
  const std::string host = lowerCase(url.host);
  Address hostAddress;
  // An address host is only matched against address and CIDR entries; a name host is only matched
  // by suffix.
  const bool isAddress = readAddress(host, &hostAddress);
  while (!noProxy.empty()) {
    const size_t comma = noProxy.find(',');
    std::string_view entry = trimmed(noProxy.substr(0, comma));
    noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
    if (entry == "*") return true;
    if (entry.empty()) continue;
    // A port, where one is given, must match too; an IPv6 address alone
    // holds colons of its own.
    std::string_view name = entry;
    // A port is split off only when the colon follows ']' or is the entry's only colon.
    // "example.com:443" splits, while "::1" keeps its colons and has no port.
    size_t colon = entry.rfind(':');
    bool bracketed = entry.starts_with('[');
    if (colon != std::string_view::npos &&
        (bracketed ? entry[colon - 1] == ']' : entry.find(':') == colon)) {
      // The entry's port must match the URL's port exactly, as text.
      if (std::to_string(url.port) != entry.substr(colon + 1)) continue;
      name = entry.substr(0, colon);
    }
    if (isAddress) {
      if (matchesAddress(hostAddress, name)) return true;
      continue;
    }
    // A leading dot is dropped, and the host must equal the domain or end with "." plus the
    // domain. "api.example.com" matches "example.com", but "badexample.com" does not.
    const std::string domain = lowerCase(name.starts_with('.') ? name.substr(1) : name);
    if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain)))
      return true;
  }
  return false;
}

bool proxyFor(const Url& url, const ProxyEnvironment& env, Proxy* out, std::string* err) {
  const char* name = url.https ? "https_proxy" : "http_proxy";
  std::string_view text = url.https ? env.https : env.http;
  *out = Proxy{};
  // An empty variable or a bypassed host leaves *out unused and is not an error.
  if (text.empty() || bypassesProxy(url, env.noProxy)) return true;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    if (lowerCase(text.substr(0, sep)) != "http")
      return fail(err, std::string(name) +
                           " names a proxy that is not http://, which is the only kind supported");
    text.remove_prefix(sep + 3);
  }
  if (text.ends_with('/')) text.remove_suffix(1);
  // The last '@' splits off the user information, so an '@' written raw in it stays with the
  // credentials.
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    std::string credentials;
    if (!decode(text.substr(0, at), &credentials))
      return fail(err,
                  std::string(name) + " has user information that is not percent-encoded well");
    out->authorization = "Basic " + base64(credentials);
    text.remove_prefix(at + 1);
  }
  HostPort server;
  std::string problem;
  // Anything after the authority (a path, query or fragment) is refused; a missing port becomes
  // 1080.
  if (text.find_first_of("/?#") != std::string_view::npos ||
      !parseHostPort(text, 1080, &server, &problem))
    return fail(err, std::string(name) +
                         " names no usable proxy (host[:port], with http:// in front or not)");
  out->used = true;
  out->host = server.host;
  out->port = server.port;
  return true;
}
