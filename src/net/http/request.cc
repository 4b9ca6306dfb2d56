#include "net/http/request.h"

#include "base/version.h"

bool HttpRequest::done() {
  while (next < pieces.size() && pieces[next].empty()) ++next;
  return next == pieces.size();
}

HttpRequest requestFor(const Url& url, const Proxy& proxy) {
  HttpRequest r;
  // A proxy that forwards plain HTTP takes the target in absolute form;
  // through a tunnel, the proxy's credentials stay with the proxy.
  const bool forwarded = proxy.used && !url.https;
  r.head = "GET ";
  if (forwarded) r.head += "http://" + url.hostField();
  r.tail = " HTTP/1.1\r\nHost: " + url.hostField() + "\r\n" + userAgent() + "Accept: */*\r\n";
  if (forwarded && !proxy.authorization.empty())
    r.tail += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  r.tail += "Connection: close\r\n\r\n";
  r.pieces = {r.head, url.target.starts_with('/') ? "" : "/", url.target, r.tail};
  return r;
}

std::string userAgent() { return std::string("User-Agent: blocksync/") + kVersion + "\r\n"; }
