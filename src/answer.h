// Reading the service's answer.
#pragma once

#include <string>
#include <string_view>

// Returns the text of the body's top-level "Code" member, or "" when the body
// is not a JSON object or has no text "Code".
std::string answerCode(std::string_view body);

// Returns the line printed for a rejected request: the known message for its
// code, or else the code itself.
std::string rejectionLine(std::string_view body);
