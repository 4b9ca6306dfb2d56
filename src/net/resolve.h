// Name lookups within a deadline, however the resolver behaves.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

// One address a name resolves to, ready for connect().
struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Looks host up for TCP with getaddrinfo's flags into *out; returns
// getaddrinfo's status. The system's resolver; a test's may never answer.
using LookUp = int (*)(const std::string& host, const std::string& service, int flags,
                       std::vector<ResolvedAddress>* out);
int systemLookUp(const std::string& host, const std::string& service, int flags,
                 std::vector<ResolvedAddress>* out);

// Resolves host (a name, or an address) with port for a TCP connection,
// by deadline. A name is looked up on a helper thread, which is left behind
// if the resolver does not answer in time. Returns false with err set:
// "cannot resolve HOST: why" (a thread that cannot start included), or
// "resolving HOST took longer than N s" with N the time that was left.
bool resolveByDeadline(const std::string& host, int port,
                       std::chrono::steady_clock::time_point deadline,
                       std::vector<ResolvedAddress>* out, std::string* err,
                       LookUp lookUp = systemLookUp);
