// Which proxy a request goes through, as http_proxy, https_proxy and
// no_proxy in the environment say.
#pragma once

#include <string>
#include <string_view>

#include "http/url.h"

// The proxy variables of the environment.
struct ProxyEnvironment {
  std::string http;     // http_proxy (only in lower case, as is usual)
  std::string https;    // https_proxy, else HTTPS_PROXY
  std::string noProxy;  // no_proxy, else NO_PROXY
};

// Returns this process's proxy variables.
ProxyEnvironment proxyEnvironment();

// The proxy for one request, when one is used.
struct Proxy {
  bool used = false;
  std::string host;
  int port = 0;
  std::string authorization;  // a Proxy-Authorization value, "" for none; a secret

  std::string where() const;
};

// Chooses the proxy for a request to url: https_proxy for https, http_proxy
// for http, none where no_proxy names the host. A proxy is written
// [http://][user:password@]host[:port] (port 1080 by default). Returns false
// with err set when the variable names no usable proxy (never showing it).
bool proxyFor(const Url& url, const ProxyEnvironment& env, Proxy* out, std::string* err);

// Whether no_proxy's list names url's host: "*", a host name (its
// subdomains too, with or without a leading dot), an IP address or a CIDR
// block, each optionally with ":port".
bool bypassesProxy(const Url& url, std::string_view noProxy);
