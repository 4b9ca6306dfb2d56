// Finding the master through Sentinel.
#pragma once

#include <string>

#include "net/redis/target.h"

// Asks the sentinels in turn, within the discovery bound in all, for the address of the
// master named in settings, and returns the first answer in *master (TLS when the sentinels
// speak it) with the sentinel that gave it in *sentinel. Returns false with
// err saying what each sentinel did instead.
bool discoverMaster(const RedisSettings& settings, RedisAddress* master, std::string* sentinel,
                    std::string* err);
