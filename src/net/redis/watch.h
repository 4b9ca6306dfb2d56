// Following the list "block" through the server's keyspace notifications.
#pragma once

#include <chrono>
#include <string>

#include "net/redis/connection.h"
#include "net/redis/target.h"

// A subscription to the list's changes on the server that holds it.
struct ListWatch {
  RedisConnection c;
  // When the PING sent after a quiet spell was sent, while its answer is
  // awaited; a dead server is noticed by its missing answer.
  std::chrono::steady_clock::time_point pingSent{};
};

// The channel the server announces the list's changes on.
extern const char kListChannel[];

// Connects to the server that holds the list as every use does, checks that
// it announces changes to lists, and subscribes to the list's channel.
// Returns false with err set; *missing is true when the server does not
// announce them (a setting to change, not a connection to retry).
// *warning says when the check could not be made.
bool watchList(const RedisSettings& settings, ListWatch* w, bool* missing, std::string* warning,
               std::string* err);

// Waits until at for a change; *changed says whether one was announced.
// A quiet wait ends with a PING, whose answer must come within the command
// bound. Returns false with err set when the connection failed.
bool awaitChange(ListWatch& w, std::chrono::steady_clock::time_point at, bool* changed,
                 std::string* err);
