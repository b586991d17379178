// Cluster queries. This system runs on single machines only, so every query answers as on a
// machine that is no cluster node, and the callers go on as on a single machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvell::user {

// The answer of an adapter query off a cluster.
inline constexpr int kClusterNotClustered = -1;

int cluster_available();  // 0
// Both outputs 255.255.255.255; -1.
int cluster_adapter_address(std::string_view adapter, std::uint32_t* address, std::uint32_t* mask);
int cluster_adapter_internal(std::string_view adapter);                          // 0
std::uint32_t cluster_quorum_volume_serial();                                    // 0
int cluster_adapter_network(std::string_view adapter, std::u16string* network);  // -1

}  // namespace korvell::user
