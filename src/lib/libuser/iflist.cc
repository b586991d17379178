#include "lib/libuser/iflist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "lib/libuser/clock.h"
#include "lib/libuser/config.h"
#include "lib/libuser/report.h"
#include "lib/libuser/resolver.h"
#include "messages/catalogue.h"
#include "platform/addresses.h"
#include "platform/socket.h"

namespace korvell::user {
namespace {

constexpr std::size_t kEntrySize = sizeof(iface_entry);
constexpr std::int64_t kMaxListEntries = UINT32_MAX / kEntrySize;
constexpr std::size_t kParmsNameLength = 15;
constexpr std::size_t kEndpointNameLength = 15;
constexpr std::size_t kHostAddressesAsked = 32;
constexpr std::uint32_t kAllOnesMask = 0xFFFFFFFF;
constexpr std::string_view kMaxAddressesKey = "firewall.max_ip_addresses";
constexpr std::string_view kLocalhost = "localhost";

// Both are recursive, as the library's critical sections are. Never destroyed: a program
// that returns from main may still have threads that test addresses.
struct InterfaceState {
    std::recursive_mutex list_lock;
    std::vector<iface_entry> cache;           // capacity fixed at the first build
    std::size_t cached = 0;                   // entries held
    std::time_t built = 0;                    // 0: rebuild on the next request
    std::atomic<bool> capacity_known{false};  // read before the lock is taken

