// Absolute http and https URLs: their parts, and where a redirect's
// Location leads.
#pragma once

#include <string>
#include <string_view>

struct Url {
  bool https = false;
  std::string host;         // a name or an address; IPv6 without brackets
  int port = 0;             // the scheme's default when the URL names none
  std::string_view target;  // path and query, without the fragment: a view into the URL

  // Returns host[:port] as the Host field writes it: the port only where it
  // is not the scheme's default.
  std::string hostField() const;
  // Returns host:port, for messages.
  std::string where() const;
};

// Parses text, an absolute http or https URL (the scheme in any case), into
// *out, whose target views into text. User information is dropped: it is
// never sent. Returns false with err saying what is wrong.
bool parseUrl(std::string_view text, Url* out, std::string* err);

// Returns reference, a redirect's Location, resolved against base as RFC
// 3986 resolves a reference, without a fragment, and with the bytes a
// request cannot carry as they are (spaces, controls, bytes past ASCII)
// percent-encoded.
std::string resolveReference(std::string_view base, std::string_view reference);
