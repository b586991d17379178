#include "lib/libuser/resolver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/libuser/clock.h"
#include "lib/libuser/config.h"
#include "lib/libuser/event.h"
#include "lib/libuser/report.h"
#include "messages/catalogue.h"
#include "platform/host.h"
#include "platform/socket.h"

namespace korvell::user {
namespace {

constexpr std::size_t kHostNameLength = 256;
constexpr int kTemporaryFailureDivisor = 10;

struct Settings {
    int cache_ok = 600;
    int name_fail = 60;
    int addr_fail = 600;
    int name_time_warn = 0;
    int addr_time_warn = 0;
    int purge_every = 600;
    int purge_older_than = 600;
};

struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

struct NameEntry {
    std::vector<std::uint32_t> addresses;  // empty for a cached failure
    std::time_t expiry = 0;
};

struct AddressEntry {
    std::optional<std::string> name;  // none for a cached failure
    std::time_t expiry = 0;
};

// Never destroyed: a program that returns from main may still have lookups running.
struct ResolverState {
    std::mutex lock;  // guards the two caches and the purge time; released while resolving
    std::optional<Settings> settings;
    std::map<std::string, NameEntry, NoCase> names;
    std::map<std::uint32_t, AddressEntry> addresses;
    std::time_t next_purge = 0;
    ResolverBackend backend;

    std::string host_name;  // empty until fetched
    int host_name_failures = 0;
};
ResolverState& state() {
    static auto* shared = new ResolverState;
    return *shared;
}

// Read without the resolver lock: a configuration lookup may itself ask the resolver (for a
// host section), and the configuration comes before this lock in the lock order.
Settings settings() {
    auto& shared = state();
    {
        std::lock_guard guard(shared.lock);
        if (shared.settings)
            return *shared.settings;
    }
    {
        Settings read;
        read.cache_ok = config_get_number("resolver.cache_ok", read.cache_ok);
        read.name_fail = config_get_number("resolver.cache_name_fail", read.name_fail);
        read.addr_fail = config_get_number("resolver.cache_addr_fail", read.addr_fail);
        read.name_time_warn = config_get_number("resolver.cache_name_time_warn", read.name_time_warn);
        read.addr_time_warn = config_get_number("resolver.cache_addr_time_warn", read.addr_time_warn);
        read.purge_every = config_get_number("resolver.cache_purge_every", read.purge_every);
        read.purge_older_than = config_get_number("resolver.cache_purge_older_than", read.purge_older_than);
        std::lock_guard guard(shared.lock);
        if (!shared.settings)
            shared.settings = read;
        return *shared.settings;
    }
}

// Under the lock: removes every entry that expired before the cut-off.
void purge(ResolverState& shared, std::time_t now, const Settings& config) {
    const std::time_t cut_off = now - config.purge_older_than;
    std::erase_if(shared.names, [&](const auto& item) { return item.second.expiry < cut_off; });
    std::erase_if(shared.addresses, [&](const auto& item) { return item.second.expiry < cut_off; });
    shared.next_purge = now + config.purge_every;
}

platform::NameLookup ask_name(const std::string& name) {
    const auto& backend = state().backend;
    return backend.name ? backend.name(name) : platform::lookup_name(name);
}

platform::AddressLookup ask_address(std::uint32_t address) {
    const auto& backend = state().backend;
    return backend.address ? backend.address(address) : platform::lookup_address(address);
}

void warn_if_slow(int warn_after, std::time_t started, const std::string& what, int answers) {
    if (warn_after == 0)
        return;
    const std::time_t took = clock_time() - started;
    if (took < warn_after)
        return;
    qovl_error(msg::event::ResolverSlow, kUserLibraryFacility, msg::reason::BadValue, what.c_str(),
               kNoSystemError, kSecondCodeDefault,
               {arg::integer(msg::param::Slot1, static_cast<std::int32_t>(took)),
                arg::integer(msg::param::Slot2, answers)});
}

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void copy_cut(std::string_view text, std::span<char> into) {
    if (into.empty())
        return;
    const auto length = std::min(text.size(), into.size() - 1);
    std::memcpy(into.data(), text.data(), length);
    into[length] = '\0';
}

}  // namespace

int inet_aton(const char* text, std::uint32_t* address) {
    if (text == nullptr)
        return 0;
    std::uint32_t parts[4] = {};
    int ended = 0;  // parts ended by a "."
    const char* p = text;
    for (;;) {
        unsigned base = 10;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            base = 8;
        }
        std::uint64_t value = 0;
        bool any = false;
        for (;; ++p) {
            const int digit = digit_value(*p);
            // Decimal digits count in every base; letters only in hexadecimal.
            if (digit < 0 || (digit >= 10 && base != 16))
                break;
            value = value * base + static_cast<unsigned>(digit);
            value = std::min<std::uint64_t>(value, 0x1'0000'0000);  // no overflow; far past 255
            any = true;
        }
        if (!any)
            return 0;  // an empty part ("10..1.1", "10.1.1.") is no number
        if (*p == '.') {
            if (value > 255 || ended >= 3)
                return 0;
            parts[ended++] = static_cast<std::uint32_t>(value);
            ++p;
            continue;
        }
        if (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p)))
            return 0;
        if (ended != 3 || value > 255)
            return 0;
        parts[3] = static_cast<std::uint32_t>(value);
        break;
    }
    if (address != nullptr)
        *address = htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
    return 1;
}

