// The request written while the answer is read: a server may answer (say,
// 414) before it took the whole request and hang up, and what it said counts
// either way. The time guards watch both directions.
#pragma once

#include <functional>
#include <string>

#include "net/http/answer_reader.h"
#include "net/http/request.h"
#include "net/http/time_guard.h"
#include "net/socket.h"

// What a transfer ended with.
struct Transferred {
  AnswerReader answer;
  AnswerReader::State state = AnswerReader::kMore;
  // The server's host had the whole request, written and acknowledged,
  // when the answer ended.
  bool received = false;
  std::string failure;  // why there is no answer, unless answered
};

// Writes request on socket while reading the answer into *out, under
// guard; onAnswer is told a final answer's status (not a redirect's) once
// its head is judged and the request is all out.
void transfer(Socket& socket, HttpRequest& request, TimeGuard guard,
              const std::function<void(int status)>& onAnswer, Transferred* out);
