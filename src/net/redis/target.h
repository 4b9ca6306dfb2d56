// Which Redis server holds the list, and how it is reached: TCP, TLS, a
// local socket, or the master that Sentinel names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "net/resolve.h"

// The bounds every use of Redis keeps, which the man page states: to
// connect (the lookup and the TLS handshake included); for each batch of
// commands, written and read to its last reply; and for asking the
// sentinels, however many and however slow (two sentinels' whole bounds),
// so that a run's bounds stay below its unit's.
constexpr std::chrono::seconds kRedisConnectBound{5};
constexpr std::chrono::seconds kRedisCommandBound{3};
constexpr std::chrono::seconds kDiscoveryBound{16};

// Those bounds as a use keeps them: shorter only in the tests that run them
// in real time.
struct RedisBounds {
  std::chrono::steady_clock::duration connect = kRedisConnectBound;
  std::chrono::steady_clock::duration command = kRedisCommandBound;
  std::chrono::steady_clock::duration discovery = kDiscoveryBound;
};

// Where one Redis server (or sentinel) listens.
struct RedisAddress {
  enum Kind { kTcp, kTls, kUnix };
  Kind kind = kTcp;
  HostPort server;   // TCP and TLS
  std::string path;  // a Unix socket
};

// The connection settings, the same for every use.
struct RedisSettings {
  RedisAddress address;                 // when there are no sentinels
  std::vector<RedisAddress> sentinels;  // all TCP or all TLS
  std::string master;                   // the name the sentinels know it by
  std::string username, password;       // for the server itself
  std::string sentinelUsername, sentinelPassword;
  // TLS, for the server and the sentinels alike.
  std::string caPem;            // "" for the system's store
  std::string certPem, keyPem;  // a client certificate, or neither
  std::string serverName;       // to verify and send as SNI; "" for the host itself
  RedisBounds bounds{};
  LookUp lookUp = systemLookUp;  // the resolver; a test's only in tests
};

// Parses BLOCKSYNC_REDIS_HOST: "host", "host:port", "[v6]:port",
// "redis://host[:port]", "rediss://host[:port]" (TLS), "unix:/path" or
// "/path". Returns false with err saying what is wrong.
bool parseRedisAddress(std::string_view text, RedisAddress* out, std::string* err);

// Parses BLOCKSYNC_REDIS_SENTINELS: "host:port,..." with an optional
// redis:// or rediss:// on each, all alike; the port defaults to 26379.
bool parseSentinels(std::string_view text, std::vector<RedisAddress>* out, std::string* err);

// Returns "host:port" or the socket's path, for messages.
std::string describe(const RedisAddress& address);

// Returns where the list is, for messages: the address, or the master the
// sentinels know by the settings' name.
std::string describeTarget(const RedisSettings& settings);
