#include "driver/common/vpnip.h"

#include <gtest/gtest.h>

#include <functional>

#include "driver/common/vpnlog.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

std::uint32_t all_records() {
    std::uint32_t total = 0;
    for (const auto& row : kDropReasons)
        total += VpnLogReasonCount(row.code);
    return total;
}

struct InputCase {
    const char* name;
    std::function<void(Datagram&)> change;
    std::optional<DropReason> reason;  // nothing: passes; NoErr: dropped without a record
    std::function<void(std::vector<std::uint8_t>&)> corrupt = nullptr;
};

class IpInputCheck : public EngineTest {};

TEST_F(IpInputCheck, RefusesEachMalformedOrForgedHeaderWithItsReason) {
    const auto tcp = tcp_segment(40000, 80, 1, 0, tcp::kSyn);
    const InputCase cases[] = {
        {"sound", [](Datagram&) {}, std::nullopt},
        {"version 6", [](Datagram&) {}, DropReason::BadIpVersion, [](auto& b) { b[0] = 0x65; }},
        {"checksum before addresses", [](Datagram& d) { d.source = kLoopbackAddress; },
         DropReason::BadIpChecksum, [](auto& b) { b[ipoff::kChecksum] ^= 0x55; }},
        {"nop nop end",
         [](Datagram& d) {
             d.options = {1, 1, 0, 0};
         },
         std::nullopt},
        {"byte after end",
         [](Datagram& d) {
             d.options = {0, 1, 0, 0};
         },
         DropReason::BadIpHeader},
        {"record route", [](Datagram& d) { d.options = {7, 7, 4, 0, 0, 0, 0, 0}; }, DropReason::SourceRoute},
        {"unknown option of length 0",
         [](Datagram& d) {
             d.options = {0x99, 0, 0, 0};
         },
         DropReason::BadIpOption},
        {"two timestamps", [](Datagram& d) { d.options = {68, 4, 5, 0, 68, 4, 5, 0}; },
         DropReason::BadIpOption},
        {"option past header",
         [](Datagram& d) {
             d.options = {130, 11, 0, 0};
         },
         DropReason::BadIpOption},
        {"offset 1", [](Datagram& d) { d.flags_offset = 1; }, DropReason::BadIpFrag},
        {"first fragment, odd payload",
         [](Datagram& d) {
             d.flags_offset = kIpMoreFragments;
             d.payload.push_back(0);
         },
         DropReason::BadIpFrag},
        {"reserved flag", [](Datagram& d) { d.flags_offset = kIpReservedFlag | 8; }, DropReason::BadIpFrag},
        {"source 0.1.2.3", [](Datagram& d) { d.source = ip4(0, 1, 2, 3); }, DropReason::NoErr},
        {"source 127.0.0.1", [](Datagram& d) { d.source = kLoopbackAddress; }, DropReason::BadIpSrc},
        {"source 127.0.0.2", [](Datagram& d) { d.source = ip4(127, 0, 0, 2); }, std::nullopt},
        {"destination 127.0.0.1", [](Datagram& d) { d.destination = kLoopbackAddress; },
         DropReason::BadIpDst},
        {"our own address from outside", [](Datagram& d) { d.source = ip4(192, 0, 2, 2); },
         DropReason::PossibleSpoof},
        {"multicast source", [](Datagram& d) { d.source = ip4(224, 0, 0, 5); }, DropReason::BadIpSrc},
        {"class E destination", [](Datagram& d) { d.destination = ip4(250, 1, 1, 1); }, DropReason::BadIpDst},
        {"ICMP timestamp",
         [](Datagram& d) {
             d.protocol = kIpProtocolIcmp;
             d.payload = icmp_message(13, 0, 0, std::vector<std::uint8_t>(12));
         },
         DropReason::TossingIcmp},
        {"second fragment of ICMP",
         [](Datagram& d) {
             d.protocol = kIpProtocolIcmp;
             d.flags_offset = 2;
             d.payload = icmp_message(13, 0, 0, std::vector<std::uint8_t>(12));
         },
         std::nullopt},
        {"ICMP redirect",
         [](Datagram& d) {
             d.protocol = kIpProtocolIcmp;
             d.payload = icmp_message(kIcmpRedirect, 1, 0, std::vector<std::uint8_t>(28));
         },
         DropReason::Reserved5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d;
        d.payload = tcp;
        c.change(d);
        auto bytes = d.bytes();
        if (c.corrupt)
            c.corrupt(bytes);
        const auto before = all_records();
        const auto reason_before = c.reason ? VpnLogReasonCount(*c.reason) : 0;
        VpnPacket* p = packet_from(bytes);
        const auto verdict = VpnIpInputCheck(p);
        if (!c.reason) {
            EXPECT_EQ(verdict, Verdict::Pass);
            EXPECT_EQ(all_records(), before);
            if (verdict == Verdict::Pass)
                SysPacketFree(p);
            continue;
        }
        EXPECT_EQ(verdict, Verdict::Taken);
        if (*c.reason == DropReason::NoErr)
            EXPECT_EQ(all_records(), before);
        else
            EXPECT_EQ(VpnLogReasonCount(*c.reason), reason_before + 1);
    }
}

TEST_F(IpInputCheck, EndsTheDatagramWhereItsLengthSaysAndRefusesOneLongerThanTheFrame) {
    Datagram d;
    d.flags_offset = kIpMoreFragments;
    d.payload.assign(8, 0);  // a first fragment of 28 bytes, padded to 46 by the link
    auto bytes = d.bytes();
    bytes.resize(46, 0);
    VpnPacket* p = packet_from(bytes);
    ASSERT_EQ(VpnIpInputCheck(p), Verdict::Pass);
    EXPECT_EQ(p->length, 28u);
    SysPacketFree(p);
    bytes.resize(27);
    EXPECT_EQ(VpnIpInputCheck(packet_from(bytes)), Verdict::Taken);
    EXPECT_EQ(VpnLogReasonCount(DropReason::BadIpPacketLength), 1u);
}

TEST_F(IpInputCheck, DeliversALimitedBroadcastToTheArrivalInterfaceWithTtlOne) {
    Datagram d;
    d.destination = kLimitedBroadcast;
    d.protocol = kIpProtocolUdp;
    d.payload = udp_datagram(5000, 5000, {1, 2, 3, 4});
    VpnPacket* p = packet(d);
    ASSERT_EQ(VpnIpInputCheck(p), Verdict::Pass);
    EXPECT_TRUE(p->broadcast);
    EXPECT_EQ(p->destination_interface, &lan);
    const std::vector<std::uint8_t> bytes(p->bytes().begin(), p->bytes().end());
    EXPECT_EQ(bytes[ipoff::kTtl], 1);
    EXPECT_TRUE(ip_checksum_ok(bytes));
    SysPacketFree(p);
}

TEST_F(IpInputCheck, RefusesUnlistedTcpFlagsOnlyWhileTheCheckIsOn) {
    Datagram d;
    d.payload = tcp_segment(40000, 80, 1, 0, tcp::kSyn | tcp::kFin);
    EXPECT_EQ(run(VpnIpReceiveCheck, packet(d)), std::nullopt);
    EXPECT_EQ(VpnLogReasonCount(DropReason::BadTcpFlags), 1u);
    g_global.flagcheck_enabled = 0;
    EXPECT_NE(run(VpnIpReceiveCheck, packet(d)), std::nullopt);
}

TEST_F(IpInputCheck, RefusesTransportHeadersThatRunPastThePacket) {
    Datagram tcp;
    tcp.payload = tcp_segment(40000, 80, 1, 0, tcp::kAck);
    tcp.payload[l4off::kTcpDataOffset] = 0xF0;  // 60 bytes of header in a 20-byte segment
    EXPECT_EQ(run(VpnIpReceiveCheck, packet(tcp)), std::nullopt);
    Datagram udp;
    udp.protocol = kIpProtocolUdp;
    udp.payload = udp_datagram(53, 53, {1, 2});
    udp.payload[l4off::kUdpLength + 1] = 200;
    EXPECT_EQ(run(VpnIpReceiveCheck, packet(udp)), std::nullopt);
    EXPECT_EQ(VpnLogReasonCount(DropReason::BadIpHeader), 2u);
}

TEST_F(IpInputCheck, DeliversADhcpReplyToAnAdapterWithoutAddressWithTtlOne) {
    Interface bare;
    Datagram d;
    d.source = ip4(192, 0, 2, 1);
    d.destination = ip4(192, 0, 2, 77);
    d.protocol = kIpProtocolUdp;
    d.payload = udp_datagram(67, 68, std::vector<std::uint8_t>(240));
    VpnPacket* p = packet(d, &bare);
    ASSERT_EQ(VpnIpReceiveCheck(p), Verdict::Pass);
    EXPECT_EQ(p->destination_interface, &bare);
    EXPECT_EQ(p->data[ipoff::kTtl], 1);
    SysPacketFree(p);
}

TEST_F(IpInputCheck, HidesTheEchoIdentifierOnlyInMobileModeAndRestoresItOnTheReply) {
    const std::uint16_t id = 0x4242;
    Datagram request;
    request.source = ip4(192, 0, 2, 2);
    request.destination = ip4(198, 51, 100, 7);
    request.protocol = kIpProtocolIcmp;
    request.payload = icmp_message(kIcmpEchoRequest, 0, std::uint32_t{id} << 16 | 1, {9, 9, 9, 9});

    const auto plain = run(VpnIpOutputCheck, packet(request));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, request.bytes());

    g_global.firewall_type = 'M';
    const auto sent = run(VpnIpOutputCheck, packet(request));
    ASSERT_TRUE(sent);
    FieldView out(*const_cast<std::vector<std::uint8_t>*>(&*sent));
    EXPECT_NE(out.u16(20 + l4off::kIcmpRest), id);
    EXPECT_EQ(internet_checksum(wire::Bytes(*sent).subspan(20)), 0);

    Datagram reply;
    reply.source = request.destination;
    reply.destination = request.source;
    reply.protocol = kIpProtocolIcmp;
    reply.payload = icmp_message(kIcmpEchoReply, 0, std::uint32_t{out.u16(20 + l4off::kIcmpRest)} << 16 | 1,
                                 {9, 9, 9, 9});
    const auto delivered = run(VpnIpReceiveCheck, packet(reply));
    ASSERT_TRUE(delivered);
    FieldView in(*const_cast<std::vector<std::uint8_t>*>(&*delivered));
    EXPECT_EQ(in.u16(20 + l4off::kIcmpRest), id);
    EXPECT_EQ(internet_checksum(wire::Bytes(*delivered).subspan(20)), 0);
}