    std::recursive_mutex local_lock;
    std::optional<std::vector<std::uint32_t>> local_addresses;
    std::string host_name;
    std::optional<std::string> last_name;
    int last_answer = 0;
};
InterfaceState& state() {
    static auto* shared = new InterfaceState;
    return *shared;
}

bool equal_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

iface_entry make_entry(std::string_view name, std::uint32_t address) {
    iface_entry entry{};
    const auto length = std::min(name.size(), kIfaceNameSize - 1);
    std::memcpy(entry.name, name.data(), length);
    entry.address = address;
    return entry;
}

std::string entry_name(std::string_view adapter, std::size_t n) {
    std::string name(adapter.substr(0, kIfaceNameSize - 1));
    if (n > 0)
        name += ":" + std::to_string(n);
    return name;
}

std::uint32_t loopback() {
    return htonl(kLoopbackAddressHost);
}

// Splits "eth0:2" into "eth0" and 2; a name without a number after its colon keeps it whole.
std::pair<std::string_view, std::size_t> split_alias(std::string_view name) {
    const auto colon = name.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == name.size())
        return {name, 0};
    std::size_t n = 0;
    for (char c : name.substr(colon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return {name, 0};
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return {name.substr(0, colon), n};
}

// The addresses of the adapters, entry by entry as the list holds them, without "lo0".
std::optional<std::vector<iface_entry>> adapter_entries() {
    const auto links = platform::list_links();
    if (!links)
        return std::nullopt;
    std::vector<iface_entry> entries;
    for (const auto& link : *links) {
        if (link.loopback)
            continue;
        std::size_t n = 0;
        for (const auto& prefix : link.addresses) {
            if (prefix.address != 0)
                entries.push_back(make_entry(entry_name(link.name, n), prefix.address));
            ++n;  // an unset address still counts for the numbering
        }
    }
    return entries;
}

std::optional<platform::Ipv4Prefix> adapter_prefix(std::string_view adapter, std::size_t n) {
    const auto links = platform::list_links();
    if (!links)
        return std::nullopt;
    for (const auto& link : *links) {
        if (link.loopback || link.name != adapter)
            continue;
        if (n < link.addresses.size())
            return link.addresses[n];
        return std::nullopt;
    }
    return std::nullopt;
}

// Copies the list into a buffer of the given number of entries.
std::vector<iface_entry> take_list(std::size_t entries) {
    std::vector<iface_entry> buffer(entries);
    iface_list list{static_cast<std::uint32_t>(entries * kEntrySize), buffer.data()};
    if (GetInterfaceList(list) != 0)
        return {};
    buffer.resize(list.bytes / kEntrySize);
    return buffer;
}

}  // namespace

int nt_platform() {
    return kPlatformNt;
}

int nt_get_adapters(iface_list& list) {
    const std::size_t capacity = list.bytes / kEntrySize;
    list.bytes = 0;
    if (capacity == 0 || list.entries == nullptr)
        return -1;
    auto adapters = adapter_entries();
    int result = 0;
    if (!adapters) {
        qovl_error(msg::event::InterfaceListFailed, kUserLibraryFacility, msg::reason::NotFound, nullptr,
                   errno, kSecondCodeDefault);
        adapters.emplace();
        result = -1;
    }
    // The last place always holds "lo0"; addresses beyond the others are left out.
    std::size_t room = capacity - 1;
    if (adapters->size() > room) {
        qovl_error(msg::event::InterfaceListFull, kUserLibraryFacility, msg::reason::BadValue, nullptr,
                   kNoSystemError, kSecondCodeDefault);
        adapters->resize(room);
    }
    std::copy(adapters->begin(), adapters->end(), list.entries);
    list.entries[adapters->size()] = make_entry(kLoopbackEntryName, loopback());
    list.bytes = static_cast<std::uint32_t>((adapters->size() + 1) * kEntrySize);
    return result;
}

int ntnetif_adapter_params(int kind, std::string_view name, iface_entry& entry) {
    const auto [adapter, n] = split_alias(name);
    std::uint32_t value;
    if (adapter == kLoopbackEntryName) {
        if (n > 0)
            return -1;
        value = kind == kAdapterAddress ? loopback() : kAllOnesMask;
    } else {
        const auto prefix = adapter_prefix(adapter, n);
        if (!prefix)
            return -1;
        value = kind == kAdapterAddress ? prefix->address : platform::prefix_mask(prefix->prefix_length);
    }
    if (kind != kAdapterAddress && kind != kAdapterMask)
        return -1;
    const std::string written = entry_name(adapter, n);
    if (written != std::string_view(entry.name, ::strnlen(entry.name, kIfaceNameSize)))
        entry = make_entry(written, 0);
    entry.address = value;
    return 0;
}

int GetInterfaceList(iface_list& list) {
    auto& shared = state();
    // The capacity key is read before the lock: a configuration lookup must never wait on it.
    int max_addresses = kDefaultMaxAddresses;
    if (!shared.capacity_known)
        max_addresses = config_get_number(kMaxAddressesKey, kDefaultMaxAddresses);
    std::lock_guard guard(shared.list_lock);
    const std::time_t now = clock_time();
    int result = 0;
    if (shared.cached == 0 || now >= shared.built + kListLifetimeSeconds) {
        shared.built = now;
        if (!shared.capacity_known) {
            // The capacity is a 32-bit byte count; a setting beyond what memory allows fails this
            // build, and the next request tries again.
            const auto entries = std::clamp<std::int64_t>(max_addresses, 1, kMaxListEntries);
            try {
                shared.cache.resize(static_cast<std::size_t>(entries));
            } catch (const std::bad_alloc&) {
                shared.built = 0;
                list.bytes = 0;
                return -1;
            }
            shared.capacity_known = true;
        }
        iface_list full{static_cast<std::uint32_t>(shared.cache.size() * kEntrySize), shared.cache.data()};
        result = nt_get_adapters(full) < 0 ? -1 : 0;
        shared.cached = full.bytes / kEntrySize;
    }
    if (shared.cached > 0) {
        const std::size_t count = std::min<std::size_t>(list.bytes / kEntrySize, shared.cached);
        std::copy_n(shared.cache.begin(), count, list.entries);
        // A copy cut short still ends with "lo0", which the cache always holds last.
        if (count > 0 && count < shared.cached)
            list.entries[count - 1] = shared.cache[shared.cached - 1];
        list.bytes = static_cast<std::uint32_t>(count * kEntrySize);
    } else {
        list.bytes = 0;
    }
    return result;
}

void iflist_invalidate() {
    auto& shared = state();
    std::lock_guard guard(shared.list_lock);
    shared.built = 0;
}

void iflist_free() {
    auto& shared = state();
    std::lock_guard guard(shared.list_lock);
    shared.cache.clear();
    shared.cache.shrink_to_fit();
    shared.cached = 0;
    shared.built = 0;
    shared.capacity_known = false;
}

int ifaddrlist(std::vector<std::uint32_t>& addresses) {
    addresses.clear();
    for (const auto& entry : take_list(kStackListEntries)) {
        if (entry.address != 0)
            addresses.push_back(entry.address);
    }
    return static_cast<int>(addresses.size());
}

std::optional<std::uint32_t> ifaddr(std::string_view name) {
    for (const auto& entry : take_list(kStackListEntries)) {
        if (equal_without_case(std::string_view(entry.name, ::strnlen(entry.name, kIfaceNameSize)), name))
            return entry.address;
    }
    errno = EINVAL;
    return std::nullopt;
}

int tr_endpoint_find_iface(tr_endpoint& endpoint) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto list = take_list(kStackListEntries);
        const auto found = std::find_if(list.begin(), list.end(), [&](const iface_entry& entry) {
            return entry.address == endpoint.address;
        });
        if (found == list.end()) {
            iflist_invalidate();
            continue;
        }
        std::string name(found->name, ::strnlen(found->name, kIfaceNameSize));
        name.resize(std::min(name.size(), kEndpointNameLength));
        if (const auto colon = name.find(':'); colon != std::string::npos) {
            name.resize(colon);
            const auto first = std::find_if(list.begin(), list.end(), [&](const iface_entry& entry) {
                return std::string_view(entry.name, ::strnlen(entry.name, kIfaceNameSize)) == name;
            });
            if (first != list.end())
                endpoint.address = first->address;
        }
        std::memset(endpoint.interface, 0, sizeof endpoint.interface);
        std::memcpy(endpoint.interface, name.data(), name.size());
        return 0;
    }
    const std::string dotted = platform::dotted(endpoint.address);
    qovl_error(msg::event::AddressOnNoInterface, kUserLibraryFacility, msg::reason::NotFound, dotted.c_str(),
               kNoSystemError, kSecondCodeDefault);
    return -1;
}

