// The Functions document over arbitrary lists of arbitrary bytes: always
// valid JSON, and when the entries are UTF-8 it carries them exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run/payload.h"

namespace {

bool isUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> owned;
  while (in.remaining_bytes() > 0 && owned.size() < 64)
    owned.push_back(in.ConsumeRandomLengthString(64));
  std::vector<std::string_view> entries(owned.begin(), owned.end());
  std::string text = functionsDocument(entries);

  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) abort();
  if (doc.dump() != text && text.find_first_of("<>&\b\f\n\r\t") == std::string::npos &&
      text.find("\\u") == std::string::npos)
    abort();  // a compact document re-serializes to itself
  std::string joined;
  for (size_t i = 0; i < owned.size(); ++i) joined += (i ? "," : "") + owned[i];
  std::string argValue = doc.at(0).at("functionArgs").at(0).at("argValue");
  if (isUtf8(joined) && argValue != joined) abort();
  if (doc.at(0).at("functionName") != "ip_black_list_set") abort();
  return 0;
}
