// A fresh engine on a host kept in memory: system memory from the heap, timers that fire
// when the test moves the clock, and every frame the engine sends kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "driver/common/heap_host.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/ippath.h"
#include "driver/common/ipview.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine::iptest {

// A frame the engine handed to the host: its bytes and where it went.
struct Sent {
    std::vector<std::uint8_t> bytes;
    Interface* interface;
    std::vector<std::uint8_t> link_header;
};

class MemoryHost : public testing::HeapHost {
  public:
    std::uint64_t now_ms = 13'000'000'000'000;  // well past 2^32 ms, as a real clock is
    std::vector<Sent> to_mac, to_ip;
    std::vector<std::pair<Interface*, std::uint32_t>> echoes;
    struct LocalDatagram {
        std::uint32_t address;
        std::uint16_t port;
        std::vector<std::uint8_t> payload;
    };
    std::vector<LocalDatagram> local_datagrams;
    std::map<SysTimer*, std::uint64_t> timers;
    int forward_to_ip_answer = 0;

    void TimerArm(SysTimer& timer, std::chrono::milliseconds delay) override {
        timers[&timer] = now_ms + static_cast<std::uint64_t>(delay.count());
    }
    void TimerCancel(SysTimer& timer) override { timers.erase(&timer); }
    std::uint64_t TimeMs() override { return now_ms; }
    std::uint32_t Random() override { return 0x12345678; }
    NtStatus EventCreate(EventId) override { return NtStatus::Success; }
    void EventSet(EventId) override {}
    void EventReset(EventId) override {}
    std::optional<std::uint32_t> AreaMap(SharedArea, std::span<std::uint8_t>) override {
        return std::nullopt;
    }
    void AreaUnmap(SharedArea) override {}
    int ForwardToMac(VpnPacket* packet) override {
        keep(to_mac, packet);
        return 0;
    }
    void ForwardToMacAddressed(VpnPacket* packet, std::span<const std::uint8_t, 6>) override {
        keep(to_mac, packet);
    }
    int ForwardToIp(VpnPacket* packet) override {
        if (forward_to_ip_answer != 0)
            return forward_to_ip_answer;
        keep(to_ip, packet);
        return 0;
    }
    void LoopbackEcho(Interface* interface, std::uint32_t address) override {
        echoes.emplace_back(interface, address);
    }
    bool DatagramToLocal(std::uint32_t address, std::uint16_t port,
                         std::span<const std::uint8_t> payload) override {
        local_datagrams.push_back({address, port, {payload.begin(), payload.end()}});
        return true;
    }
    void PacketRelease(VpnPacket&) override {}
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(const VpnPacket& packet) override {
        const auto header = packet.saved_link_header();
        if (header.size() < 14)
            return std::nullopt;
        return header.subspan<6, 6>();
    }

    // Moves the clock, firing every timer that falls due on the way, in order.
    void advance(std::uint64_t ms) {
        const auto target = now_ms + ms;
        for (;;) {
            auto next = timers.end();
            for (auto at = timers.begin(); at != timers.end(); ++at)
                if (at->second <= target && (next == timers.end() || at->second < next->second))
                    next = at;
            if (next == timers.end())
                break;
            now_ms = next->second;
            SysTimer* timer = next->first;
            timers.erase(next);
            SysTimerExpired(*timer);
        }
        now_ms = target;
    }
    void advance_seconds(std::uint32_t seconds) { advance(std::uint64_t{seconds} * 1000); }

  private:
    void keep(std::vector<Sent>& into, VpnPacket* packet) {
        auto bytes = packet->bytes();
        const auto link = packet->saved_link_header();
        into.push_back({{bytes.begin(), bytes.end()}, packet->interface, {link.begin(), link.end()}});
        SysPacketFree(packet);
    }
};

inline constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// Builds IPv4 datagrams by hand: the header with its checksum, then the transport bytes.
struct Datagram {
    std::uint32_t source = ip4(198, 51, 100, 7);
    std::uint32_t destination = ip4(192, 0, 2, 2);
    std::uint8_t protocol = kIpProtocolTcp;
    std::uint8_t ttl = 64;
    std::uint16_t identification = 0x1234;
    std::uint16_t flags_offset = 0;
    std::vector<std::uint8_t> options;
    std::vector<std::uint8_t> payload;  // the transport header and data

    std::vector<std::uint8_t> bytes() const {
        const auto header = 20 + options.size();
        std::vector<std::uint8_t> out(header + payload.size());
        FieldView ip(out);
        ip.set_u8(0, static_cast<std::uint8_t>(0x40 | header / 4));
        ip.set_u16(ipoff::kTotalLength, static_cast<std::uint16_t>(out.size()));
        ip.set_u16(ipoff::kIdentification, identification);
        ip.set_u16(ipoff::kFlagsOffset, flags_offset);
        ip.set_u8(ipoff::kTtl, ttl);
        ip.set_u8(ipoff::kProtocol, protocol);
        ip.set_u32(ipoff::kSource, source);
        ip.set_u32(ipoff::kDestination, destination);
        std::copy(options.begin(), options.end(), out.begin() + 20);
        ip.set_u16(ipoff::kChecksum, internet_checksum(wire::Bytes(out).first(header)));
        std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
        // TCP and UDP carry their checksum over the pseudo-header, unless a test breaks it.
        const auto at = protocol == kIpProtocolTcp ? l4off::kTcpChecksum : l4off::kUdpChecksum;
        const bool sealed = (protocol == kIpProtocolTcp && payload.size() >= 20) ||
                            (protocol == kIpProtocolUdp && payload.size() >= 8);
        if (sealed && (flags_offset & kIpOffsetMask) == 0 && (flags_offset & kIpMoreFragments) == 0) {
            const auto length = static_cast<std::uint32_t>(payload.size());
            const std::uint32_t pseudo = (source >> 16) + (source & 0xFFFF) + (destination >> 16) +
                                         (destination & 0xFFFF) + protocol + length;
            ip.set_u16(header + at, 0);
            const auto sum = internet_checksum(wire::Bytes(out).subspan(header), pseudo);
            ip.set_u16(header + at, sum == 0 && protocol == kIpProtocolUdp ? 0xFFFF : sum);
        }
        return out;
    }
};

