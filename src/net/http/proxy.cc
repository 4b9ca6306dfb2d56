/*
 * Turns proxy settings into the proxy chosen for each request. parseProxy reads one proxy string
 * into a Proxy, with its Basic credentials and every form of the password to hide. checkNoProxy
 * checks a no_proxy list's CIDR entries up front. bypassesProxy and proxyFor then match a URL's
 * host against that list, walking it entry by entry through anyEntry and matching by name suffix,
 * address or CIDR block, with an optional port.
 */
#include "net/http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/address.h"
#include "base/failure.h"
#include "base/text.h"

namespace {

// An unset variable and one set to nothing both come back as "", so callers treat them alike.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Strips only spaces and tabs from both ends; any other whitespace stays in the entry.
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
    // An escape needs two hex digits after the %, so "%3A" becomes ':' while "%3" at the end or
    // "%zz" fails.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    *out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

// An address in binary, with its family; false for a name.
struct IpAddress {
  // AF_INET or AF_INET6 once parsed, 0 before.
  int family = 0;
  // Network order; IPv4 fills only the first four bytes and the rest stay zero.
  unsigned char bytes[16] = {};
};

bool parseIpAddress(std::string_view text, IpAddress* out) {
  // Brackets around an IPv6 host are stripped before inet_pton sees the text.
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  std::string copy(text);
  // IPv4 is tried first; a host name fits neither family and yields false.
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, copy.c_str(), out->bytes) == 1) {
      out->family = family;
      return true;
    }
  }
  return false;
}

// Reads "address/bits" into *block and *bits, the bits in digits that fit
// the address's family; false for anything else.
bool parseBlock(std::string_view entry, IpAddress* block, int* bits) {
  size_t slash = entry.find('/');
  std::string_view digits = entry.substr(slash + 1);
  if (slash == std::string_view::npos || digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !parseIpAddress(entry.substr(0, slash), block))
    return false;
  *bits = std::stoi(std::string(digits));
  return *bits <= (block->family == AF_INET ? 32 : 128);
}

