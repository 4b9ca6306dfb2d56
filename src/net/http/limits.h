// The limits on an answer and the time guards of a fetch, which the man
// page states.
#pragma once

#include <chrono>
#include <cstddef>

// The limits on an answer's heads.
constexpr size_t kMaxHeadLine = size_t{96} * 1024;
constexpr size_t kMaxHeads = size_t{256} * 1024;  // every head of one answer, interim ones included
// Interim (1xx) answers skipped before giving up.
constexpr int kMaxInterimAnswers = 10;
// The most framing (chunk-size lines with their extensions, trailers) taken
// between two pieces of a body; past it the body is cut short.
constexpr size_t kMaxFraming = size_t{256} * 1024;
// The body of an answer other than 200 is only read for its code, so no
// more of it than this (and one byte to tell it is longer) is kept.
constexpr size_t kMaxRefusalBody = 1 << 20;
// A 200's body is printed; past this much, far beyond any answer the
// service gives, it is cut, well within the unit's memory.
constexpr size_t kMaxAcceptedBody = size_t{8} << 20;

// The time guards. Connecting covers the name lookup, TCP, a proxy's whole
// answer to CONNECT and TLS; a stall is no byte in either direction; the
// fetch bound covers the whole fetch, redirects included, from the first
// lookup to the answer's last byte, so nothing that drips can hold a run.
constexpr std::chrono::seconds kConnectBound{30};
constexpr std::chrono::seconds kStallBound{120};
constexpr std::chrono::seconds kFetchBound{180};

// The time guards as one fetch keeps them: the bounds above, shorter in
// the tests that run them in real time.
struct FetchBounds {
  std::chrono::steady_clock::duration connect = kConnectBound;
  std::chrono::steady_clock::duration stall = kStallBound;
  std::chrono::steady_clock::duration fetch = kFetchBound;
};
