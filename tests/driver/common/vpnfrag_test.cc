#include "driver/common/vpnfrag.h"

#include <gtest/gtest.h>

#include <numeric>

#include "driver/common/vpnlog.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

class Reassembly : public EngineTest {
  protected:
    std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(64);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
        return bytes;
    }();

    // A piece of `data` as a fragment of datagram 0x1234.
    VpnPacket* piece(std::uint32_t offset, std::uint32_t length, bool more, std::uint8_t ttl = 30) {
        Datagram d;
        d.protocol = kIpProtocolUdp;
        d.ttl = ttl;
        d.flags_offset = static_cast<std::uint16_t>(offset / 8 | (more ? kIpMoreFragments : 0));
        d.payload.assign(data.begin() + offset, data.begin() + offset + length);
        return packet(d);
    }
};

TEST_F(Reassembly, RebuildsADatagramFromFragmentsInAnyOrderAndDropsADuplicate) {
    EXPECT_EQ(VpnFragReAssemble(piece(32, 32, false)), nullptr);
    EXPECT_EQ(VpnFragReAssemble(piece(0, 16, true)), nullptr);
    EXPECT_EQ(VpnFragReAssemble(piece(0, 16, true)), nullptr);  // duplicate
    EXPECT_EQ(g_fragmentation.fragments_discarded.get(), 1u);
    VpnPacket* whole = VpnFragReAssemble(piece(16, 16, true));
    ASSERT_NE(whole, nullptr);
    const std::vector<std::uint8_t> bytes(whole->bytes().begin(), whole->bytes().end());
    ASSERT_EQ(bytes.size(), 20u + 64u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 20));
    const auto ip = ip_info(bytes);
    EXPECT_EQ(ip->total_length, 84u);
    EXPECT_EQ(ip->flags_offset, 0);
    EXPECT_TRUE(ip_checksum_ok(bytes));
    EXPECT_EQ(g_fragmentation.packets_reassembled.get(), 1u);
    EXPECT_EQ(VpnFragState().total_bytes, 0u);
    SysPacketFree(whole);
}

TEST_F(Reassembly, DiscardsTheChainWhenFragmentsDisagree) {
    EXPECT_EQ(VpnFragReAssemble(piece(0, 16, true)), nullptr);
    data[3] ^= 0xFF;
    EXPECT_EQ(VpnFragReAssemble(piece(0, 16, true)), nullptr);  // same offset, other bytes
    EXPECT_EQ(g_fragmentation.chains_discarded.get(), 1u);
    EXPECT_EQ(VpnLogReasonCount(DropReason::BadIpFrag), 1u);
    EXPECT_EQ(VpnFragState().chains, nullptr);

    // An overlap with equal bytes discards the chain too.
    EXPECT_EQ(VpnFragReAssemble(piece(0, 24, true)), nullptr);
    EXPECT_EQ(VpnFragReAssemble(piece(16, 16, true)), nullptr);
    EXPECT_EQ(g_fragmentation.chains_discarded.get(), 2u);
    EXPECT_EQ(VpnFragState().chains, nullptr);
}

TEST_F(Reassembly, LetsANonFragmentThroughUntouchedAndRefusesAnEmptyMiddleFragment) {
    Datagram d;
    d.payload = tcp_segment(1, 2, 3, 4, tcp::kAck);
    VpnPacket* p = packet(d);
    EXPECT_EQ(VpnFragReAssemble(p), p);
    SysPacketFree(p);
    EXPECT_EQ(VpnFragReAssemble(piece(8, 0, true)), nullptr);
    EXPECT_EQ(g_fragmentation.fragments_bad.get(), 1u);
}

TEST_F(Reassembly, ForgetsAnIncompleteChainAtTheFirstSweepAfterItsTtl) {
    EXPECT_EQ(VpnFragReAssemble(piece(0, 16, true, 5)), nullptr);
    host.advance_seconds(4);
    VpnFragSweep();
    EXPECT_NE(VpnFragState().chains, nullptr);
    host.advance_seconds(60);  // the cleanup timer marks a sweep due; the next call performs it
    Datagram other;
    other.payload = tcp_segment(1, 2, 3, 4, tcp::kAck);
    VpnPacket* p = packet(other);
    EXPECT_EQ(VpnFragReAssemble(p), p);
    SysPacketFree(p);
    EXPECT_EQ(VpnFragState().chains, nullptr);
    EXPECT_EQ(g_fragmentation.chains_timed_out.get(), 1u);
}

TEST_F(Reassembly, PurgesEverythingOnceHeldFragmentsPassTheQueueBudget) {
    g_global.max_user_queue_memory = 1000;
    Datagram d;
    d.protocol = kIpProtocolUdp;
    d.flags_offset = kIpMoreFragments;
    d.payload.assign(400, 7);
    for (std::uint16_t id = 1; id <= 3; ++id) {
        d.identification = id;
        EXPECT_EQ(VpnFragReAssemble(packet(d)), nullptr);
    }
    EXPECT_LE(VpnFragState().total_bytes, 1000u);
    EXPECT_GE(g_fragmentation.chains_purged.get(), 2u);
}