// Whether host (an address) lies in entry (an address, or a CIDR block).
bool matchesAddress(const IpAddress& host, std::string_view entry) {
  IpAddress block;
  // A bare address compares every bit, so it must equal host exactly.
  int bits = host.family == AF_INET ? 32 : 128;
  if (entry.find('/') != std::string_view::npos ? !parseBlock(entry, &block, &bits)
                                                : !parseIpAddress(entry, &block))
    return false;
  if (block.family != host.family) return false;
  for (int bit = 0; bit < bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((host.bytes[bit / 8] & mask) != (block.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// Splits a no_proxy entry into its name and port ("" for none); an IPv6
// address alone holds colons of its own.
std::pair<std::string_view, std::string_view> namePort(std::string_view entry) {
  // "host:80" splits into host and "80", and "[::1]:443" into "[::1]" and "443". "::1" has more
  // than one colon and "[::1]" has no colon after its bracket, so both stay whole.
  size_t colon = entry.rfind(':');
  bool bracketed = entry.starts_with('[');
  if (colon != std::string_view::npos &&
      (bracketed ? entry[colon - 1] == ']' : entry.find(':') == colon))
    return {entry.substr(0, colon), entry.substr(colon + 1)};
  return {entry, ""};
}

// Calls each with every non-empty entry of a no_proxy list, trimmed, until
// it returns true; returns whether one did.
template <typename Each>
bool anyEntry(std::string_view list, Each each) {
  // An empty entry, as between ",,", is skipped, and the first entry each accepts ends the walk.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = trimmed(list.substr(0, comma));
    // With no comma left the whole rest is consumed, which ends the loop.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (!entry.empty() && each(entry)) return true;
  }
  return false;
}

}  // namespace

// Only the lower-case http_proxy is read. For https and no_proxy the upper-case name is read only
// when the lower-case one is unset or empty, and the name used is then recorded for messages.
ProxyVariables proxyVariables() {
  ProxyVariables v;
  v.http = variable("http_proxy");
  v.https = variable("https_proxy");
  if (v.https.empty()) {
    v.https = variable("HTTPS_PROXY");
    if (!v.https.empty()) v.httpsName = "HTTPS_PROXY";
  }
  v.noProxy = variable("no_proxy");
  if (v.noProxy.empty()) {
    v.noProxy = variable("NO_PROXY");
    if (!v.noProxy.empty()) v.noProxyName = "NO_PROXY";
  }
  return v;
}

std::string Proxy::where() const { return describe(HostPort{host, port}); }

bool bypassesProxy(const Url& url, std::string_view noProxy) {
  // The host is lowered and parsed as an address once, before the walk, so every entry is compared
  // against the same form.
  const std::string host = lowerCase(url.host);
  IpAddress hostAddress;
  const bool isAddress = parseIpAddress(host, &hostAddress);
  return anyEntry(noProxy, [&](std::string_view entry) {
    if (entry == "*") return true;
    // A port, where one is given, must match too.
    auto [name, port] = namePort(entry);
    // An entry "example.com:8080" applies only to port 8080; for port 443 it is skipped and the
    // walk goes on.
    if (!port.empty() && std::to_string(url.port) != port) return false;
    if (isAddress) return matchesAddress(hostAddress, name);
    // A leading dot is dropped, so ".example.com" and "example.com" both match example.com and
    // a.example.com, while the dot in the suffix keeps badexample.com out.
    const std::string domain = lowerCase(name.starts_with('.') ? name.substr(1) : name);
    return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  });
}

bool checkNoProxy(const std::string& name, std::string_view text, std::string* err) {
  size_t position = 0;
  const bool bad = anyEntry(text, [&](std::string_view entry) {
    // Counts non-empty entries from 1 and stops at the first bad one, so the message names that
    // entry.
    ++position;
    std::string_view address = namePort(entry).first;
    IpAddress block;
    int bits = 0;
    // Only entries holding a slash are checked; names and plain addresses pass.
    return address.find('/') != std::string_view::npos && !parseBlock(address, &block, &bits);
  });
  return !bad || fail(err, name + " entry " + std::to_string(position) +
                               " is not an address with a prefix length that fits it (0 to 32 "
                               "for IPv4, 0 to 128 for IPv6)");
}

bool parseProxy(const std::string& name, std::string_view text, Proxy* out, std::string* err) {
  *out = Proxy{};
  // The Proxy is reset just above, so a failure leaves used false and no earlier credentials.
  out->source = name;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    // The scheme is compared case-insensitively; with no scheme the text is read as host[:port].
    if (lowerCase(text.substr(0, sep)) != "http")
      return fail(err,
                  name + " names a proxy that is not http://, which is the only kind supported");
    text.remove_prefix(sep + 3);
  }
  if (text.ends_with('/')) text.remove_suffix(1);
  // The last @ splits, so an unencoded @ earlier on stays in the user information.
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    // The user and password are split before either is decoded: a user
    // may hold an encoded colon.
    const std::string_view given = text.substr(0, at);
    const size_t colon = given.find(':');
    std::string password;
    if (!decode(given.substr(0, colon), &out->user) ||
        (colon != std::string_view::npos && !decode(given.substr(colon + 1), &password)))
      return fail(err, name + " has user information that is not percent-encoded well");
    const std::string credentials =
        colon == std::string_view::npos ? out->user : out->user + ":" + password;
    out->authorization = "Basic " + base64(credentials);
    // A proxy may repeat the password in any of these forms.
    if (colon != std::string_view::npos)
      out->secrets = {std::string(given.substr(colon + 1)), password, credentials,
                      out->authorization.substr(6)};
    text.remove_prefix(at + 1);
  }
  HostPort server;
  std::string problem;
  // A path, query or fragment after host[:port] is refused; the port defaults to 1080.
  if (text.find_first_of("/?#") != std::string_view::npos ||
      !parseHostPort(text, 1080, &server, &problem))
    return fail(err, name + " names no usable proxy (host[:port], with http:// in front or not)");
  out->used = true;
  out->host = server.host;
  out->port = server.port;
  return true;
}

Proxy proxyFor(const Url& url, const Proxies& proxies) {
  // The URL's scheme picks the proxy; an unused one or a no_proxy match gives a default Proxy
  // whose used is false.
  const Proxy& proxy = url.https ? proxies.https : proxies.http;
  if (!proxy.used || bypassesProxy(url, proxies.noProxy)) return Proxy{};
  return proxy;
}
