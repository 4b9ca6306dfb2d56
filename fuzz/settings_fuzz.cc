// The settings parsers over arbitrary text: errors name only the file and
// line, and an accepted endpoint can never reshape the request URL.
#include <cstdlib>
#include <regex>
#include <string>

#include "run/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Environment env;
  std::string error;
  static const std::regex kError("f:[0-9]+: (expected NAME=VALUE|unknown setting name)");
  if (!parseSettingsFile(text, "f", &env, &error) && !std::regex_match(error, kError)) abort();
  for (const auto& [name, value] : env)
    if (name.rfind("BLOCKSYNC_", 0) != 0 || value.find('\n') != std::string::npos) abort();

  std::string base;
  if (parseEndpoint(text, &base, &error)) {
    std::string_view authority = base;
    authority.remove_prefix(authority.find("://") + 3);
    if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) abort();
    if (authority.empty() || authority.find_first_of("/?#@ \t\r\n") != std::string_view::npos)
      abort();
  }
  HostPort hp;
  if (parseHostPort(text, 6379, &hp, &error) && (hp.host.empty() || hp.port < 1 || hp.port > 65535))
    abort();
  return 0;
}
