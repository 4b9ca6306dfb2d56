// Which proxy a request goes through: the settings' proxies, else what
// http_proxy, https_proxy and no_proxy in the environment say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http/url.h"

// One proxy, as a setting or a variable names it.
struct Proxy {
  bool used = false;
  std::string host;
  int port = 0;
  std::string authorization;         // a Proxy-Authorization value, "" for none; a secret
  std::string user;                  // for the dry run; "" for none
  std::string source;                // the setting or variable that names it
  std::vector<std::string> secrets;  // its password in every form a peer could repeat

  std::string where() const;
};

// The proxies of a run, checked once with the other settings.
struct Proxies {
  Proxy http, https;
  std::string noProxy;  // hosts that go past them
};

// The environment's proxy variables, and their names as set.
struct ProxyVariables {
  std::string http;     // http_proxy (only in lower case, as is usual)
  std::string https;    // https_proxy, else HTTPS_PROXY
  std::string noProxy;  // no_proxy, else NO_PROXY
  std::string httpsName = "https_proxy", noProxyName = "no_proxy";
};

// Returns this process's proxy variables.
ProxyVariables proxyVariables();

// Parses text, [http://][user:password@]host[:port] (port 1080 by default;
// user information percent-encoded), into *out. Returns false with err
// naming name, never showing the text.
bool parseProxy(const std::string& name, std::string_view text, Proxy* out, std::string* err);

// Checks a no_proxy list: every CIDR block an address with a prefix length
// in digits that fits its family. Returns false with err naming name and
// the entry.
bool checkNoProxy(const std::string& name, std::string_view text, std::string* err);

// Returns the proxy for a request to url: https's for https, http's for
// http, none (not used) where noProxy names the host.
Proxy proxyFor(const Url& url, const Proxies& proxies);

// Whether no_proxy's list names url's host: "*", a host name (its
// subdomains too, with or without a leading dot), an IP address or a CIDR
// block, each optionally with ":port".
bool bypassesProxy(const Url& url, std::string_view noProxy);
