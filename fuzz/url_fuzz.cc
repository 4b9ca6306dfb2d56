// URLs, redirect targets and no_proxy lists from arbitrary bytes: nothing
// crashes, a resolved target never carries a byte a request cannot, and a
// parsed URL's port is a port.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "net/http/proxy.h"
#include "net/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string base = "http://a.test/" + in.ConsumeRandomLengthString(64);
  const std::string reference = in.ConsumeRandomLengthString(256);
  const std::string noProxy = in.ConsumeRemainingBytesAsString();
  const std::string target = resolveReference(base, reference);
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) abort();
  Url url;
  std::string err;
  if (parseUrl(target, &url, &err)) {
    if (url.port < 1 || url.port > 65535 || url.host.empty()) abort();
    bypassesProxy(url, noProxy);
  }
  return 0;
}
