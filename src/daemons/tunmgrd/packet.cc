// One packet from the driver through the transforms and back; path MTU; expiry and rekey.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libvpn/ip.h"
#include "lib/libvpn/report.h"

namespace korvell::tunmgrd {

using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

namespace {

constexpr std::size_t kCommandAt = 4;
constexpr std::size_t kFlagsAt = 12;
constexpr std::size_t kTunnelIdAt = 16;
constexpr std::size_t kSequenceAt = 28;
constexpr std::size_t kIpSourceAt = 12;
constexpr std::size_t kIpDestinationAt = 16;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kEspSpiAt = 0;
constexpr std::size_t kAhSpiAt = 4;
constexpr std::size_t kKeepAliveLength = 32;
constexpr std::uint32_t kKeepAliveMark = 0xFFFFFFFF;
constexpr std::uint16_t kDefaultPathMtu = 1500;
constexpr std::uint32_t kPathMtuAge = 301;  // seconds before the value climbs one plateau
constexpr std::uint16_t kLeastMtu = 68;
// The driver's reading of a header's flags: its copy was keyed (0x10000) and allowed (0x40000).
constexpr std::uint32_t kKernelHandedBack = 0x10000 | 0x40000;

constexpr const char* kRekeyDrop = "Dropping packet because issuing rekey.";
constexpr const char* kExpiredDrop = "Dropping packet because tunnel expired.";

// A packet dropped on the way through a tunnel, with the reason in the trace file.
std::nullopt_t dropped(const char* why) {
    vpnapi::vpncomm_trace("%s", why);
    return std::nullopt;
}
constexpr const auto& kPlateaus = vpn::ip::kMtuPlateaus;

std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint32_t raw_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

}  // namespace

std::uint16_t Daemon::path_mtu(vpn::Tunnel& tunnel) {
    auto& r = tunnel.record;
    const std::uint32_t now = clock_s();
    if (r.path_mtu == 0) {
        r.path_mtu = kDefaultPathMtu;
        r.path_mtu_time = now;
    }
    if (now - r.path_mtu_time < kPathMtuAge)
        return r.path_mtu;
    const std::uint16_t value = r.path_mtu;
    const auto next = std::upper_bound(kPlateaus.begin(), kPlateaus.end(), value);
    std::uint16_t raised = value;
    if (next != kPlateaus.end())
        raised = std::min(*next, kDefaultPathMtu) > value ? std::min(*next, kDefaultPathMtu) : value;
    r.path_mtu = raised;
    r.path_mtu_time = now;
    return raised;
}

void Daemon::path_mtu_notice(vpn::Tunnel& tunnel, std::span<const std::uint8_t> icmp) {
    auto& r = tunnel.record;
    if (icmp.size() < 8 || icmp[0] != 3 || icmp[1] != 4) {
        report(event::PathMtuNotFragNeeded, {arg::hex(param::TunTunnel, r.tunnel_id),
                                             arg::integer(param::TunValue, icmp.empty() ? -1 : icmp[0])});
        return;
    }
    // The folded sum itself: a correct message sums to 0xFFFF (or 0 when all of it is zero).
    const auto sum = static_cast<std::uint16_t>(~vpn::ip::internet_checksum(icmp));
    if (sum != 0 && sum != 0xFFFF) {
        report(event::PathMtuBadChecksum,
               {arg::hex(param::TunTunnel, r.tunnel_id), arg::hex(param::TunValue, sum)});
        return;
    }
    const std::uint16_t next_hop = vpn::ip::get16(icmp, 6);
    if (next_hop > kLeastMtu && next_hop <= kDefaultPathMtu) {
        r.path_mtu = next_hop;
        r.path_mtu_time = clock_s();
        return;
    }
    // No usable next-hop MTU: the plateau below the quoted datagram's length.
    const std::uint16_t quoted = icmp.size() >= 12 ? vpn::ip::get16(icmp, 10) : 0;
    if (const auto below = vpn::ip::plateau_below(quoted)) {
        r.path_mtu = *below;
    } else {
        report(event::PathMtuEstimated, {arg::hex(param::TunTunnel, r.tunnel_id)});
        r.path_mtu = kLeastMtu;
    }
    r.path_mtu_time = clock_s();
}

Entry* Daemon::find_quoted(std::span<const std::uint8_t> icmp) {
    if (icmp.size() < kIcmpHeader + vpn::ip::kMinHeader)
        return nullptr;
    const auto quoted = icmp.subspan(kIcmpHeader);
    const std::size_t hl = vpn::ip::header_length(quoted);
    const std::uint8_t protocol = quoted[vpn::ip::kProtocolAt];
    if (hl < vpn::ip::kMinHeader || (protocol != vpn::kProtocolEsp && protocol != vpn::kProtocolAh))
        return nullptr;
    const auto spi =
        wire::load<wire::be32>(quoted, hl + (protocol == vpn::kProtocolAh ? kAhSpiAt : kEspSpiAt));
    if (!spi)
        return nullptr;
    const std::uint32_t source = raw_at(quoted, kIpSourceAt);
    const std::uint32_t destination = raw_at(quoted, kIpDestinationAt);
    for (auto& [key, entry] : table) {
        for (std::size_t d = 0; d < 2; ++d) {
            const auto& sa = entry.tunnel->direction(d);
            const auto& block =
                protocol == vpn::kProtocolAh ? entry.tunnel->blocks[d].ah : entry.tunnel->blocks[d].esp;
            if (raw_of(sa.local_gateway) == source && raw_of(sa.remote_gateway) == destination &&
                !block.empty() && vpn::block_spi(block, false) == spi->get())
                return &entry;
        }
    }
    return nullptr;
}

void Daemon::rekey_request(Entry& entry) {
    auto& r = entry.tunnel->record;
    if ((r.flags & flag::Owned) == 0)
        return;
    r.flags = r.flags | flag::Rekeying;
    const std::uint32_t id = r.tunnel_id;
    notifier.post([this, id] {
        const int status = send_request(id >> 24, vpnapi::MessageType::Rekey, id);
        if (status != vpnapi::kOk) {
            report(event::TunRekeyFailed, {arg::hex(param::Slot1, id), arg::integer(param::Slot2, status)});
            return;
        }
        auto write = lock_for_writing();
        if (Entry* e = find(id); e != nullptr && (e->tunnel->record.flags & flag::Expired) == 0)
            e->tunnel->record.flags = e->tunnel->record.flags & ~flag::Rekeying;
    });
}

void Daemon::try_kernel_key(Entry& entry) {
    if ((entry.tunnel->record.flags & (flag::KernelTried | flag::Rekeying | flag::KernelKeyed)) == 0)
        kernel_key(entry);
}

void Daemon::expire(Entry& entry) {
    auto& r = entry.tunnel->record;
    if ((r.flags & flag::Rekeying) != 0)
        return;
    r.flags = r.flags | flag::Expired;
    r.last_rekey_minute = minute.load();
    rekey_request(entry);
}

bool Daemon::rekey_check(Entry& entry) {
    auto& r = entry.tunnel->record;
    const std::uint32_t now = minute.load();
    const bool first =
        (r.flags & flag::Unkeyed) != 0 && r.last_rekey_minute == 0 && (r.flags & flag::Rekeying) == 0;
    if (!first) {
        if ((r.flags & flag::Rekeying) == 0)
            return false;
        if (now - r.last_rekey_minute <= static_cast<std::uint32_t>(settings.rekey_frequency))
            return false;
    }
    if (settings.debug > 0)
        vpnapi::vpncomm_trace(first ? "rekeying template tunnel %s" : "rekeying expired tunnel %s",
                              vpn::handle_text(r).c_str());
    r.last_rekey_minute = now;
    rekey_request(entry);
    return true;
}

bool Daemon::volume_expired(Entry& entry, std::size_t length, bool outbound) {
    auto& r = entry.tunnel->record;
    if ((r.flags & (flag::Unkeyed | flag::Expired)) != 0)
        return true;
    if (r.hard_volume_kb == 0)
        return false;
    if ((r.flags & flag::KernelRefresh) != 0)
        kernel_query(entry);
    const std::uint64_t count = outbound ? r.bytes_sent : r.bytes_received;
    const std::uint64_t soft = r.soft_volume_kb * vpn::kVolumeUnit;
    const std::uint64_t hard = r.hard_volume_kb * vpn::kVolumeUnit;
    if (count + length < soft || count <= hard)
        return false;
    if (settings.debug > 0)
        vpnapi::vpncomm_trace("Tunnel 0x%x exceeded hard volume exp", static_cast<unsigned>(r.tunnel_id));
    expire(entry);
    return true;
}

void Daemon::timer_pass() {
    auto write = lock_for_writing();
    const std::uint32_t now = minute.load();
    const auto query_interval = static_cast<std::uint32_t>(settings.query_peer_interval);
    for (auto& [key, entry] : table) {
        auto& r = entry.tunnel->record;
        if ((r.flags & flag::QueryPeer) != 0 && (r.flags & flag::KernelKeyed) != 0 &&
            now - r.last_inbound_minute >= query_interval) {
            const std::uint64_t before = r.bytes_received;
            if (kernel_query(entry) == 0 && r.bytes_received != 0 && r.bytes_received == before) {
                r.last_inbound_minute = now;
                query_peer(r.tunnel_id);
            }
        }
        // A template has no keys: it counts as expired, so its first pass asks for its keys.
        if ((r.flags & flag::Unkeyed) != 0) {
            expire(entry);
            continue;
        }
        bool expired = false;
        const std::uint32_t age = now - r.creation_minute;
        // From the soft lifetime on, the kernel hands the tunnel's packets back to this daemon.
        if (r.hard_lifetime_minutes != 0 && age >= r.soft_lifetime_minutes)
            kernel_unkey(entry);
        if (r.hard_lifetime_minutes != 0 && age > r.hard_lifetime_minutes) {
            if (settings.debug > 0)
                vpnapi::vpncomm_trace("Tunnel 0x%x exceeded hard max lifetime of %u min",
                                      static_cast<unsigned>(r.tunnel_id),
                                      static_cast<unsigned>(r.hard_lifetime_minutes));
            expired = true;
        }
        r.minute_stamp = r.minute_stamp + static_cast<std::uint32_t>(settings.timer_frequency);
        bool idle_expired = r.hard_idle_minutes != 0 && r.minute_stamp > r.hard_idle_minutes;
        if (idle_expired && (r.flags & flag::KernelKeyed) != 0) {
            kernel_query(entry);
            idle_expired = r.minute_stamp >= r.hard_idle_minutes;
            if (idle_expired)
                kernel_unkey(entry);
        }
        if (idle_expired) {
            if (settings.debug > 0)
                vpnapi::vpncomm_trace("Tunnel 0x%x exceeded hard inactive time of %u min",
                                      static_cast<unsigned>(r.tunnel_id),
                                      static_cast<unsigned>(r.hard_idle_minutes));
            expired = true;
        }
        // A UDP-encapsulated tunnel keeps the NAT mapping on its path open while it is idle.
        const bool idle_limit = r.hard_idle_minutes != 0;
        if ((r.flags & flag::KeepAlive) != 0 && r.mode == static_cast<std::uint16_t>(vpn::TunnelMode::Udp) &&
            vpn::remote_udp_port(r) != 0 && r.minute_stamp > 1 && (!idle_limit || expired)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, &r.peer, sizeof peer);
            send_keepalive(peer, vpn::remote_udp_port(r));
        }
        if (expired)
            expire(entry);
    }
    write.unlock();
    template_clear_marks();
}

