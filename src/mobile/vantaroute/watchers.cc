#include "mobile/vantaroute/watchers.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "lib/libuser/config.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/errors.h"
#include "lib/libuser/paths.h"
#include "mobile/vantaroute/texts.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/routes.h"

namespace korvell::vantaroute {

namespace {

using namespace std::chrono_literals;
using platform::Hive;

// The head of SET_IF_PARMS as this watcher fills it.
struct IfParmsHead {
    wire::le32 selector;  // the adapter's first address, host order
    std::array<std::uint8_t, 12> unused1;
    wire::le32 count;
    wire::le32 pairs_offset;  // the pairs follow the head
    std::array<std::uint8_t, 8> unused2;
    wire::le32 switches;
    std::array<std::uint8_t, 16> unused3;
};
static_assert(sizeof(IfParmsHead) == 52);
struct IfParmsPair {
    std::array<std::uint8_t, 4> address;  // network byte order
    std::array<std::uint8_t, 4> mask;
};
static_assert(sizeof(IfParmsPair) == 8);
constexpr std::uint32_t kMulticastSwitch = 4;
constexpr std::uint32_t kLowestUsable = 33;

constexpr auto kSettleTime = 30s;
constexpr auto kNotifyRetry = 120s;
constexpr auto kFatalRepeat = 1200s;
constexpr auto kWatchPoll = 5s;
constexpr std::chrono::milliseconds kWatchLimit = std::chrono::hours(24);
constexpr auto kPolicyAgentPeriod = 180s;

constexpr std::string_view kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr std::string_view kPolicyAgentKey = "SYSTEM\\CurrentControlSet\\Services\\PolicyAgent";
constexpr std::uint32_t kServiceDisabled = 4;
constexpr std::string_view kFirewallUp = "Global/Firewall_Up";
constexpr std::string_view kLogLock = "CorvexLogTextFile";
constexpr std::string_view kControlDevice = "VpnIoctl";

// The runtime library ends a process whose first driver open is refused, so the driver is
// only opened while its control device is there.
bool driver_running() {
    struct stat status {};
    return ::stat(user::driver_device_path(kControlDevice).c_str(), &status) == 0;
}

std::array<std::uint8_t, 4> bytes_of(std::uint32_t network) {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &network, out.size());
    return out;
}

[[noreturn]] void fatal_forever(int code) {
    for (;;) {
        log_message("710 FATAL: IP Helper Loop: %d", code);
        std::this_thread::sleep_for(kFatalRepeat);
    }
}

// The routing value that the driver wants: 1 while its firewall switch can be read.
std::uint32_t wanted_routing() {
    if (!driver_running())
        return 0;
    std::array<std::uint8_t, 4> value{};
    user::drv_param_req request;
    if (!user::drv_param_name(request, kFirewallUp))
        return 0;
    request.size = static_cast<std::uint32_t>(value.size());
    request.value = value.data();
    return user::drv_param_get(request) == 0 ? 1 : 0;
}

void repair_tcpip(bool debug) {
    const std::uint32_t wanted = wanted_routing();
    const auto routing = platform::registry_get_number(Hive::Machine, kTcpipKey, "IPEnableRouter");
    if (std::min<std::uint32_t>(routing.value_or(0), 1) != wanted) {
        if (platform::registry_set_number(Hive::Machine, kTcpipKey, "IPEnableRouter", wanted) && debug &&
            wanted == 1)
            log_text(Text::RoutingEnabled);
    }
    const auto source = platform::registry_get_number(Hive::Machine, kTcpipKey, "ArpAlwaysSourceRoute");
    if (source.value_or(0) != 0) {
        if (platform::registry_set_number(Hive::Machine, kTcpipKey, "ArpAlwaysSourceRoute", 0) && debug)
            log_text(Text::SourceRoutingDisabled);
    }
}

void policy_agent() {
    for (;;) {
        const auto start = platform::registry_get_number(Hive::Machine, kPolicyAgentKey, "Start");
        if (start.value_or(0) != kServiceDisabled)
            platform::registry_set_number(Hive::Machine, kPolicyAgentKey, "Start", kServiceDisabled);
        std::this_thread::sleep_for(kPolicyAgentPeriod);
    }
}

int clamp_setting(std::string_view key, int fallback, int low, int high) {
    return std::clamp(user::config_get_number(key, fallback), low, high);
}

void rotate_log() {
    const auto max_kb = clamp_setting("log.max_log_size", 1000, 250, 2000000);
    const auto check = clamp_setting("log.time_check", 18000, 15, 18000);
    const auto days = clamp_setting("log.timeout", 7, 1, 30);
    constexpr long kSecondsADay = 86400;
    constexpr long kKilobyte = 1024;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(check));
        const std::string& path = user::path_logfile();
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0)
            continue;
        const auto now = std::time(nullptr);
        const bool big = status.st_size > static_cast<off_t>(max_kb) * kKilobyte;
        const bool future = status.st_mtime > now;
        const bool old = now - status.st_mtime > static_cast<long>(days) * kSecondsADay;
        if (!big && !future && !old)
            continue;
        auto lock = platform::NamedMutex::open(kLogLock);
        if (!lock) {
            log_text(Text::LogLockMissing);
            continue;
        }
        if (lock->lock(platform::WaitTime(std::nullopt)) != platform::WaitResult::Signaled)
            continue;
        const std::string target = path + ".old";
        if (std::rename(path.c_str(), target.c_str()) != 0)
            log_message("400 vantaroute error: the log file %s could not be moved aside: %s.", path.c_str(),
                        user::error_text(errno).c_str());
        lock->unlock();
    }
}

}  // namespace