class Fragmentation : public EngineTest {};

TEST_F(Fragmentation, CutsA4000ByteDatagramFor1500BytesInto1480_1480_1020) {
    Datagram d;
    d.protocol = kIpProtocolUdp;
    d.payload.assign(3980, 0);
    for (std::size_t i = 0; i < d.payload.size(); ++i)
        d.payload[i] = static_cast<std::uint8_t>(i * 7);
    const auto original = d.bytes();
    PacketList out;
    ASSERT_TRUE(VpnStdFragDeAssemble(packet(d), 1500, out));
    ASSERT_EQ(out.size(), 3u);
    const std::uint32_t expected[] = {1480, 1480, 1020};
    std::vector<std::uint8_t> joined;
    std::size_t i = 0;
    out.for_each([&](const VpnPacket& fragment) {
        const std::vector<std::uint8_t> bytes(fragment.bytes().begin(), fragment.bytes().end());
        const auto ip = ip_info(bytes);
        EXPECT_EQ(ip->total_length - 20, expected[i]);
        EXPECT_EQ(ip->offset_bytes(), joined.size());
        EXPECT_EQ(ip->more_fragments(), i != 2);
        EXPECT_TRUE(ip_checksum_ok(bytes));
        joined.insert(joined.end(), bytes.begin() + 20, bytes.end());
        ++i;
    });
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), original.begin() + 20));
    EXPECT_EQ(g_fragmentation.fragments_created.get(), 3u);
}

TEST_F(Fragmentation, CopiesOnlyOptionsWithTheCopyBitIntoLaterFragments) {
    Datagram d;
    d.protocol = kIpProtocolUdp;
    d.options = {0x07, 0x07, 0x04, 0,   0, 0, 0, 0x01,  // record route (not copied), nop
                 0x88, 0x04, 0xAB, 0xCD};               // stream identifier (copied)
    d.payload.assign(100, 1);
    PacketList out;
    ASSERT_TRUE(VpnStdFragDeAssemble(packet(d), 80, out));
    ASSERT_GE(out.size(), 2u);
    const VpnPacket* first = out.front();
    ASSERT_NE(first, nullptr);
    const VpnPacket* later = first->next;
    const std::vector<std::uint8_t> bytes(later->bytes().begin(), later->bytes().end());
    EXPECT_EQ(ip_info(bytes)->header_length, 24u);
    EXPECT_EQ(bytes[20], 0x88);
    EXPECT_EQ(bytes[23], 0xCD);
}

TEST_F(Fragmentation, RefusesWhatWouldNeverAdvance) {
    Datagram zero_option;
    zero_option.protocol = kIpProtocolUdp;
    zero_option.options = {0x99, 0x00, 0, 0};
    zero_option.payload.assign(100, 1);
    PacketList out;
    EXPECT_FALSE(VpnStdFragDeAssemble(packet(zero_option), 60, out));
    EXPECT_EQ(VpnLogReasonCount(DropReason::BadIpOption), 1u);

    Datagram d;
    d.protocol = kIpProtocolUdp;
    d.payload.assign(100, 1);
    EXPECT_FALSE(VpnStdFragDeAssemble(packet(d), 27, out));  // 7 bytes of room
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(g_fragmentation.packets_discarded.get(), 2u);
}

