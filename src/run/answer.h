// Reading the service's answer.
#pragma once

#include <string>
#include <string_view>

// A refusal as the service's answer gave it. Its body may run past
// bodyLimit, the most that is read for a code.
struct Refusal {
  int status = 0;
  std::string_view reason, contentType, body;
  size_t bodyLimit = 0;
};

// Whether a refusal's line points at the dry run, which lists the entries
// that are not addresses: in set mode, where they were sent.
enum class RefusalHint { kDryRun, kNone };

// Returns the text of the body's top-level "Code" member, or "" when the body
// is not a JSON object or has no text "Code".
std::string answerCode(std::string_view body);

// Returns the line printed for a rejected request: the known message for its
// code, or else the code itself.
std::string rejectionLine(std::string_view body);

// Returns the line that explains a refusal on standard error: the HTTP
// status and reason, then the code, or for a body without one its media type
// and length; peer text in it is escaped and cut short. With the hint, a
// code that says an argument was malformed points at the dry run.
std::string refusalReason(const Refusal& refusal, RefusalHint hint);