int get_if_parms(std::vector<if_parms>& records) {
    records.clear();
    std::vector<iface_entry> list(kStackListEntries);
    iface_list request{static_cast<std::uint32_t>(list.size() * kEntrySize), list.data()};
    nt_get_adapters(request);
    list.resize(request.bytes / kEntrySize);
    auto usable = [&](const iface_entry& entry) { return entry.address != 0 && entry.address != loopback(); };
    auto adapter_of = [](const iface_entry& entry) {
        return split_alias(std::string_view(entry.name, ::strnlen(entry.name, kIfaceNameSize))).first;
    };
    // The kernel lists an adapter's primary address first, so the first pair of each record is it.
    for (const auto& entry : list) {
        if (!usable(entry))
            continue;
        const std::string adapter(adapter_of(entry).substr(0, kParmsNameLength));
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const if_parms& r) { return r.name == adapter; });
        if (record == records.end()) {
            records.push_back({adapter, {}});
            record = records.end() - 1;
        }
        iface_entry mask = entry;
        const std::uint32_t netmask =
            ntnetif_adapter_params(
                kAdapterMask, std::string_view(entry.name, ::strnlen(entry.name, kIfaceNameSize)), mask) == 0
                ? mask.address
                : kAllOnesMask;
        record->pairs.push_back({entry.address, netmask});
    }
    return static_cast<int>(records.size());
}

int is_local_address_unlocked(const std::uint32_t* address) {
    auto& shared = state();
    std::vector<std::uint32_t> addresses;
    if (ifaddrlist(addresses) <= 0) {
        shared.local_addresses.reset();
        return 0;
    }
    shared.local_addresses = std::move(addresses);
    const auto& local = *shared.local_addresses;
    return std::find(local.begin(), local.end(), *address) != local.end() ? 1 : 0;
}

int is_local_address(const std::uint32_t* address) {
    auto& shared = state();
    std::lock_guard guard(shared.local_lock);
    return is_local_address_unlocked(address);
}

void local_addr_flush() {
    auto& shared = state();
    std::lock_guard guard(shared.local_lock);
    shared.local_addresses.reset();
}

int local_addr_none() {
    return 0;
}

int peer_is_local(int socket) {
    const auto peer = platform::peer_address(socket);
    if (!peer)
        return 0;
    if (peer->family == platform::PeerAddress::Family::Local)
        return 1;
    if (peer->family == platform::PeerAddress::Family::Ipv4 && is_local_address(&peer->ipv4.address))
        return 1;
    const bool ipv4 = peer->family == platform::PeerAddress::Family::Ipv4;
    const std::string name = ipv4 ? platform::dotted(peer->ipv4.address) : "??";
    qovl_error_source(msg::event::PeerNotLocal, nullptr, ipv4 ? peer->ipv4.address : 0,
                      ipv4 ? peer->ipv4.port : 0, name.c_str());
    return 0;
}

int is_this_host(std::string_view name, bool refresh) {
    auto& shared = state();
    std::lock_guard guard(shared.local_lock);
    if (!refresh && shared.last_name && *shared.last_name == name)
        return shared.last_answer;
    if (equal_without_case(name, kLocalhost))
        return 1;
    shared.last_name.reset();
    if (refresh)
        shared.local_addresses.reset();
    if (!shared.local_addresses) {
        std::vector<std::uint32_t> addresses;
        if (ifaddrlist(addresses) <= 0)
            return -1;
        shared.local_addresses = std::move(addresses);
    }
    if (refresh || shared.host_name.empty()) {
        char buffer[kHostNameBufferSize] = {};
        if (getmyhostname(buffer) == 0)
            shared.host_name = buffer;
    }
    if (!shared.host_name.empty() && equal_without_case(shared.host_name, name))
        return 1;
    int answer = 0;
    const std::string text(name);
    if (std::uint32_t address; user::inet_aton(text.c_str(), &address)) {
        answer = is_local_address_unlocked(&address);
    } else {
        std::uint32_t addresses[kHostAddressesAsked];
        const int count = cache_gethostbyname(text.c_str(), addresses);
        for (int i = count - 1; i >= 0 && answer == 0; --i)
            answer = is_local_address_unlocked(&addresses[i]);
    }
    shared.last_name = text;
    shared.last_answer = answer;
    return answer;
}

}  // namespace korvell::user
