// The machine's interfaces and IPv4 addresses as every program sees them: one cached list of
// 80-byte entries, the interface parameters handed to the packet driver, and the tests whether
// an address, a connected peer or a host name is this machine.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::user {

inline constexpr std::size_t kIfaceNameSize = 64;
inline constexpr std::string_view kLoopbackEntryName = "lo0";
inline constexpr std::uint32_t kLoopbackAddressHost = 0x7F000001;  // 127.0.0.1

// One interface address; for the n-th further address of an adapter the name is the adapter
// name, ":" and n. The list ends with "lo0" 127.0.0.1.
struct iface_entry {
    char name[kIfaceNameSize];
    std::uint32_t address;  // network byte order; 0 when unset
    std::uint8_t reserved[12];
};
static_assert(sizeof(iface_entry) == 80);

// The caller's buffer: capacity in bytes going in, bytes used coming out.
struct iface_list {
    std::uint32_t bytes = 0;
    iface_entry* entries = nullptr;
};

// The interface parameters of one adapter for the driver: its name and {address, mask} pairs.
struct if_parms_pair {
    std::uint32_t address;  // network byte order
    std::uint32_t mask;
};
struct if_parms {
    std::string name;  // at most 15 characters
    std::vector<if_parms_pair> pairs;
};

inline constexpr std::size_t kStackListEntries = 64;  // the 5120-byte buffers of the callers
inline constexpr int kListLifetimeSeconds = 60;
inline constexpr int kDefaultMaxAddresses = 64;

// The platform record: this is always the NT family, major version 5 or later.
inline constexpr int kPlatformNt = 2;
int nt_platform();

// Every address of every adapter, ending with "lo0"; 0, or -1 when the list cannot be read
// (then it holds only "lo0") or -2 when memory runs out.
int nt_get_adapters(iface_list& list);
// The address (kind 1) or mask (kind 2) of an adapter ("eth0", or "eth0:1" for its second
// address) written into `entry`; 0 or -1.
inline constexpr int kAdapterAddress = 1;
inline constexpr int kAdapterMask = 2;
int ntnetif_adapter_params(int kind, std::string_view name, iface_entry& entry);

int GetInterfaceList(iface_list& list);
void iflist_invalidate();
void iflist_free();
// Every non-zero address of the list, in list order.
int ifaddrlist(std::vector<std::uint32_t>& addresses);
// The address of the entry of exactly this name (any case), or nothing with errno EINVAL.
std::optional<std::uint32_t> ifaddr(std::string_view name);

// The endpoint of a tunnel: an address and the name of its interface.
struct tr_endpoint {
    std::uint32_t address = 0;  // network byte order
    char interface[16] = {};
};
int tr_endpoint_find_iface(tr_endpoint& endpoint);

// One record an adapter with its addresses and masks; -1 when memory runs out.
int get_if_parms(std::vector<if_parms>& records);

int is_local_address(const std::uint32_t* address);
int is_local_address_unlocked(const std::uint32_t* address);
void local_addr_flush();
int local_addr_none();
// 1 when the connected peer is on this machine (a local socket, or one of its addresses).
int peer_is_local(int socket);
// 1 when the name denotes this machine, 0 when not, -1 when the addresses cannot be read.
int is_this_host(std::string_view name, bool refresh);

}  // namespace korvell::user