TEST_F(IpInputCheck, DropsWhatTheHostSendsFromAnAddressNoInterfaceHas) {
    Datagram d;
    d.source = ip4(10, 9, 9, 9);
    d.destination = ip4(198, 51, 100, 7);
    d.payload = tcp_segment(40000, 80, 1, 0, tcp::kSyn);
    EXPECT_EQ(run(VpnIpOutputCheck, packet(d)), std::nullopt);
    EXPECT_EQ(g_global.outbound_spoofed_packets.get(), 1u);
    // A DHCP request from 0.0.0.0 leaves in mobile mode.
    g_global.firewall_type = 'M';
    Datagram dhcp;
    dhcp.source = 0;
    dhcp.destination = kLimitedBroadcast;
    dhcp.protocol = kIpProtocolUdp;
    dhcp.payload = udp_datagram(68, 67, std::vector<std::uint8_t>(240));
    EXPECT_NE(run(VpnIpOutputCheck, packet(dhcp)), std::nullopt);
}

TEST_F(IpInputCheck, AnswersAnOversizedDontFragmentPacketToTheLocalStack) {
    lan.mtu = 1400;
    Datagram d;
    d.source = ip4(192, 0, 2, 2);
    d.destination = ip4(198, 51, 100, 7);
    d.flags_offset = kIpDontFragment;
    d.payload = tcp_segment(40000, 80, 1, 1, tcp::kAck, 8192, {}, 1460);
    EXPECT_EQ(run(VpnIpMtuCheck, packet(d)), std::nullopt);
    ASSERT_EQ(host.to_ip.size(), 1u);
    const auto& icmp = host.to_ip[0].bytes;
    FieldView view(*const_cast<std::vector<std::uint8_t>*>(&icmp));
    EXPECT_EQ(view.u32(ipoff::kDestination), ip4(192, 0, 2, 2));
    EXPECT_EQ(view.u8(20), kIcmpUnreachable);
    EXPECT_EQ(view.u8(21), kUnreachNeedFrag);
    EXPECT_EQ(view.u16(26), 1400);
    EXPECT_TRUE(ip_checksum_ok(icmp));
    EXPECT_EQ(internet_checksum(wire::Bytes(icmp).subspan(20)), 0);
    // The quoted header is the packet's own.
    EXPECT_EQ(view.u32(28 + ipoff::kDestination), ip4(198, 51, 100, 7));
}

