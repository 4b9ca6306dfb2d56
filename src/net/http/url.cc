/*
 * Parses absolute http and https URLs, and resolves a redirect's Location against the URL it came
 * from. parseUrl cuts the text by hand and leaves host and port to parseHostPort; the Url's target
 * is a view into that text. resolveReference splits both strings into Parts, takes each part from
 * the reference or the base as RFC 3986 chooses, removes dot segments and percent-encodes the
 * result.
 */
#include "net/http/url.h"

#include "base/address.h"
#include "base/failure.h"
#include "base/text.h"

namespace {

// A URI reference taken apart as RFC 3986, appendix B, does it; a part
// that is absent is not the same as one that is empty.
struct Parts {
  bool hasScheme = false, hasAuthority = false, hasQuery = false;
  std::string_view scheme, authority, path, query;
};

// The fragment goes first; a scheme counts only when it is not empty and comes before any '/' or
// '?', so "a/b:c" has none and "mailto:x" has "mailto".
Parts split(std::string_view text) {
  Parts p;
  text = text.substr(0, text.find('#'));
  if (size_t colon = text.find(':');
      colon != std::string_view::npos && colon > 0 && text.find_first_of("/?") > colon) {
    p.hasScheme = true;
    p.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    p.hasAuthority = true;
    p.authority = text.substr(0, text.find_first_of("/?"));
    text.remove_prefix(p.authority.size());
  }
  // A '?' with nothing after it still sets hasQuery, so "p?" keeps its empty query.
  p.path = text.substr(0, text.find('?'));
  text.remove_prefix(p.path.size());
  if (!text.empty()) {
    p.hasQuery = true;
    p.query = text.substr(1);
  }
  return p;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);  // "./" goes; "/./" becomes "/"
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops out's last segment with its slash: out "/a/b" and in "/../c" leave "/a", then "/c"
      // follows, giving "/a/c".
      out.erase(std::min(out.size(), out.rfind('/') == std::string::npos ? 0 : out.rfind('/')));
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Moves the first segment, with its leading slash, up to the next slash; a last segment has
      // none, and min turns npos into the rest.
      size_t next = in.find('/', in.starts_with('/') ? 1 : 0);
      out.append(in.substr(0, next));
      in.remove_prefix(std::min(next, in.size()));
    }
  }
  return out;
}

// Whether a byte may stand in a request's target as it is.
bool isUrlByte(unsigned char c) {
  // '%' passes, so escapes already in the text are not encoded again.
  return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
         c != '`' && c != '{' && c != '|' && c != '}';
}

std::string encodeBytes(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so bytes past ASCII index kHex correctly: 0xE9 becomes "%E9", a space "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (isUrlByte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string Url::hostField() const {
  // Brackets an IPv6 host, and adds the port only when it is not the scheme's default: host "h" on
  // https port 8443 gives "h:8443", on http port 80 just "h".
  std::string field = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (https ? 443 : 80)) field += ":" + std::to_string(port);
  return field;
}

std::string Url::where() const { return describe(HostPort{host, port}); }

bool parseUrl(std::string_view text, Url* out, std::string* err) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail(err, "is not an absolute URL");
  const std::string scheme = lowerCase(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return fail(err, "is not http or https");
  out->https = scheme == "https";
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  out->target = rest.substr(authority.size());
  out->target = out->target.substr(0, out->target.find('#'));
  // Everything up to the last '@' is user information, and is dropped.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  HostPort server;
  // The scheme's default port is what parseHostPort uses for an authority without one.
  if (!parseHostPort(authority, out->https ? 443 : 80, &server, err)) return false;
  out->host = server.host;
  out->port = server.port;
  return true;
}

std::string resolveReference(std::string_view base, std::string_view reference) {
  const Parts b = split(base), r = split(reference);
  std::string scheme = lowerCase(r.hasScheme ? r.scheme : b.scheme);
  std::string_view authority = b.authority, query = r.query;
  bool hasQuery = r.hasQuery;
  std::string path;
  if (r.hasScheme || r.hasAuthority) {
    authority = r.authority;
    path = removeDotSegments(r.path);
  } else if (r.path.empty()) {
    path = b.path;
    if (!r.hasQuery) {
      query = b.query;
      hasQuery = b.hasQuery;
    }
  } else if (r.path.starts_with('/')) {
    path = removeDotSegments(r.path);
  } else {
    // Merged with the base's path up to its last segment (RFC 3986, 5.2.3).
    std::string merged =
        b.hasAuthority && b.path.empty()
            ? "/" + std::string(r.path)
            : std::string(b.path.substr(0, b.path.rfind('/') + 1)) + std::string(r.path);
    path = removeDotSegments(merged);
  }
  std::string target = scheme + "://" + std::string(authority) + path;
  if (hasQuery) target.append("?").append(query);
  // The whole target, scheme and authority included, goes through encodeBytes.
  return encodeBytes(target);
}
