// A host and port as settings give them.
#pragma once

#include <string>
#include <string_view>

// A host with its port; IPv6 addresses are kept without brackets.
struct HostPort {
  std::string host;
  int port = 0;
};

// Parses "host", "host:port" or "[v6]:port". Returns false with err saying
// what is wrong.
bool parseHostPort(std::string_view text, int defaultPort, HostPort* out, std::string* err);

// Returns "host:port", with an IPv6 address in brackets.
std::string describe(const HostPort& server);
