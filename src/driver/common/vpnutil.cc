// Packet utilities shared by the stages: header validation, checksums, IP identification and
// TTL, engine-built segments, the flow-keyed random value, short-lived ports and the
// configuration block.
#include "driver/common/vpnutil.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "driver/common/counter.h"
#include "driver/common/droprsn.h"
#include "driver/common/host.h"
#include "driver/common/ipview.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpntimer.h"

namespace korvell::engine {
namespace {

constexpr const char* kFile = "vpnutil.cc";
CounterSite g_not_ip_short{kFile, 101};
CounterSite g_ip_too_short{kFile, 102};
CounterSite g_header_pullup{kFile, 103};
CounterSite g_icmp_incomplete{kFile, 104};
CounterSite g_transport_short{kFile, 105};
CounterSite g_header_pullup_need{kFile, 106};
CounterSite g_ttl_expired{kFile, 107};
CounterSite g_ttl_set_pullup{kFile, 108};
CounterSite g_segments_sent{kFile, 109};
CounterSite g_tunnel_send_rejected{kFile, 110};
CounterSite g_tunnel_send_unforwarded{kFile, 111};

constexpr std::uint32_t kFirstPullup = 40;
constexpr std::uint32_t kIcmpHeader = 8;
constexpr std::uint32_t kIcmpQuoteNeed = 76;  // ICMP header, a quoted IP header of up to 60, 8 of its payload
constexpr std::uint32_t kOtherTransportNeed = 8;
constexpr std::uint8_t kIpVersion4Ihl5 = 0x45;
constexpr std::uint8_t kBuiltTcpTtl = 32;
constexpr std::uint8_t kBuiltUdpTtl = 1;
constexpr std::uint16_t kBuiltTcpIdentification = 1;
constexpr std::uint8_t kTcpDataOffset5 = 5 << 4;
constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
constexpr std::uint32_t kTeaDelta = 0x9E3779B9;

bool Drop(VpnPacket* packet, DropReason reason, CounterSite& site) {
    VpnLogPacketSimple(reason, packet);
    site.hit();
    SysPacketFree(packet);
    return false;
}

// The IP header at the packet's data, read as its layout (the caller has checked 20 bytes).
std::optional<IpHeader> ReadIp(const VpnPacket& packet) {
    return wire::ByteReader(packet.data, packet.checked_length).peek<IpHeader>();
}
void WriteIp(VpnPacket& packet, const IpHeader& ip) {
    std::memcpy(packet.data, &ip, sizeof(ip));
}

// The 16-bit word that holds TTL and protocol, as the header checksum sums it.
std::uint16_t TtlWord(const IpHeader& ip) {
    return static_cast<std::uint16_t>(ip.ttl << 8 | ip.protocol);
}

struct ShortLivedPorts {
    VpnRwLock lock;
    std::array<std::uint16_t, kShortLivedPortMax> ports{};
    std::atomic<std::size_t> count{0};
};
ShortLivedPorts g_short_lived;

struct ConfigBlock {
    VpnRwLock lock;
    std::array<std::uint8_t, kConfigBlockSize> bytes{};
};
ConfigBlock g_config_block;

EngineServices g_services;
std::atomic<std::uint16_t> g_ip_id{1};

// The header of a SHORTLIVED_PORTS request.
struct ShortLivedRequest {
    wire::le32 version;
    wire::le32 count;
    wire::le32 bytes;
};
static_assert(sizeof(ShortLivedRequest) == 12);
constexpr std::uint32_t kShortLivedVersion = 1;
constexpr std::uint32_t kRequestRefused = 1;

}  // namespace

EngineServices& VpnServices() {
    return g_services;
}

bool VpnPacketCheckHeaders(VpnPacket* packet) {
    if (packet->ether_type != kEtherTypeIp) {
        if (!VpnPacketPullup(*packet, std::min(packet->length, kFirstPullup)))
            return Drop(packet, DropReason::DebugPacket, g_not_ip_short);
        return true;
    }
    if (packet->length < kIpHeaderMin)
        return Drop(packet, DropReason::BadIpPacket, g_ip_too_short);
    if (packet->checked_length < kIpHeaderMin &&
        !VpnPacketPullup(*packet, std::min(packet->length, kFirstPullup)))
        return Drop(packet, DropReason::BadIpHeader, g_header_pullup);
    const auto ip = ReadIp(*packet);
    if (!ip)
        return Drop(packet, DropReason::BadIpHeader, g_header_pullup);
    // A header length under 20 is the IP checks' to report; here it needs the 20 bytes anyway.
    const std::uint32_t header = std::max(ip->header_length(), kIpHeaderMin);
    const std::uint16_t fragment = ip->flags_offset & kIpOffsetMask;
    std::uint32_t need = header;
    if (fragment == 0) {
        switch (ip->protocol) {
            case kIpProtocolIcmp:
                if (packet->length < header + kIcmpHeader)
                    return Drop(packet, DropReason::BadIpPacketIncomplete, g_icmp_incomplete);
                need = std::min(packet->length, header + kIcmpQuoteNeed);
                break;
            case kIpProtocolTcp:
                need = header + kTcpHeaderMin;
                break;
            default:
                need = header + kOtherTransportNeed;
                break;
        }
    }
    if (packet->checked_length >= need)
        return true;
    if (packet->length >= need) {
        if (!VpnPacketPullup(*packet, need))
            return Drop(packet, DropReason::BadIpHeader, g_header_pullup_need);
        return true;
    }
    return Drop(packet, DropReason::BadIpPacketSize, g_transport_short);
}

std::uint16_t VpnChecksum(std::span<const std::uint8_t> bytes) {
    return internet_checksum(bytes);
}

std::uint16_t VpnChecksumUpdate16(std::uint16_t checksum, std::uint16_t old_value, std::uint16_t new_value) {
    return checksum_adjust16(checksum, old_value, new_value);
}

std::uint16_t VpnChecksumUpdate32(std::uint16_t checksum, std::uint32_t old_value, std::uint32_t new_value) {
    return checksum_adjust32(checksum, old_value, new_value);
}

std::uint16_t VpnTransportChecksum(std::span<const std::uint8_t> datagram) {
    constexpr std::uint16_t kUnusable = 0xFFFF;
    const auto ip = wire::ByteReader(datagram).peek<IpHeader>();
    if (!ip)
        return kUnusable;
    const std::uint32_t header = ip->header_length();
    const std::uint32_t total = ip->total_length;
    if (header < kIpHeaderMin || header >= datagram.size() || total <= header)
        return kUnusable;
    const auto segment = datagram.subspan(header, std::min<std::size_t>(total, datagram.size()) - header);
    return internet_checksum(segment, pseudo_header_sum(ip->source, ip->destination, ip->protocol,
                                                        static_cast<std::uint32_t>(segment.size())));
}

bool VpnPacketNewIpId(VpnPacket& packet) {
    auto ip = ReadIp(packet);
    if (!ip)
        return true;
    const std::uint16_t flags = ip->flags_offset;
    if (flags != 0 && flags != kIpDontFragment)
        return true;
    auto id = g_ip_id.load(std::memory_order_relaxed);
    std::uint16_t next;
    do {
        next = static_cast<std::uint16_t>(id + 1);
        if (next == 0)
            next = 1;
    } while (!g_ip_id.compare_exchange_weak(id, next, std::memory_order_relaxed));
    ip->checksum = VpnChecksumUpdate16(ip->checksum, ip->identification, id);
    ip->identification = id;
    WriteIp(packet, *ip);
    return true;
}

namespace {

// Sets the TTL of a pulled-up header and adjusts its checksum.
void StoreTtl(VpnPacket& packet, IpHeader ip, std::uint8_t ttl) {
    const auto old_word = TtlWord(ip);
    ip.ttl = ttl;
    ip.checksum = VpnChecksumUpdate16(ip.checksum, old_word, TtlWord(ip));
    WriteIp(packet, ip);
}

}  // namespace

bool VpnPacketDecrementTtl(VpnPacket* packet) {
    if (!VpnPacketPullup(*packet, packet->checked_length))
        return false;
    const auto ip = ReadIp(*packet);
    if (!ip)
        return false;
    if (ip->ttl <= 1) {
        // A TTL of 0 cannot be decremented: it has expired as surely as 1.
        g_ttl_expired.hit();
        if (auto send = g_services.icmp_send)
            send(packet, kIcmpTimeExceeded, kIcmpTtlExceededInTransit, 0, true);
        SysPacketFree(packet);
        return false;
    }
    StoreTtl(*packet, *ip, static_cast<std::uint8_t>(ip->ttl - 1));
    return true;
}

bool VpnPacketSetTtl(VpnPacket* packet, std::uint8_t ttl) {
    const auto ip = VpnPacketPullup(*packet, packet->checked_length) ? ReadIp(*packet) : std::nullopt;
    if (!ip) {
        g_ttl_set_pullup.hit();
        SysPacketFree(packet);
        return false;
    }
    StoreTtl(*packet, *ip, ttl);
    return true;
}

namespace {

IpHeader BuildIpHeader(std::uint16_t total, std::uint8_t ttl, std::uint8_t protocol, std::uint32_t source,
                       std::uint32_t destination) {
    IpHeader ip{};
    ip.version_ihl = kIpVersion4Ihl5;
    ip.total_length = total;
    ip.identification = kBuiltTcpIdentification;
    ip.ttl = ttl;
    ip.protocol = protocol;
    ip.source = source;
    ip.destination = destination;
    ip.checksum = VpnChecksum({reinterpret_cast<const std::uint8_t*>(&ip), sizeof(ip)});
    return ip;
}

}  // namespace

VpnPacket* VpnBuildTcpPacket(Interface* interface, std::uint32_t source, std::uint32_t destination,
                             std::uint16_t source_port, std::uint16_t destination_port,
                             std::uint32_t sequence, std::uint32_t acknowledgement, std::uint16_t window,
                             std::uint8_t flags) {
    if (interface == nullptr)
        return nullptr;
    constexpr std::uint16_t kLength = sizeof(IpHeader) + sizeof(TcpHeader);
    auto* packet = SysPacketAllocate(kLength);
    if (packet == nullptr)
        return nullptr;
    const auto ip = BuildIpHeader(kLength, kBuiltTcpTtl, kIpProtocolTcp, source, destination);
    TcpHeader tcp{};
    tcp.source_port = source_port;
    tcp.destination_port = destination_port;
    tcp.sequence = sequence;
    tcp.acknowledgement = acknowledgement;
    tcp.data_offset = kTcpDataOffset5;
    tcp.flags = flags;
    tcp.window = window;
    std::memcpy(packet->data, &ip, sizeof(ip));
    std::memcpy(packet->data + sizeof(ip), &tcp, sizeof(tcp));
    tcp.checksum = VpnTransportChecksum(packet->bytes());
    std::memcpy(packet->data + sizeof(ip), &tcp, sizeof(tcp));
    packet->locally_originated = true;
    packet->interface = interface;
    packet->required_interface = interface;
    return packet;
}

void VpnSendTcpSegment(Interface* interface, SegmentDirection direction, std::uint32_t source,
                       std::uint32_t destination, std::uint16_t source_port, std::uint16_t destination_port,
                       std::uint32_t sequence, std::uint32_t acknowledgement, std::uint8_t flags) {
    g_segments_sent.hit();
    auto* packet = VpnBuildTcpPacket(interface, source, destination, source_port, destination_port, sequence,
                                     acknowledgement, 0, flags);
    if (packet == nullptr)
        return;
    if (direction == SegmentDirection::Outward) {
        VpnSendThroughTunnel(packet);
        return;
    }
    packet->required_interface = nullptr;
    packet->destination_interface = interface;
    CorvexReturnPipeline(packet);
}

VpnPacket* VpnBuildUdpPacket(Interface* interface, std::uint32_t source, std::uint32_t destination,
                             std::uint16_t source_port, std::uint16_t destination_port,
                             std::span<const std::uint8_t> payload) {
    constexpr std::size_t kHeaders = sizeof(IpHeader) + sizeof(UdpHeader);
    if (payload.size() > kPacketMax - kHeaders)
        return nullptr;
    const auto total = static_cast<std::uint16_t>(payload.size() + kHeaders);
    auto* packet = SysPacketAllocate(total);
    if (packet == nullptr)
        return nullptr;
    const auto ip = BuildIpHeader(total, kBuiltUdpTtl, kIpProtocolUdp, source, destination);
    UdpHeader udp{};
    udp.source_port = source_port;
    udp.destination_port = destination_port;
    udp.length = static_cast<std::uint16_t>(payload.size() + sizeof(UdpHeader));
    std::memcpy(packet->data, &ip, sizeof(ip));
    std::memcpy(packet->data + sizeof(ip), &udp, sizeof(udp));
    if (!payload.empty())
        std::memcpy(packet->data + kHeaders, payload.data(), payload.size());
    packet->locally_originated = true;
    packet->interface = interface;
    packet->broadcast = destination == kBroadcast;
    return packet;
}

Verdict VpnSendThroughTunnel(VpnPacket* packet) {
    auto verdict = Verdict::Pass;
    if (auto encapsulate = VpnPipelineHandler(HandlerSlot::TunnelEncapsulation))
        verdict = encapsulate(packet);
    if (verdict == Verdict::Taken)
        return Verdict::Taken;
    if (verdict != Verdict::Pass) {
        g_tunnel_send_rejected.hit();
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    if (auto forward = g_services.forward_input)
        return forward(packet), Verdict::Taken;
    g_tunnel_send_unforwarded.hit();
    SysPacketFree(packet);
    return Verdict::Taken;
}

void VpnBlockTeaEncipher(std::span<std::uint32_t> block, const std::array<std::uint32_t, 4>& key) {
    const auto n = block.size();
    if (n < 2)
        return;
    std::uint32_t z = block[n - 1];
    std::uint32_t sum = 0;
    for (auto rounds = 6 + 20 / n; rounds > 0; --rounds) {
        sum += kTeaDelta;
        const std::uint32_t e = (sum >> 2) & 3;
        for (std::size_t p = 0; p < n; ++p) {
            block[p] += (((z << 4) ^ (z >> 5)) + z) ^ (key[(p & 3) ^ e] + sum);
            z = block[p];
        }
    }
}

std::uint32_t VpnFlowRandom(std::uint32_t address1, std::uint32_t address2, std::uint16_t port1,
                            std::uint16_t port2) {
    const std::uint32_t r = SysRandom();
    const std::uint32_t t = VpnClockNow();
    std::array<std::uint32_t, 3> block{address1, address2, static_cast<std::uint32_t>(port1) << 16 | port2};
    VpnBlockTeaEncipher(block, {r, ~r ^ address1, t, ~t ^ address2});
    return block[0];
}

bool VpnShortLivedPortsSet(std::span<const std::uint16_t> ports) {
    if (ports.size() > kShortLivedPortMax)
        return false;
    WriteGuard guard(g_short_lived.lock);
    if (ports.empty() || ports[0] == 0) {
        g_short_lived.count.store(0, std::memory_order_relaxed);
        return true;
    }
    std::copy(ports.begin(), ports.end(), g_short_lived.ports.begin());
    g_short_lived.count.store(ports.size(), std::memory_order_relaxed);
    return true;
}

bool VpnShortLivedPortCheck(std::uint16_t port) {
    if (g_short_lived.count.load(std::memory_order_relaxed) == 0)
        return false;
    ReadGuard guard(g_short_lived.lock);
    const auto count = g_short_lived.count.load(std::memory_order_relaxed);
    return std::find(g_short_lived.ports.begin(), g_short_lived.ports.begin() + count, port) !=
           g_short_lived.ports.begin() + count;
}

std::size_t VpnShortLivedPortsDump(std::span<char> out) {
    ReadGuard guard(g_short_lived.lock);
    const auto count = g_short_lived.count.load(std::memory_order_relaxed);
    std::size_t used = 0;
    // Each line is cut, never overrun, when the output is short.
    auto advance = [&](int written) {
        if (written > 0)
            used += std::min(static_cast<std::size_t>(written), out.size() - used - 1);
    };
    if (out.empty())
        return 0;
    advance(VpnSprintf(out.data() + used, out.size() - used, "ShortLivedPortCount = %d\n",
                       static_cast<int>(count)));
    for (std::size_t index = 0; index < count; ++index)
        advance(VpnSprintf(out.data() + used, out.size() - used, "%04x\n", g_short_lived.ports[index]));
    return used;
}

std::uint32_t VpnShortLivedPortsRequest(std::span<const std::uint8_t> input) {
    wire::ByteReader reader(input);
    const auto request = reader.read<ShortLivedRequest>();
    if (!request || request->version != kShortLivedVersion || request->bytes == 0 ||
        request->count > kShortLivedPortMax)
        return kRequestRefused;
    // The ports must lie within both the stated byte count and the bytes actually sent.
    const std::size_t available =
        std::min<std::size_t>(request->bytes, reader.remaining()) / sizeof(std::uint16_t);
    if (request->count > available)
        return kRequestRefused;
    std::array<std::uint16_t, kShortLivedPortMax> ports{};
    const auto bytes = reader.take(request->count * sizeof(std::uint16_t));
    std::memcpy(ports.data(), bytes->data(), bytes->size());  // kept in network order
    return VpnShortLivedPortsSet(std::span(ports).first(request->count)) ? 0 : kRequestRefused;
}

NtStatus VpnConfigBlockSet(std::span<const std::uint8_t> input) {
    if (input.size() != kConfigBlockSize)
        return NtStatus::InfoLengthMismatch;
    WriteGuard guard(g_config_block.lock);
    std::copy(input.begin(), input.end(), g_config_block.bytes.begin());
    return NtStatus::Success;
}

std::span<const std::uint8_t, kConfigBlockSize> VpnConfigBlock() {
    return g_config_block.bytes;
}

}  // namespace korvell::engine
