// The one way a call that can fail says why: it returns false with err set.
#pragma once

#include <string>
#include <utility>

// Sets *err to why and returns false, for "return fail(err, ...);".
inline bool fail(std::string* err, std::string why) {
  *err = std::move(why);
  return false;
}
