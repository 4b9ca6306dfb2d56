// Reading the service's answer.
#pragma once

#include <string>
#include <string_view>

#include "net/http/fetch.h"

// Returns the text of the body's top-level "Code" member, or "" when the body
// is not a JSON object, has no text "Code", or is too long to hold one.
std::string answerCode(std::string_view body);

// Returns the line printed for a rejected request: the known message for its
// code, or else the code itself.
std::string rejectionLine(std::string_view body);

// Returns the line that explains a refusal on standard error: the HTTP
// status and reason, then the code, or for a body without one its media type
// and length; peer text in it is escaped and cut short. setMode adds a hint
// where the code says an argument was malformed.
std::string refusalReason(const FetchResult& answer, bool setMode);