TEST_F(IpInputCheck, RefusesAPacketForAnotherHostWhenTheDriverDoesNotRoute) {
    Datagram d;
    d.destination = ip4(203, 0, 113, 9);
    d.payload = tcp_segment(40000, 80, 1, 0, tcp::kSyn);
    VpnPacket* p = packet(d);
    p->destination_interface = nullptr;
    EXPECT_EQ(run(VpnIpForwardCheck, p), std::nullopt);
    Datagram mine;
    mine.payload = d.payload;
    VpnPacket* q = packet(mine);
    q->destination_interface = &lan;
    EXPECT_NE(run(VpnIpForwardCheck, q), std::nullopt);
}

}  // namespace
}  // namespace korvell::engine::iptest

namespace korvell::engine::iptest {
namespace {

class AddressLearning : public EngineTest {};

TEST_F(AddressLearning, AddsAnAddressTheHostClaimsWithItsKnownHardwareAndReplacesOnAnother) {
    Interface eth;
    const std::array<std::uint8_t, 6> mac = {0x02, 0, 0, 0, 0, 9};
    IfLearnAddress(eth, ip4(10, 1, 2, 3), mac);
    EXPECT_EQ(IfByAddress(ip4(10, 1, 2, 3)), &eth);
    EXPECT_EQ(eth.hardware_address, mac);
    IfLearnAddress(eth, ip4(10, 9, 9, 9), mac);
    EXPECT_EQ(eth.address_count, 2u);
    EXPECT_EQ(IfByAddress(ip4(10, 1, 2, 3)), &eth);
    EXPECT_EQ(IfByAddress(ip4(10, 9, 9, 9)), &eth);

    // What the host sends from a learnt address is no longer spoofed.
    Datagram d;
    d.source = ip4(10, 9, 9, 9);
    d.destination = ip4(198, 51, 100, 7);
    d.payload = tcp_segment(40000, 80, 1, 0, tcp::kSyn);
    EXPECT_NE(run(VpnIpOutputCheck, packet(d, &eth)), std::nullopt);

    IfLearnAddress(eth, ip4(10, 7, 7, 7), {0x02, 0, 0, 0, 0, 0x10});
    EXPECT_EQ(eth.address_count, 1u);
    EXPECT_EQ(IfByAddress(ip4(10, 1, 2, 3)), nullptr);
    EXPECT_EQ(eth.primary_address(), ip4(10, 7, 7, 7));
    IfRelease(eth);
}

}  // namespace
}  // namespace korvell::engine::iptest