std::vector<std::vector<std::uint8_t>> if_parms_requests(const std::vector<platform::Link>& links,
                                                         std::size_t max, bool& lost) {
    lost = false;
    std::vector<std::vector<std::uint8_t>> requests;
    for (const auto& link : links) {
        if (link.loopback)
            continue;
        std::vector<IfParmsPair> pairs;
        std::uint32_t first = 0;  // the first address sent, network order
        for (const auto& prefix : link.addresses) {
            const std::uint32_t mask = platform::prefix_mask(prefix.prefix_length);
            if (mask == 0 || prefix.address < kLowestUsable)
                continue;
            if (pairs.size() == max) {
                lost = true;
                break;
            }
            if (pairs.empty())
                first = prefix.address;
            pairs.push_back({bytes_of(prefix.address), bytes_of(mask)});
        }
        if (pairs.empty())
            continue;
        IfParmsHead head{};
        head.selector = ntohl(first);
        head.count = static_cast<std::uint32_t>(pairs.size());
        head.pairs_offset = static_cast<std::uint32_t>(sizeof(IfParmsHead));
        head.switches = kMulticastSwitch;
        std::vector<std::uint8_t> request(sizeof head + pairs.size() * sizeof(IfParmsPair));
        wire::ByteWriter out{wire::MutableBytes(request)};
        out.write(head);
        for (const auto& pair : pairs)
            out.write(pair);
        requests.push_back(std::move(request));
    }
    return requests;
}

WaitEnd wait_end(bool change, std::chrono::milliseconds took, std::chrono::milliseconds limit) {
    if (change)
        return WaitEnd::Change;
    return took >= limit ? WaitEnd::TimeOut : WaitEnd::Failure;
}

void IpHelperLoop(std::size_t max) {
    auto driver = driver_running() ? user::vpn_open_ioctl() : std::nullopt;
    if (!driver) {
        log_message("712 FATAL: opening driver");
        for (;;)
            std::this_thread::sleep_for(kFatalRepeat);
    }
    auto watch = platform::AddressWatch::open();
    std::optional<std::vector<platform::Link>> previous;
    for (;;) {
        const auto links = platform::list_links();
        if (!links)
            fatal_forever(1);
        const bool changed =
            !previous || previous->size() != links->size() ||
            !std::equal(links->begin(), links->end(), previous->begin(), [](const auto& a, const auto& b) {
                return a.index == b.index && a.addresses.size() == b.addresses.size() &&
                       std::equal(a.addresses.begin(), a.addresses.end(), b.addresses.begin(),
                                  [](const auto& x, const auto& y) {
                                      return x.address == y.address && x.prefix_length == y.prefix_length;
                                  });
            });
        if (changed) {
            bool lost = false;
            for (auto& request : if_parms_requests(*links, max, lost))
                user::vpn_ioctl(*driver, kSetIfParms, request, {}, "IpHelperLoop");
            if (lost)
                log_message("401 Internal error: IP addresses lost");
            previous = links;
        }
        WaitEnd end = WaitEnd::Failure;
        int error = errno;
        if (watch) {
            const auto start = std::chrono::steady_clock::now();
            const bool change = watch->wait(kWatchLimit);
            error = errno;
            end = wait_end(change,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start),
                           kWatchLimit);
        }
        if (end == WaitEnd::Change) {
            std::this_thread::sleep_for(kSettleTime);
        } else if (end == WaitEnd::Failure) {
            log_message("401 Internal error: from NotifyAddrChange: %d", error);
            std::this_thread::sleep_for(kNotifyRetry);
            watch = platform::AddressWatch::open();
        }
    }
}

int SyncRegistryThreads(bool debug) {
    std::thread(rotate_log).detach();
    std::thread([debug] {
        for (;;) {
            repair_tcpip(debug);
            std::this_thread::sleep_for(kWatchPoll);
        }
    }).detach();
    std::thread(policy_agent).detach();
    return 0;
}

}  // namespace korvell::vantaroute