// A TCP header (20 bytes, or more with options) followed by data.
inline std::vector<std::uint8_t> tcp_segment(std::uint16_t source_port, std::uint16_t destination_port,
                                             std::uint32_t sequence, std::uint32_t ack, std::uint8_t flags,
                                             std::uint16_t window = 8192,
                                             std::vector<std::uint8_t> options = {}, std::size_t data = 0) {
    std::vector<std::uint8_t> out(20 + options.size() + data, 0);
    FieldView tcp(out);
    tcp.set_u16(l4off::kSourcePort, source_port);
    tcp.set_u16(l4off::kDestinationPort, destination_port);
    tcp.set_u32(l4off::kTcpSequence, sequence);
    tcp.set_u32(l4off::kTcpAck, ack);
    tcp.set_u8(l4off::kTcpDataOffset, static_cast<std::uint8_t>((20 + options.size()) / 4 << 4));
    tcp.set_u8(l4off::kTcpFlags, flags);
    tcp.set_u16(l4off::kTcpWindow, window);
    std::copy(options.begin(), options.end(), out.begin() + 20);
    return out;
}

inline std::vector<std::uint8_t> udp_datagram(std::uint16_t source_port, std::uint16_t destination_port,
                                              std::vector<std::uint8_t> data = {}) {
    std::vector<std::uint8_t> out(8 + data.size());
    FieldView udp(out);
    udp.set_u16(l4off::kSourcePort, source_port);
    udp.set_u16(l4off::kDestinationPort, destination_port);
    udp.set_u16(l4off::kUdpLength, static_cast<std::uint16_t>(out.size()));
    std::copy(data.begin(), data.end(), out.begin() + 8);
    return out;
}

inline std::vector<std::uint8_t> icmp_message(std::uint8_t type, std::uint8_t code, std::uint32_t rest,
                                              std::vector<std::uint8_t> body = {}) {
    std::vector<std::uint8_t> out(8 + body.size());
    FieldView icmp(out);
    icmp.set_u8(0, type);
    icmp.set_u8(1, code);
    icmp.set_u32(4, rest);
    std::copy(body.begin(), body.end(), out.begin() + 8);
    icmp.set_u16(2, internet_checksum(out));
    return out;
}

// The sum over a whole TCP or UDP datagram with its pseudo-header is 0 when its checksum holds.
inline bool transport_checksum_ok(const std::vector<std::uint8_t>& ip) {
    const auto info = ip_info(ip);
    const auto length = static_cast<std::uint32_t>(ip.size() - info->header_length);
    const std::uint32_t pseudo = (info->source >> 16) + (info->source & 0xFFFF) + (info->destination >> 16) +
                                 (info->destination & 0xFFFF) + info->protocol + length;
    return internet_checksum(wire::Bytes(ip).subspan(info->header_length), pseudo) == 0;
}

inline bool ip_checksum_ok(const std::vector<std::uint8_t>& ip) {
    return internet_checksum(wire::Bytes(ip).first(ip_info(ip)->header_length)) == 0;
}

class EngineTest : public ::testing::Test {
  protected:
    MemoryHost host;
    Interface lan;  // 192.0.2.2/24 on the adapter the tests receive on

    void SetUp() override {
        SysSetHost(&host);
        VpnEngineStart();
        IfTableReset();
        VpnIpPathStart();
        std::strcpy(lan.name.data(), "eth0");
        lan.hardware_address = {0x02, 0, 0, 0, 0, 2};
        lan.hardware_length = 6;
        const IfAddressPair address{ip4(192, 0, 2, 2), 0xFFFFFF00};
        IfSetAddresses(lan, std::span(&address, 1));
    }
    void TearDown() override {
        IfRelease(lan);
        VpnIpPathStop();
        IfTableReset();
        VpnEngineStop();
        SysSetHost(nullptr);
    }

    VpnPacket* packet(const Datagram& datagram, Interface* on = nullptr) {
        const auto bytes = datagram.bytes();
        VpnPacket* p = SysPacketFromBuffer(bytes);
        p->interface = on != nullptr ? on : &lan;
        return p;
    }
    VpnPacket* packet_from(const std::vector<std::uint8_t>& bytes, Interface* on = nullptr) {
        VpnPacket* p = SysPacketFromBuffer(bytes);
        p->interface = on != nullptr ? on : &lan;
        return p;
    }
};

// Runs a handler; the bytes of a packet it passes on, nothing when it took the packet.
inline std::optional<std::vector<std::uint8_t>> run(Handler handler, VpnPacket* p) {
    if (handler(p) == Verdict::Taken)
        return std::nullopt;
    auto bytes = p->bytes();
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    SysPacketFree(p);
    return out;
}

}  // namespace korvell::engine::iptest
