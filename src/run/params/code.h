// The service's error codes and the messages printed for them.
#pragma once

#include <map>
#include <string>

// Maps a service error code to the message printed in its place.
extern const std::map<std::string, std::string> MsgFlags;
