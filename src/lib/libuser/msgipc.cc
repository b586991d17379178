// The loopback ports of the log service: connections and listeners on 127.0.0.1, sending with a
// bounded patience for non-blocking sockets, and receiving a whole count of bytes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "lib/libuser/config.h"
#include "lib/libuser/event.h"
#include "platform/socket.h"

namespace korvell::user {

namespace {

constexpr std::uint32_t kDefaultMaxStalls = 4;
constexpr std::uint32_t kDefaultStallTimeoutUs = 250000;
constexpr std::uint64_t kMicrosPerSecond = 1000000;

struct PortTableRow {
    std::uint32_t flag;  // 0: the log port, chosen when no other flag is present
    const char* key;
    int fallback;
};

// Tested in this order; the last flag present wins.
constexpr PortTableRow kPortTable[] = {
    {0, "logkeeperd.logPort", ipc::kDefaultLogPort},
    {ipc::kNotifyPort, "logkeeperd.notifyPort", ipc::kDefaultNotifyPort},
    {ipc::kTranslatePort, "logkeeperd.translatePort", ipc::kDefaultTranslatePort},
    {ipc::kRolloverPort, "logkeeperd.rolloverPort", ipc::kDefaultRolloverPort},
};

int configured_number(const char* key, int fallback) {
    return config_get_number(key, fallback);
}

// Process-wide; never destroyed, since threads may still send while the process ends.
struct IpcSettings {
    std::atomic<PortNumberSource> source{configured_number};
    std::atomic<std::uint32_t> max_stalls{kDefaultMaxStalls};
    std::atomic<std::uint32_t> stall_timeout_us{kDefaultStallTimeoutUs};
};

IpcSettings& settings() {
    static IpcSettings* const instance = new IpcSettings;
    return *instance;
}

std::uint32_t network_order(std::uint32_t host) {
    const wire::be32 field(host);
    std::uint32_t out;
    std::memcpy(&out, &field, sizeof out);
    return out;
}

std::uint16_t network_order16(std::uint16_t host) {
    const wire::be16 field(host);
    std::uint16_t out;
    std::memcpy(&out, &field, sizeof out);
    return out;
}

// Stall times come from the monotonic clock: they measure patience, not the time of day.
EventStamp monotonic_now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
    return {static_cast<std::uint32_t>(seconds.count()), static_cast<std::uint32_t>(micros.count())};
}

std::uint64_t micros_since(const msgIPC_port& port, const EventStamp& now) {
    const std::uint64_t then = port.stall_seconds * kMicrosPerSecond + port.stall_microseconds;
    const std::uint64_t at = now.seconds * kMicrosPerSecond + now.microseconds;
    return at > then ? at - then : 0;
}

// Counts a stall: the first one, or one that comes more than the timeout after the last counted.
void count_stall(msgIPC_port& port, std::uint32_t timeout_us) {
    const EventStamp now = monotonic_now();
    if (port.stall_seconds == 0 && port.stall_microseconds == 0) {
        port.stall_count = 1;
    } else if (micros_since(port, now) > timeout_us) {
        ++port.stall_count;
    } else {
        return;
    }
    port.stall_seconds = now.seconds;
    port.stall_microseconds = now.microseconds;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

msgIPC_port::~msgIPC_port() {
    platform::UniqueFd closing(socket);
}

void msgIPC_set_port_source(PortNumberSource source) {
    settings().source = source != nullptr ? source : configured_number;
}

int msgIPC_port_number(std::uint32_t flags) {
    const PortTableRow* chosen = &kPortTable[0];
    for (const auto& row : kPortTable)
        if (row.flag != 0 && (flags & row.flag) != 0)
            chosen = &row;
    return settings().source.load()(chosen->key, chosen->fallback);
}

PortHandle msgIPC_open(std::uint32_t flags) {
    return msgIPC_open_number(flags, msgIPC_port_number(flags));
}

bool msgIPC_open_into(msgIPC_port& port, std::uint32_t flags, int number) {
    if (port.socket >= 0 || number <= 0 || number > std::numeric_limits<std::uint16_t>::max())
        return false;
    const platform::Ipv4Endpoint endpoint{network_order(platform::kLoopbackAddress),
                                          network_order16(static_cast<std::uint16_t>(number))};
    platform::UniqueFd fd = (flags & ipc::kListen) != 0
                                ? platform::tcp_listen(endpoint, std::numeric_limits<int>::max())
                                : platform::tcp_connect(endpoint);
    if (!fd)
        return false;
    port.flags = flags;
    port.socket = fd.release();
    port.stall_count = 0;
    port.stall_seconds = 0;
    port.stall_microseconds = 0;
    return true;
}

PortHandle msgIPC_open_number(std::uint32_t flags, int number) {
    auto port = std::make_unique<msgIPC_port>();
    if (!msgIPC_open_into(*port, flags, number))
        return nullptr;
    return port;
}

PortHandle msgIPC_accept(msgIPC_port& listener) {
    platform::PeerAddress peer;
    platform::UniqueFd fd = platform::accept_connection(listener.socket, &peer);
    if (!fd)
        return nullptr;
    // Only programs of this host may log; anything else is closed at once.
    if (peer.family != platform::PeerAddress::Family::Ipv4 ||
        peer.ipv4.address != network_order(platform::kLoopbackAddress))
        return nullptr;
    auto port = std::make_unique<msgIPC_port>();
    port->flags = listener.flags & ~ipc::kListen;
    port->socket = fd.release();
    return port;
}

void msgIPC_close(PortHandle& port) {
    port.reset();
}

std::size_t msgIPC_recv(msgIPC_port& port, void* buffer, std::size_t n) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        const long result = platform::receive_some(port.socket, {bytes + got, n - got});
        if (result > 0) {
            got += static_cast<std::size_t>(result);
        } else if (result < 0 && would_block(errno)) {
            return got;
        } else {
            return 0;
        }
    }
    return got;
}

long msgIPC_send(msgIPC_port& port, const void* buffer, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::uint32_t max_stalls = settings().max_stalls;
    const std::uint32_t timeout_us = settings().stall_timeout_us;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(timeout_us));
    std::size_t sent = 0;
    while (sent < n) {
        const long result = platform::send_some(port.socket, {bytes + sent, n - sent}, true);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            port.stall_seconds = 0;
            port.stall_microseconds = 0;
            continue;
        }
        if (result == 0 || !would_block(errno))
            return -1;
        count_stall(port, timeout_us);
        const auto ready = platform::wait_writable(port.socket, wait);
        if (ready == platform::Readiness::Failed)
            return -1;
        if (ready == platform::Readiness::TimedOut && port.stall_count >= max_stalls)
            return -1;
    }
    return static_cast<long>(n);
}

void msgIPC_set_send_retry(std::uint32_t max_stalls, std::uint32_t stall_timeout_us) {
    settings().max_stalls = max_stalls;
    settings().stall_timeout_us = stall_timeout_us;
}

}  // namespace korvell::user
