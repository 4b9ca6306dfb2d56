#include "net/http/body.h"

#include <new>

bool Body::take(std::string_view bytes) {
  const size_t room = limit - text.size();
  try {
    text.append(bytes.substr(0, room));
  } catch (const std::bad_alloc&) {
    return false;  // the body is cut short here
  }
  cut = cut || bytes.size() > room;
  return bytes.size() < room;
}