TEST_F(Fragmentation, AnswersDontFragmentWithTheMtuUnlessAskedToFragmentAnyway) {
    Datagram d;
    d.source = ip4(198, 51, 100, 7);
    d.destination = ip4(192, 0, 2, 9);
    d.protocol = kIpProtocolUdp;
    d.flags_offset = kIpDontFragment;
    d.payload.assign(1600, 3);
    PacketList out;
    EXPECT_FALSE(VpnStdFragDeAssemble(packet(d), 1500, out));
    // The answer goes out to the sender; the resolution queue holds it.
    ASSERT_EQ(VpnForwardState().queue_head != nullptr, true);
    const VpnPacket* icmp = VpnForwardState().queue_head->packet;
    const std::vector<std::uint8_t> bytes(icmp->bytes().begin(), icmp->bytes().end());
    EXPECT_EQ(bytes[20], kIcmpUnreachable);
    EXPECT_EQ(bytes[21], kUnreachNeedFrag);
    EXPECT_EQ(FieldView(*const_cast<std::vector<std::uint8_t>*>(&bytes)).u16(26), 1500);

    VpnPacket* anyway = packet(d);
    anyway->fragment_despite_df = true;
    EXPECT_TRUE(VpnStdFragDeAssemble(anyway, 1500, out));
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(Fragmentation, AnswersTheHostsOwnPacketUpButLeavesATunnelsPacketToItsDaemon) {
    struct Case {
        std::uint8_t protocol;
        std::size_t up;
    };
    for (const auto& c : {Case{kIpProtocolUdp, 1}, Case{50, 0}}) {
        host.to_ip.clear();
        Datagram d;
        d.source = ip4(192, 0, 2, 2);  // the host's own address
        d.destination = ip4(198, 51, 100, 7);
        d.protocol = c.protocol;
        d.flags_offset = kIpDontFragment;
        d.payload.assign(1600, 3);
        PacketList out;
        EXPECT_FALSE(VpnStdFragDeAssemble(packet(d), 1500, out));
        ASSERT_EQ(host.to_ip.size(), c.up) << int{c.protocol};
        if (c.up != 0) {
            EXPECT_EQ(host.to_ip[0].bytes[20], kIcmpUnreachable);
            EXPECT_EQ(host.to_ip[0].bytes[21], kUnreachNeedFrag);
        }
    }
}

class IcmpAnswers : public EngineTest {};

TEST_F(IcmpAnswers, ResetsARefusedTcpSegmentWithItsSequencePlusLength) {
    Datagram d;
    d.payload = tcp_segment(40000, 139, 1000, 0, tcp::kSyn);
    VpnPacket* p = packet(d);
    VpnIcmpSend(p, kIcmpUnreachable, kUnreachPort, 0, true);
    SysPacketFree(p);
    ASSERT_EQ(VpnForwardState().queue_head != nullptr, true);
    const VpnPacket* reset = VpnForwardState().queue_head->packet;
    std::vector<std::uint8_t> bytes(reset->bytes().begin(), reset->bytes().end());
    FieldView view(bytes);
    EXPECT_EQ(view.u32(ipoff::kSource), d.destination);
    EXPECT_EQ(view.u32(ipoff::kDestination), d.source);
    EXPECT_EQ(view.u16(20 + l4off::kSourcePort), 139);
    EXPECT_EQ(view.u16(20 + l4off::kDestinationPort), 40000);
    EXPECT_EQ(view.u32(20 + l4off::kTcpAck), 1001u);
    EXPECT_EQ(view.u8(20 + l4off::kTcpFlags), tcp::kRst | tcp::kAck);
    EXPECT_TRUE(transport_checksum_ok(bytes));
    EXPECT_EQ(VpnLogReasonCount(DropReason::SendTcpReset), 1u);
}

TEST_F(IcmpAnswers, NeverAnswersAnErrorABroadcastOrALaterFragment) {
    Datagram error;
    error.protocol = kIpProtocolIcmp;
    error.payload = icmp_message(kIcmpUnreachable, 3, 0, std::vector<std::uint8_t>(28));
    Datagram later;
    later.protocol = kIpProtocolUdp;
    later.flags_offset = 4;
    later.payload.assign(16, 0);
    for (const auto& d : {error, later}) {
        VpnPacket* p = packet(d);
        VpnIcmpSend(p, kIcmpUnreachable, kUnreachPort, 0, false);
        SysPacketFree(p);
    }
    Datagram broadcast;
    broadcast.protocol = kIpProtocolUdp;
    broadcast.payload = udp_datagram(1, 2, {0});
    VpnPacket* p = packet(broadcast);
    p->broadcast = true;
    VpnIcmpSend(p, kIcmpUnreachable, kUnreachPort, 0, false);
    SysPacketFree(p);
    EXPECT_EQ(VpnForwardState().queue_head, nullptr);
    EXPECT_TRUE(host.to_ip.empty());
}

TEST_F(IcmpAnswers, LearnsAPathMtuFromTheReportOrFromThePlateaus) {
    // A fragmentation-needed message about a 1500-byte datagram; next-hop MTU at bytes 6-7.
    const auto message = [](std::uint16_t mtu) {
        Datagram quoted;
        quoted.payload.assign(1480, 0);
        auto header = quoted.bytes();
        header.resize(28);
        return icmp_message(kIcmpUnreachable, kUnreachNeedFrag, mtu, header);
    };
    PathMtu tunnel;
    EXPECT_TRUE(VpnPathMtuFromIcmp(tunnel, message(1400)));
    EXPECT_EQ(tunnel.mtu, 1400u);
    EXPECT_TRUE(VpnPathMtuFromIcmp(tunnel, message(0)));
    EXPECT_EQ(tunnel.mtu, 1492u);
    auto corrupt = message(1400);
    corrupt[9] ^= 1;
    EXPECT_FALSE(VpnPathMtuFromIcmp(tunnel, corrupt));
    EXPECT_EQ(tunnel.mtu, 1492u);
}

}  // namespace
}  // namespace korvell::engine::iptest