std::optional<std::span<const std::uint8_t>> Daemon::packet_input(PacketBuffer& buffer, std::size_t length) {
    if (length < kPacketHeader || length > kReadArea)
        return std::nullopt;
    const auto area = buffer.read_area();
    std::array<std::uint8_t, kPacketHeader> header{};
    std::copy_n(area.begin(), kPacketHeader, header.begin());
    const std::uint8_t command = header[kCommandAt];
    const std::uint32_t header_flags = le32_at(header, kFlagsAt);
    const std::uint32_t tunnel_id = le32_at(header, kTunnelIdAt);
    const std::size_t slot = tunnel_id & 1;

    vpn::PacketBuffer pb{std::span(buffer.bytes), kHeadRoom, length - kPacketHeader};
    const auto packet = pb.packet();
    const bool has_ip = packet.size() >= vpn::ip::kMinHeader;

    switch (static_cast<vpn::PacketCommand>(command)) {
        case vpn::PacketCommand::AdapterChanged:
            refresh_interfaces();
            report(event::TunAdaptersChanged);
            if (settings.notify_ikehostd)
                notifier.post([] {
                    vpnapi::ConnHandle out;
                    vpnapi::vpncomm_send_adapter_changes(&out, kIkehostd, kSendTimeout, true);
                });
            return std::nullopt;
        case vpn::PacketCommand::IcmpError: {
            if (!has_ip || packet[vpn::ip::kProtocolAt] != vpn::kProtocolIcmp) {
                report(event::TunnelIcmpNotIcmp);
                return std::nullopt;
            }
            const std::size_t hl = vpn::ip::header_length(packet);
            if (hl < vpn::ip::kMinHeader || hl > packet.size())
                return std::nullopt;
            const auto icmp = packet.subspan(hl);
            // An error that arrived from the network names no tunnel: its quoted packet does.
            Entry* e = find(tunnel_id);
            if (e == nullptr)
                e = find_quoted(icmp);
            if (e != nullptr) {
                std::lock_guard hold(stripe(e->tunnel->record.tunnel_id));
                path_mtu_notice(*e->tunnel, icmp);
            }
            return std::nullopt;
        }
        case vpn::PacketCommand::Encapsulate:
        case vpn::PacketCommand::Decapsulate:
            break;
        default:
            report(event::TunnelUnknownCommand,
                   {arg::text(param::TunDetail, "VPN_IO=" + std::to_string(command))});
            return std::nullopt;
    }

    const bool outbound = command == static_cast<std::uint8_t>(vpn::PacketCommand::Encapsulate);
    std::lock_guard hold(stripe(tunnel_id));
    Entry* e = find(tunnel_id);
    if (e == nullptr) {
        if (settings.debug > 0)
            vpnapi::vpncomm_trace("Ignoring packet - cannot find tunnel id 0x%x",
                                  static_cast<unsigned>(tunnel_id));
        if (!outbound && has_ip)
            template_check(raw_at(packet, kIpSourceAt), raw_at(packet, kIpDestinationAt));
        return std::nullopt;
    }
    auto& r = e->tunnel->record;
    if ((header_flags & flag::ExpiredInKernel) != 0) {
        if ((r.flags & flag::Rekeying) == 0)
            r.flags = r.flags | flag::Expired;
        // The driver gave up its keyed copy: its keys and counts come back here.
        if ((header_flags & kKernelHandedBack) == kKernelHandedBack && (r.flags & flag::KernelKeyed) != 0)
            kernel_unkey(*e);
    }

    vpn::XformCall call{e->tunnel.get(), &e->ciphers[slot], slot, le32_at(header, kSequenceAt),
                        raw_at(header, 0)};
    if (outbound) {
        // The probe goes to the owning daemon whichever node carries the traffic: before the owner test.
        if ((r.flags & flag::QueryPeer) != 0 &&
            minute.load() - r.last_inbound_minute >=
                static_cast<std::uint32_t>(settings.query_peer_interval)) {
            r.last_inbound_minute = minute.load();
            query_peer(r.tunnel_id);
        }
        if ((r.flags & flag::Owned) == 0)
            return dropped("Dropping packet because not owner.");
        {
            std::lock_guard hold_expiry(expiry);
            if (rekey_check(*e))
                return dropped(kRekeyDrop);
            if (volume_expired(*e, pb.length, true))
                return dropped(kExpiredDrop);
            r.minute_stamp = 0;
        }
        log_packet(settings, pb.packet(), *e->tunnel);
        const std::size_t before = pb.length;
        r.last_outbound_sequence = call.sequence;
        call.path_mtu = path_mtu(*e->tunnel);
        const auto outcome = transforms->encapsulate(pb, call);
        if (outcome == vpn::XformOutcome::Dropped)
            return dropped("VpnEncapsulate fails");
        if (call.expired)
            expire(*e);
        if (outcome == vpn::XformOutcome::FragmentationNeeded) {
            header[kCommandAt] = static_cast<std::uint8_t>(vpn::PacketCommand::IcmpError);
        } else {
            std::lock_guard hold_expiry(expiry);
            r.bytes_sent = r.bytes_sent + before;
            try_kernel_key(*e);
        }
    } else {
        if (!has_ip) {
            report(event::TunInboundProtocol, {arg::integer(param::Slot1, -1)});
            return std::nullopt;
        }
        const std::uint8_t protocol = packet[vpn::ip::kProtocolAt];
        if (protocol != vpn::kProtocolEsp && protocol != vpn::kProtocolAh &&
            protocol != vpn::kProtocolSwipe && protocol != vpn::kProtocolUdp) {
            report(event::TunInboundProtocol, {arg::integer(param::Slot1, protocol)});
            return std::nullopt;
        }
        if (transforms->decapsulate(pb, call) != vpn::XformOutcome::Done)
            return dropped("VpnDecapsulate fails");
        const auto result = pb.packet();
        const std::size_t hl = vpn::ip::header_length(result);
        if (result.size() == kKeepAliveLength && result[vpn::ip::kProtocolAt] == vpn::kProtocolUdp &&
            hl == 20 && vpn::ip::get16(result, hl + 2) == settings.encap_port &&
            le32_at(result, hl + 8) == kKeepAliveMark)
            return std::nullopt;
        if (settings.verify_exit && !vpn::exit_check(result, *e->tunnel, slot, settings.allow_icmp_exit)) {
            report(event::XformExitRefused, {arg::hex(param::Slot1, tunnel_id)});
            return std::nullopt;
        }
        log_packet(settings, result, *e->tunnel);
        std::lock_guard hold_expiry(expiry);
        if (rekey_check(*e))
            return dropped(kRekeyDrop);
        if (volume_expired(*e, pb.length, false))
            return dropped(kExpiredDrop);
        r.bytes_received = r.bytes_received + pb.length;
        r.minute_stamp = 0;
        r.last_inbound_minute = minute.load();
        try_kernel_key(*e);
    }

    // The saved header goes back right in front of the result.
    if (pb.start < kPacketHeader) {
        std::memmove(buffer.bytes.data() + kPacketHeader, buffer.bytes.data() + pb.start, pb.length);
        pb.start = kPacketHeader;
    }
    std::copy(header.begin(), header.end(),
              buffer.bytes.begin() + static_cast<std::ptrdiff_t>(pb.start - kPacketHeader));
    return std::span<const std::uint8_t>(buffer.bytes)
        .subspan(pb.start - kPacketHeader, pb.length + kPacketHeader);
}

}  // namespace korvell::tunmgrd
