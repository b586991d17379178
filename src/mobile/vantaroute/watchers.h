// The long-running parts: the interface watcher that gives the packet driver each adapter's
// addresses, the registry watchers of the network stack's values and the log rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/addresses.h"
#include "platform/wire.h"

namespace korvell::vantaroute {

inline constexpr std::size_t kMaxAddresses = 64;
inline constexpr std::uint32_t kSetIfParms = 0xCD14307C;

// The SET_IF_PARMS requests of one round: one for each adapter that holds a usable address
// (mask not 0, stored address value 33 or more), at most `max` pairs an adapter. `lost` is set
// when an adapter had more.
std::vector<std::vector<std::uint8_t>> if_parms_requests(const std::vector<platform::Link>& links,
                                                         std::size_t max, bool& lost);

// How a wait for an address change ended. A wait that answers "no change" before its limit has
// failed: the watcher pauses and opens a fresh watch, rather than reading the tables again at once.
enum class WaitEnd { Change, TimeOut, Failure };
WaitEnd wait_end(bool change, std::chrono::milliseconds took, std::chrono::milliseconds limit);

// Runs on the main thread for the life of the process.
[[noreturn]] void IpHelperLoop(std::size_t max);

// Starts the registry watchers and the log rotation; 0.
int SyncRegistryThreads(bool debug);

}  // namespace korvell::vantaroute
