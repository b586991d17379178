// Kernel keys of a tunnel, template re-keying of gateways, and the write hold that packet threads
// give way to.
#include <algorithm>
#include <cstring>
#include <vector>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libvpn/report.h"

namespace korvell::tunmgrd {

using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

namespace {

constexpr std::uint16_t kSwipeKinds = static_cast<std::uint16_t>(vpn::TunnelKind::Ah);
constexpr std::uint16_t kCompressionBit = static_cast<std::uint16_t>(vpn::TunnelKind::Compression);
constexpr std::uint16_t kHighestKernelEsp = static_cast<std::uint16_t>(vpn::EspType::NullSha1);
constexpr std::uint16_t kDeflate = 2;
constexpr std::uint16_t kLzs = 3;

std::uint64_t join(std::uint32_t low, std::uint32_t high) {
    return std::uint64_t{high} << 32 | low;
}

TunnelKeyRequest request_for(const vpn::TunnelRecord& r) {
    TunnelKeyRequest q{};
    q.tunnel_id = r.tunnel_id;
    return q;
}

}  // namespace

std::unique_lock<std::shared_mutex> Daemon::lock_for_writing() {
    ++writers_waiting;
    if (wake_ring)
        wake_ring();
    std::unique_lock hold(main);
    --writers_waiting;
    return hold;
}

bool Daemon::kernel_keyable(const vpn::Tunnel& tunnel) const {
    const auto& sa = tunnel.direction(0);
    return (sa.ah_type != 0) != (sa.esp_type != 0);
}

int Daemon::kernel_key(Entry& entry) {
    auto& r = entry.tunnel->record;
    r.flags = r.flags | flag::KernelTried;
    if (!kernel_keyable(*entry.tunnel) || (r.flags & flag::KernelKeyed) != 0)
        return 0;
    const auto& sa = entry.tunnel->direction(0);
    const bool compressed = (sa.tunnel_type & kCompressionBit) != 0;
    if (sa.esp_type > kHighestKernelEsp || sa.tunnel_type < kSwipeKinds ||
        r.mode == static_cast<std::uint16_t>(vpn::TunnelMode::Udp) ||
        (compressed && sa.compression != kDeflate && sa.compression != kLzs))
        return 0;
    const bool esp = sa.esp_type != 0;
    const std::size_t length = sa.key_block_size;
    TunnelKeyRequest q = request_for(r);
    q.key_block_length = static_cast<std::uint32_t>(length);
    q.inbound_low = static_cast<std::uint32_t>(r.bytes_received);
    q.inbound_high = static_cast<std::uint32_t>(r.bytes_received >> 32);
    q.outbound_low = static_cast<std::uint32_t>(r.bytes_sent);
    q.outbound_high = static_cast<std::uint32_t>(r.bytes_sent >> 32);
    q.path_mtu = r.path_mtu;
    q.key_block1 = 1;
    q.key_block2 = 1;
    std::vector<std::uint8_t> buffer(sizeof q + 2 * length);
    std::memcpy(buffer.data(), &q, sizeof q);
    for (std::size_t d = 0; d < 2; ++d) {
        const auto& block = esp ? entry.tunnel->blocks[d].esp : entry.tunnel->blocks[d].ah;
        std::copy_n(block.begin(), std::min(block.size(), length),
                    buffer.begin() + static_cast<std::ptrdiff_t>(sizeof q + d * length));
    }
    std::array<std::uint8_t, sizeof(TunnelKeyRequest)> answer{};
    std::size_t transferred = 0;
    const auto status = driver->request(ioctl::TunnelKey, buffer, answer, transferred);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    if (status != 0) {
        report(event::TunKernelKeyFailed,
               {arg::hex(param::Slot1, r.tunnel_id), arg::hex(param::Slot2, status)});
        return -1;
    }
    r.flags = (r.flags & ~flag::KernelTried) | flag::KernelKeyed;
    return 0;
}

// The driver's counters stand still for packets this daemon carried, so each count keeps the
// larger of the two.
void Daemon::kernel_answer(Entry& entry, const TunnelKeyRequest& a) {
    auto& r = entry.tunnel->record;
    r.bytes_received = std::max<std::uint64_t>(r.bytes_received, join(a.inbound_low, a.inbound_high));
    r.bytes_sent = std::max<std::uint64_t>(r.bytes_sent, join(a.outbound_low, a.outbound_high));
    r.minute_stamp = std::min<std::uint32_t>(r.minute_stamp, a.idle_minutes);
    if (a.path_mtu != 0)
        r.path_mtu = a.path_mtu;
    r.path_mtu_time = clock_s();
}

int Daemon::kernel_unkey(Entry& entry) {
    auto& r = entry.tunnel->record;
    if ((r.flags & flag::KernelKeyed) == 0 || !kernel_keyable(*entry.tunnel))
        return 0;
    TunnelKeyRequest q = request_for(r);
    q.key_block_length = entry.tunnel->direction(0).esp_type != 0 ? kUnkeyEspLength : kUnkeyAhLength;
    q.key_block1 = 1;
    q.key_block2 = 1;
    // The request alone goes in; the answer has room for the blocks the driver gives back.
    std::vector<std::uint8_t> answer(sizeof q + 2 * q.key_block_length);
    std::size_t transferred = 0;
    const auto status =
        driver->request(ioctl::TunnelUnkey, std::span(reinterpret_cast<const std::uint8_t*>(&q), sizeof q),
                        answer, transferred);
    if (status != 0 || transferred < sizeof(TunnelKeyRequest)) {
        report(event::TunKernelUnkeyFailed,
               {arg::hex(param::Slot1, r.tunnel_id), arg::hex(param::Slot2, status)});
        return -1;
    }
    TunnelKeyRequest a;
    std::memcpy(&a, answer.data(), sizeof a);
    std::fill(answer.begin(), answer.end(), std::uint8_t{0});  // key material handed back
    kernel_answer(entry, a);
    r.flags = r.flags & ~flag::KernelKeyed;
    return 0;
}

int Daemon::kernel_query(Entry& entry) {
    auto& r = entry.tunnel->record;
    if ((r.flags & flag::KernelKeyed) == 0)
        return 0;
    const TunnelKeyRequest q = request_for(r);
    TunnelKeyRequest a{};
    std::size_t transferred = 0;
    const auto status =
        driver->request(ioctl::TunnelQuery, std::span(reinterpret_cast<const std::uint8_t*>(&q), sizeof q),
                        std::span(reinterpret_cast<std::uint8_t*>(&a), sizeof a), transferred);
    if (status != 0 || transferred < sizeof a)
        return -1;
    kernel_answer(entry, a);
    if ((a.flags & kKernelExpired) != 0)
        r.flags = r.flags | flag::Expired;
    r.flags = r.flags | (a.flags & kKernelUnkeyed);
    return 0;
}

void Daemon::reset_template_timeouts() {
    auto write = lock_for_writing();
    for (auto& [key, entry] : table) {
        auto& r = entry.tunnel->record;
        if ((r.flags & (flag::Expired | flag::Unkeyed)) != 0)
            r.last_rekey_minute = 0;
    }
}

void Daemon::template_register(std::uint32_t gateway) {
    std::lock_guard hold(template_lock);
    template_gateways.insert(gateway);
}

void Daemon::template_check(std::uint32_t source, std::uint32_t destination) {
    {
        std::lock_guard hold(template_lock);
        if (!template_gateways.contains(source) || !template_asked.insert(source).second)
            return;
    }
    if (!send_rekey_template)
        return;
    // Host byte order: source, 0, destination.
    std::array<std::uint8_t, vpnapi::kRekeyTemplateBody> body{};
    const std::uint32_t words[3] = {__builtin_bswap32(source), 0, __builtin_bswap32(destination)};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            body[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    notifier.post([this, body] { send_rekey_template(body); });
}

void Daemon::template_clear_marks() {
    std::lock_guard hold(template_lock);
    template_asked.clear();
}

void Daemon::query_peer(std::uint32_t tunnel_id) {
    notifier.post(
        [this, tunnel_id] { send_request(tunnel_id >> 24, vpnapi::MessageType::QueryPeer, tunnel_id); });
}

}  // namespace korvell::tunmgrd
