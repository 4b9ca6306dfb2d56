/*
 * Parses the host and optional port that settings give, and formats a HostPort back into text.
 * Text starting with '[' is read as a bracketed IPv6 address of hex digits, colons and dots; other
 * text splits at its first colon and allows letters, digits, dots, hyphens and underscores. Port
 * digits go through parsePort, and a missing port takes defaultPort. describe adds the brackets
 * back for any host holding a colon.
 */
#include "base/address.h"

#include "base/failure.h"

namespace {

// Host names and IPv4 addresses; anything else could reshape a URL.
bool isHostChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool isV6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// At most five digits keeps value well inside an int before the range check, so "65536" and "0"
// fail while "080" gives 80.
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

}  // namespace

bool parseHostPort(std::string_view text, int defaultPort, HostPort* out, std::string* err) {
  std::string_view host = text, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(err, "has an unclosed '['");
    // For "[]", close is 1, so host is empty and is refused below.
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(err, "has text after ']'");
      port = rest.substr(1);
      if (port.empty()) return fail(err, "has an empty port");
    }
    if (host.empty()) return fail(err, "has an empty host");
    for (char c : host)
      if (!isV6Char(c)) return fail(err, "has an invalid IPv6 address");
  } else {
    // Only the first colon splits, so "::1" gives an empty host and "a:1:2" gives the port "1:2",
    // which parsePort refuses.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return fail(err, "has an empty port");
    }
    if (host.empty()) return fail(err, "has an empty host");
    for (char c : host)
      if (!isHostChar(c)) return fail(err, "has an invalid host name");
  }
  out->host = std::string(host);
  // parsePort writes only on success, so a refused port leaves out holding the host and
  // defaultPort while false is returned.
  out->port = defaultPort;
  if (!port.empty() && !parsePort(port, &out->port))
    return fail(err, "has a port that is not a number from 1 to 65535");
  return true;
}

std::string describe(const HostPort& server) {
  // For example {"::1", 6379} gives "[::1]:6379", and {"a.test", 80} gives "a.test:80".
  bool v6 = server.host.find(':') != std::string::npos;
  return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}
