// An answer's body as it is kept: a 200's up to kMaxAcceptedBody, any
// other's only as far as a code is read from it.
#pragma once

#include <string>
#include <string_view>

#include "net/http/limits.h"

struct Body {
  std::string text;
  size_t limit = kMaxAcceptedBody;
  bool cut = false;  // more arrived than limit keeps

  // Sets the limit that status calls for.
  void expect(int status) { limit = status == 200 ? kMaxAcceptedBody : kMaxRefusalBody + 1; }
  // Keeps the next bytes; returns false once no more are wanted (or memory
  // ran out: the body is cut short there).
  bool take(std::string_view bytes);
};