int cache_gethostbyname(const char* name, std::span<std::uint32_t> out) {
    const Settings config = settings();
    if (name == nullptr || *name == '\0')
        return 0;
    if (std::uint32_t dotted; user::inet_aton(name, &dotted)) {
        if (out.empty())
            return 0;
        out[0] = dotted;
        return 1;
    }
    auto& shared = state();
    const std::string key(name);
    {
        std::lock_guard guard(shared.lock);
        const auto found = shared.names.find(key);
        if (found != shared.names.end() && clock_time() < found->second.expiry) {
            const auto count = std::min(out.size(), found->second.addresses.size());
            std::copy_n(found->second.addresses.begin(), count, out.begin());
            return static_cast<int>(count);
        }
    }
    const std::time_t started = clock_time();
    const auto answer = ask_name(key);
    warn_if_slow(config.name_time_warn, started, key, static_cast<int>(answer.addresses.size()));
    const auto count = std::min(out.size(), answer.addresses.size());
    std::copy_n(answer.addresses.begin(), count, out.begin());

    std::lock_guard guard(shared.lock);
    const std::time_t now = clock_time();
    const bool found_addresses = !answer.addresses.empty();
    auto entry = shared.names.find(key);
    if (entry == shared.names.end()) {
        std::time_t life = config.cache_ok;
        if (!found_addresses)
            life = answer.status == platform::LookupStatus::TemporaryFailure
                       ? config.name_fail / kTemporaryFailureDivisor
                       : config.name_fail;
        shared.names.emplace(key, NameEntry{answer.addresses, now + life});
        if (now > shared.next_purge)
            purge(shared, now, config);
    } else {
        entry->second.addresses = answer.addresses;
        entry->second.expiry = now + (found_addresses ? config.cache_ok : config.name_fail);
    }
    return static_cast<int>(count);
}

int cache_gethostbyaddr(const std::uint32_t* address, std::span<char> name) {
    const Settings config = settings();
    if (address == nullptr)
        return 0;
    auto& shared = state();
    {
        std::lock_guard guard(shared.lock);
        const auto found = shared.addresses.find(*address);
        if (found != shared.addresses.end() && clock_time() < found->second.expiry) {
            if (!found->second.name)
                return 0;
            copy_cut(*found->second.name, name);
            return 1;
        }
    }
    const std::time_t started = clock_time();
    const auto answer = ask_address(*address);
    const bool found_name = answer.status == platform::LookupStatus::Found;
    warn_if_slow(config.addr_time_warn, started, platform::dotted(*address), found_name ? 1 : 0);

    std::lock_guard guard(shared.lock);
    const std::time_t now = clock_time();
    AddressEntry fresh{found_name ? std::optional(answer.name) : std::nullopt,
                       now + (found_name ? config.cache_ok : config.addr_fail)};
    const bool is_new = !shared.addresses.contains(*address);
    shared.addresses[*address] = std::move(fresh);
    if (is_new && now > shared.next_purge)
        purge(shared, now, config);
    if (!found_name)
        return 0;
    copy_cut(answer.name, name);
    return 1;
}

int getmyhostname(std::span<char> buffer) {
    auto& shared = state();
    // Under the resolver lock, so that two first callers do not write the name at once.
    std::lock_guard guard(shared.lock);
    if (shared.host_name.empty()) {
        const int before = errno;
        const auto name = platform::host_name();
        if (!name) {
            // Only the first of consecutive failures sets errno.
            if (shared.host_name_failures++ > 0)
                errno = before;
            return -1;
        }
        shared.host_name = name->substr(0, kHostNameLength);
        shared.host_name_failures = 0;
    }
    copy_cut(shared.host_name, buffer);
    return 0;
}

void resolver_reset(ResolverBackend backend) {
    auto& shared = state();
    std::lock_guard guard(shared.lock);
    shared.settings.reset();
    shared.names.clear();
    shared.addresses.clear();
    shared.next_purge = 0;
    shared.backend = std::move(backend);
    shared.host_name.clear();
    shared.host_name_failures = 0;
}

}  // namespace korvell::user
