#include "lib/libuser/cluster.h"

namespace korvell::user {
namespace {
constexpr std::uint32_t kNoAddress = 0xFFFFFFFF;
}

int cluster_available() {
    return 0;
}

int cluster_adapter_address(std::string_view, std::uint32_t* address, std::uint32_t* mask) {
    if (address != nullptr)
        *address = kNoAddress;
    if (mask != nullptr)
        *mask = kNoAddress;
    return kClusterNotClustered;
}

int cluster_adapter_internal(std::string_view) {
    return 0;
}

std::uint32_t cluster_quorum_volume_serial() {
    return 0;
}

int cluster_adapter_network(std::string_view, std::u16string*) {
    return kClusterNotClustered;
}

}  // namespace korvell::user
