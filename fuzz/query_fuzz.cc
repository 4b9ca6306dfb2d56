// The canonical query over arbitrary field values: only the allowed bytes
// appear, every parameter survives a decode, and the signature has its size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "run/query.h"
#include "unescape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  PUBLIC p;
  std::string* texts[] = {&p.AccessKeyId, &p.Action,        &p.DomainNames,
                          &p.Functions,   &p.FunctionNames, &p.Timestamp};
  for (std::string* t : texts) *t = in.ConsumeRandomLengthString(512);
  p.SignatureNonce = in.ConsumeIntegral<int64_t>();
  std::string query = StructureUrl(p);

  for (char c : query) {
    bool ok = isalnum(static_cast<unsigned char>(c)) ||
              std::string_view("-._~%+=&").find(c) != std::string_view::npos;
    if (!ok) abort();
  }
  // Values cannot hold a raw "&", so splitting recovers the eleven pairs.
  std::string_view rest = query;
  const std::string* expected[] = {&p.AccessKeyId, &p.Action,        &p.DomainNames,
                                   nullptr,        &p.FunctionNames, &p.Functions};
  for (int i = 0; i < 11; ++i) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::string value;
    if (!unescape(pair.substr(pair.find('=') + 1), &value)) abort();
    if (i < 6 && expected[i] && value != *expected[i]) abort();
    if (i == 9 && value != p.Timestamp) abort();
    if ((i == 10) != (amp == std::string_view::npos)) abort();
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
  }
  if (createSign(query, "k").size() != 28) abort();
  return 0;
}
