// Finding the master through Sentinel.
#pragma once

#include <chrono>
#include <string>

#include "net/redis/target.h"

// Asking the sentinels, however many and however slow, ends within this:
// two sentinels' whole bounds, and the run's bounds stay below the unit's.
constexpr std::chrono::seconds kDiscoveryBound{16};

// Asks the sentinels in turn, within kDiscoveryBound in all, for the address of the
// master named in settings, and returns the first answer in *master (TLS when the sentinels
// speak it) with the sentinel that gave it in *sentinel. Returns false with
// err saying what each sentinel did instead.
bool discoverMaster(const RedisSettings& settings, RedisAddress* master, std::string* sentinel,
                    std::string* err);
