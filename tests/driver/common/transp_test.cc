#include "driver/common/transp.h"

#include <gtest/gtest.h>

#include <functional>

#include "cluster_recorder.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnip.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "ippath_fixture.h"
#include "transp_add.h"

namespace korvell::engine::iptest {
namespace {

constexpr std::uint32_t kHost = ip4(192, 0, 2, 2);
constexpr std::uint32_t kPeer = ip4(198, 51, 100, 7);
constexpr std::uint16_t kHostPort = 40000;
constexpr std::uint16_t kPeerPort = 443;

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return wire::load<wire::be32>(bytes, at).value_or(0);
}

class Transparency : public EngineTest {
  protected:
    // What the host sends; the bytes that leave, nothing when refused.
    std::optional<std::vector<std::uint8_t>> send(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                                  std::uint16_t window = 8192,
                                                  std::vector<std::uint8_t> options = {}) {
        Datagram d;
        d.source = kHost;
        d.destination = kPeer;
        d.payload = tcp_segment(kHostPort, kPeerPort, seq, ack, flags, window, options);
        return run(VpnTranspTransmit, packet(d));
    }
    std::optional<std::vector<std::uint8_t>> receive(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                                     std::vector<std::uint8_t> options = {},
                                                     bool tunnelled = false) {
        Datagram d;
        d.source = kPeer;
        d.destination = kHost;
        d.payload = tcp_segment(kPeerPort, kHostPort, seq, ack, flags, 8192, options);
        VpnPacket* p = packet(d);
        p->destination_interface = &lan;
        if (tunnelled)
            p->inbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
        return run(VpnTranspReceive, p);
    }
    // Opens a connection from the host; answers the ISN the driver put on the wire.
    std::uint32_t open(std::vector<std::uint8_t> host_options = {},
                       std::vector<std::uint8_t> peer_options = {}) {
        const auto syn = send(1000, 0, tcp::kSyn, 8192, host_options);
        EXPECT_TRUE(syn);
        const auto wire_isn = u32_at(*syn, 20 + l4off::kTcpSequence);
        const auto syn_ack = receive(7000, wire_isn + 1, tcp::kSyn | tcp::kAck, peer_options);
        EXPECT_TRUE(syn_ack);
        EXPECT_TRUE(send(1001, 7001, tcp::kAck));
        return wire_isn;
    }
};

TEST_F(Transparency, ShiftsTheHostsSequenceNumbersAndThePeersAcknowledgementsBack) {
    const auto syn = send(1000, 0, tcp::kSyn);
    ASSERT_TRUE(syn);
    const auto wire_isn = u32_at(*syn, 20 + l4off::kTcpSequence);
    EXPECT_NE(wire_isn, 1000u);
    EXPECT_TRUE(transport_checksum_ok(*syn));

    const auto syn_ack = receive(7000, wire_isn + 1, tcp::kSyn | tcp::kAck);
    ASSERT_TRUE(syn_ack);
    EXPECT_EQ(u32_at(*syn_ack, 20 + l4off::kTcpAck), 1001u);
    EXPECT_TRUE(transport_checksum_ok(*syn_ack));

    const auto data = send(1001, 7001, tcp::kAck | tcp::kPsh);
    ASSERT_TRUE(data);
    EXPECT_EQ(u32_at(*data, 20 + l4off::kTcpSequence), wire_isn + 1);
}

TEST_F(Transparency, ShiftsThePeersSackEdgesLikeItsAcknowledgement) {
    const auto wire_isn = open();
    // NOP NOP SACK(10) with one block.
    std::vector<std::uint8_t> sack = {1, 1, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    FieldView edges(sack);
    edges.set_u32(4, wire_isn + 1 + 3000);
    edges.set_u32(8, wire_isn + 1 + 4000);
    const auto in = receive(7001, wire_isn + 1 + 1000, tcp::kAck, sack);
    ASSERT_TRUE(in);
    EXPECT_EQ(u32_at(*in, 20 + l4off::kTcpAck), 1001u + 1000u);
    EXPECT_EQ(u32_at(*in, 20 + 20 + 4), 1001u + 3000u);
    EXPECT_EQ(u32_at(*in, 20 + 20 + 8), 1001u + 4000u);
    EXPECT_TRUE(transport_checksum_ok(*in));
}

TEST_F(Transparency, ResetsAnAckForAConnectionItNeverSawAndDropsAStrayReset) {
    EXPECT_EQ(receive(5, 777, tcp::kAck), std::nullopt);
    ASSERT_NE(VpnForwardState().queue_head, nullptr);  // the reset waits for its link header
    const VpnPacket* reset = VpnForwardState().queue_head->packet;
    const std::vector<std::uint8_t> bytes(reset->bytes().begin(), reset->bytes().end());
    EXPECT_EQ(u32_at(bytes, 20 + l4off::kTcpSequence), 777u);
    EXPECT_EQ(bytes[20 + l4off::kTcpFlags], tcp::kRst);
    VpnForwardQueuePurge();
    EXPECT_EQ(receive(5, 0, tcp::kRst), std::nullopt);
    EXPECT_EQ(VpnForwardState().queue_head, nullptr);
}

TEST_F(Transparency, DropsASynAckThatDoesNotAcknowledgeTheWireIsn) {
    const auto syn = send(1000, 0, tcp::kSyn);
    const auto wire_isn = u32_at(*syn, 20 + l4off::kTcpSequence);
    EXPECT_EQ(receive(7000, 1001, tcp::kSyn | tcp::kAck), std::nullopt);
    EXPECT_TRUE(receive(7000, wire_isn + 1, tcp::kSyn | tcp::kAck));
    EXPECT_TRUE(send(1001, 7001, tcp::kAck));
    // Once established, only a repeat of the same answer still goes up.
    EXPECT_TRUE(receive(7000, wire_isn + 1, tcp::kSyn | tcp::kAck));
    EXPECT_EQ(receive(9000, wire_isn + 1, tcp::kSyn | tcp::kAck), std::nullopt);
}

TEST_F(Transparency, ChecksAPeersResetAgainstTheWindowTheHandshakeScaled) {
    const std::vector<std::uint8_t> scale7 = {1, 3, 3, 7};
    open(scale7, scale7);
    EXPECT_TRUE(send(1001, 7001, tcp::kAck, 1000));                 // 1000 << 7 = 128000 bytes
    EXPECT_EQ(receive(7001 + 200000, 0, tcp::kRst), std::nullopt);  // outside: the record stays
    EXPECT_EQ(g_global.transparency_record_count.get(), 1u);
    EXPECT_TRUE(receive(7001 + 100000, 0, tcp::kRst));
    EXPECT_EQ(g_global.transparency_record_count.get(), 0u);
}

TEST_F(Transparency, AnswersASynToThePortMapperWithProtocolUnreachable) {
    Datagram d;
    d.source = kPeer;
    d.destination = kHost;
    d.payload = tcp_segment(kPeerPort, 111, 1, 0, tcp::kSyn);
    VpnPacket* p = packet(d);
    p->destination_interface = &lan;
    EXPECT_EQ(run(VpnTranspReceive, p), std::nullopt);
    EXPECT_EQ(VpnLogReasonCount(DropReason::PacketToRpc), 1u);
    ASSERT_NE(VpnForwardState().queue_head, nullptr);
    EXPECT_EQ(VpnForwardState().queue_head->packet->data[21], kUnreachProtocol);
}

TEST_F(Transparency, RefusesInboundSynsOnceTheTableHoldsTwiceTheLimit) {
    g_global.max_tcp_connections = 10;
    int accepted = 0;
    for (std::uint16_t port = 2000; port < 2030; ++port) {
        Datagram d;
        d.source = kPeer;
        d.destination = kHost;
        d.payload = tcp_segment(port, 80, 1, 0, tcp::kSyn);
        VpnPacket* p = packet(d);
        p->destination_interface = &lan;
        accepted += run(VpnTranspReceive, p) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 22);
    EXPECT_TRUE(send(1000, 0, tcp::kSyn));  // the host's own are not limited
}

TEST_F(Transparency, KeepsAConnectionThatCameThroughATunnelInIt) {
    Datagram d;
    d.source = kPeer;
    d.destination = kHost;
    d.payload = tcp_segment(kPeerPort, kHostPort, 7000, 0, tcp::kSyn);
    VpnPacket* p = packet(d);
    p->destination_interface = &lan;
    p->inbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    ASSERT_TRUE(run(VpnTranspReceive, p));
    EXPECT_TRUE(send(1000, 7001, tcp::kSyn | tcp::kAck));
    EXPECT_EQ(receive(7001, 1, tcp::kAck), std::nullopt);
}

TEST_F(Transparency, TranslatesTheSegmentQuotedByAnIcmpErrorIntoTheSocketsNumbers) {
    const auto wire_isn = open();
    Datagram quoted;
    quoted.source = kHost;
    quoted.destination = kPeer;
    quoted.payload = tcp_segment(kHostPort, kPeerPort, wire_isn + 1, 7001, tcp::kAck);
    auto header = quoted.bytes();
    header.resize(28);
    Datagram error;
    error.source = ip4(203, 0, 113, 1);
    error.destination = kHost;
    error.protocol = kIpProtocolIcmp;
    error.payload = icmp_message(kIcmpUnreachable, kUnreachPort, 0, header);
    const auto delivered = run(VpnTranspReceive, packet(error));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(u32_at(*delivered, 20 + 8 + 20 + l4off::kTcpSequence), 1001u);
    EXPECT_EQ(internet_checksum(wire::Bytes(*delivered).subspan(20)), 0);
}

TEST_F(Transparency, UndoesTheShiftForAFragmentationNeededAnswerInMobileModeToo) {
    g_global.firewall_type = 'M';
    const auto wire_isn = open();
    Datagram leaving;
    leaving.source = kHost;
    leaving.destination = kPeer;
    leaving.payload = tcp_segment(kHostPort, kPeerPort, wire_isn + 1, 7001, tcp::kAck, 8192, {}, 1400);
    VpnPacket* p = packet(leaving);
    VpnTranspUndoForIcmp(p);
    const std::vector<std::uint8_t> bytes(p->bytes().begin(), p->bytes().end());
    EXPECT_EQ(u32_at(bytes, 20 + l4off::kTcpSequence), 1001u);
    EXPECT_TRUE(transport_checksum_ok(bytes));
    SysPacketFree(p);
}

TEST_F(Transparency, FragmentationNeededAnswersToTheHostQuoteTheSocketsOwnNumbers) {
    // Both checks run after the transmit handler shifted the segment; the host ignores an
    // error quoting a number outside its window.
    using Check = std::function<void(VpnPacket*)>;
    const std::vector<Check> checks = {
        [](VpnPacket* p) { EXPECT_EQ(VpnIpMtuCheck(p), Verdict::Taken); },
        [](VpnPacket* p) {
            PacketList out;
            EXPECT_FALSE(VpnStdFragDeAssemble(p, 1400, out));
        },
    };
    lan.mtu = 1400;
    const auto wire_isn = open();
    for (const auto& check : checks) {
        host.to_ip.clear();
        Datagram leaving;
        leaving.source = kHost;
        leaving.destination = kPeer;
        leaving.flags_offset = kIpDontFragment;
        leaving.payload = tcp_segment(kHostPort, kPeerPort, wire_isn + 1, 7001, tcp::kAck, 8192, {}, 1460);
        check(packet(leaving));
        ASSERT_EQ(host.to_ip.size(), 1u);
        const auto& icmp = host.to_ip[0].bytes;
        EXPECT_EQ(icmp[20], kIcmpUnreachable);
        EXPECT_EQ(icmp[21], kUnreachNeedFrag);
        EXPECT_EQ(u32_at(icmp, 20 + 8 + 20 + l4off::kTcpSequence), 1001u);
    }
}

TEST_F(Transparency, CollectsAnUnansweredSynAfterSixtySecondsAndAnIdleConnectionWithResets) {
    send(1000, 0, tcp::kSyn);
    host.advance_seconds(59);
    VpnTranspDbCollect();
    EXPECT_EQ(g_global.transparency_record_count.get(), 1u);
    host.advance_seconds(5);
    VpnTranspDbCollect();
    EXPECT_EQ(g_global.transparency_record_count.get(), 0u);
    EXPECT_EQ(lan.tcp_establishment_failures.get(), 1u);

    g_global.tcp_idle_timeout = 100;
    open();
    host.to_ip.clear();
    VpnTranspDbCollect();  // finds it idle
    host.advance_seconds(101);
    VpnTranspDbCollect();
    EXPECT_EQ(g_global.transparency_record_count.get(), 0u);
    EXPECT_EQ(host.to_ip.size(), 1u);  // toward the local socket; the other waits to be resolved
    EXPECT_EQ(host.to_ip[0].bytes[20 + l4off::kTcpFlags], tcp::kRst | tcp::kAck);
}

TEST_F(Transparency, CollectsAClosedConnectionOnlyOnceTheHostsFinIsAcknowledged) {
    const auto wire_isn = open();
    EXPECT_TRUE(send(1001, 7001, tcp::kFin | tcp::kAck));
    EXPECT_TRUE(receive(7001, wire_isn + 1, tcp::kFin | tcp::kAck));  // does not yet cover our FIN
    VpnTranspDbCollect();
    EXPECT_EQ(g_global.transparency_record_count.get(), 1u);
    EXPECT_TRUE(receive(7002, wire_isn + 2, tcp::kAck));
    VpnTranspDbCollect();
    EXPECT_EQ(g_global.transparency_record_count.get(), 0u);
    EXPECT_TRUE(host.to_ip.empty());  // closed without resets
}

TEST_F(Transparency, HalvesTheEstablishmentTimeAfterAPassRemovedOver100Syns) {
    for (std::uint16_t port = 2000; port < 2101; ++port) {
        Datagram d;
        d.source = kPeer;
        d.destination = kHost;
        d.payload = tcp_segment(port, 80, 1, 0, tcp::kSyn);
        VpnPacket* p = packet(d);
        p->destination_interface = &lan;
        ASSERT_TRUE(run(VpnTranspReceive, p));
    }
    host.advance_seconds(61);
    VpnTranspDbCollect();
    EXPECT_EQ(g_global.transparency_record_count.get(), 0u);
    send(1000, 0, tcp::kSyn);
    host.advance_seconds(31);
    VpnTranspDbCollect();
    EXPECT_EQ(g_global.transparency_record_count.get(), 0u);
}

class TransparencyTable : public EngineTest {
  protected:
    // A proxy's redirect of a socket of this host to the peer's port 80 on the wire endpoint
    // asked for: the record as the driver answers it, with the endpoint it used; nothing when
    // refused.
    static std::optional<RealdestRec> redirect(std::uint32_t address, std::uint16_t port,
                                               std::uint16_t socket_port) {
        return transp_add({kPeer, 80}, {address, port}, {kHost, socket_port});
    }
    // The wire port that a redirect on this host's address got.
    static std::optional<std::uint16_t> wire_port(std::uint16_t socket_port, std::uint16_t asked) {
        const auto answer = redirect(kHost, asked, socket_port);
        return answer ? std::optional<std::uint16_t>(answer->port_b.get()) : std::nullopt;
    }
};

TEST_F(TransparencyTable, FindsEitherKeyAndTheLaterOfTwoInOneBucketFirst) {
    // Swapping the two bytes that fold together keeps the bucket.
    EXPECT_EQ(VpnTranspDbHash(ip4(10, 0, 1, 0), 80, ip4(10, 0, 0, 1), 1),
              VpnTranspDbHash(ip4(1, 0, 10, 0), 80, ip4(10, 0, 0, 1), 1));
    WriteGuard guard(g_transp.lock);
    TranspRecord first;
    first.peer = {ip4(10, 0, 1, 0), 80};
    first.wire = first.socket = {ip4(10, 0, 0, 1), 1};
    TranspRecord* a = VpnTranspDbUpsert(first);
    TranspRecord second = first;
    second.peer = {ip4(1, 0, 10, 0), 80};
    TranspRecord* b = VpnTranspDbUpsert(second);
    ASSERT_NE(a, b);
    EXPECT_EQ(VpnTranspDbFindWire(first.peer, first.wire), a);
    EXPECT_EQ(VpnTranspDbFindSocket(first.peer, first.socket), a);
    EXPECT_EQ(g_transp.buckets[a->wire_bucket].next->owner, b);
    EXPECT_FALSE(a->two_keys);
    EXPECT_EQ(g_global.transparency_record_count.get(), 2u);
}

TEST_F(TransparencyTable, AnswersTheControlRequestsWithTheirStatuses) {
    std::array<std::uint8_t, 64> record{};
    EXPECT_EQ(VpnTranspLookupRequest(record, 63, 64).status, NtStatus::InfoLengthMismatch);
    EXPECT_EQ(VpnTranspLookupRequest(record, 64, 64).status, NtStatus::ObjectNameNotFound);

    RealdestRec add{};
    add.address_a = kPeer;
    add.port_a = 80;
    add.address_b = 0;
    add.port_b = 5000;
    add.socket_address = kHost;
    add.socket_port = 3128;
    std::array<std::uint8_t, 64> buffer{};
    wire::store(std::span(buffer), 0, add);
    const auto added = VpnTranspAddRequest(buffer, 64, 64);
    ASSERT_EQ(added.status, NtStatus::Success);
    ASSERT_EQ(added.transferred, 64u);
    const auto chosen = *wire::load<RealdestRec>(buffer, 0);
    EXPECT_EQ(chosen.address_b.get(), kHost);
    EXPECT_GE(chosen.port_b.get(), 5000);
    EXPECT_LE(chosen.port_b.get(), 35267);
    wire::store(std::span(buffer), 0, add);
    EXPECT_EQ(VpnTranspAddRequest(buffer, 64, 64).status, NtStatus::ObjectNameCollision);

    // Lookup by the socket key answers the wire endpoint.
    RealdestRec lookup{};
    lookup.address_b = kPeer;
    lookup.port_b = 80;
    lookup.socket_address = kHost;
    lookup.socket_port = 3128;
    wire::store(std::span(record), 0, lookup);
    ASSERT_EQ(VpnTranspLookupRequest(record, 64, 64).transferred, 64u);
    EXPECT_EQ(wire::load<RealdestRec>(record, 0)->port_a.get(), chosen.port_b.get());
}

TEST_F(TransparencyTable, ContinuesAPortSearchPast65503At1025) {
    const auto add = [](std::uint16_t socket_port) { return wire_port(socket_port, 65503); };
    EXPECT_EQ(add(3000), 65503);
    EXPECT_EQ(add(3001), 1025);
    EXPECT_EQ(add(3002), 1026);
}

TEST_F(TransparencyTable, WithTightSpacingARedirectThatCannotBeRecordedLeavesItsWirePortFree) {
    g_global.tight_address_spacing = 1;
    // The spacing entry's block waits in the cache; the record needs new memory, which is refused.
    VpnMemFreeSmall(VpnMemAllocSmall(16, PoolType::Tcp3tConnDb));
    const auto budget = g_global.max_memory.get();
    g_global.max_memory = g_global.current_memory - 1;
    EXPECT_EQ(wire_port(3000, 5000), std::nullopt);
    g_global.max_memory = budget;
    EXPECT_EQ(wire_port(3000, 5000), 5000);
}

TEST_F(TransparencyTable, WithTightSpacingARedirectsWirePortIsFreedWhenItsRecordGivesItUp) {
    g_global.tight_address_spacing = 1;
    const auto close = [] {
        WriteGuard guard(g_transp.lock);
        TranspRecord* record = VpnTranspDbFindSocket({kPeer, 80}, {kHost, 3000});
        ASSERT_NE(record, nullptr);
        VpnTranspDbSetState(transp_state::FinSent, *record);
        VpnTranspDbSetState(transp_state::FinReceived, *record);
    };
    ASSERT_EQ(wire_port(3000, 5000), 5000);
    EXPECT_EQ(wire_port(3001, 5000), 5001);
    // A closed redirect registered again on another wire port leaves its old one.
    close();
    ASSERT_EQ(wire_port(3000, 6000), 6000);
    EXPECT_EQ(wire_port(3002, 5000), 5000);
    // A closed record taken again for its own endpoints keeps its wire port.
    close();
    {
        WriteGuard guard(g_transp.lock);
        TranspRecord templ;
        templ.peer = {kPeer, 80};
        templ.wire = {kHost, 6000};
        templ.socket = {kHost, 3000};
        templ.interface = &lan;
        ASSERT_NE(VpnTranspDbUpsert(templ), &templ);
    }
    EXPECT_EQ(wire_port(3003, 6000), 6001);
    // The interface goes, and its records' wire ports with it.
    VpnTranspDbPurgeInterface(&lan);
    EXPECT_EQ(wire_port(3004, 6000), 6000);
    EXPECT_EQ(wire_port(3005, 5000), 5000);
}

TEST_F(TransparencyTable, OnAClusterNodeARedirectTakesAnAddressAndPortsThatHashToThisNode) {
    ClusterNode cluster(2);
    // With the peer 198.51.100.7:80, 192.0.2.10:5000 hashes to node 1 and 192.0.2.11:5000 here.
    constexpr std::uint32_t kOther = ip4(192, 0, 2, 10), kHere = ip4(192, 0, 2, 11);
    const IfAddressPair addresses[] = {{kHost, 0xFFFFFF00}, {kOther, 0xFFFFFF00}, {kHere, 0xFFFFFF00}};
    IfSetAddresses(lan, addresses);
    const auto hashes_here = [](const RealdestRec& r) {
        return ClusterRecorder::adjustment(r.address_b, kPeer, r.port_b, 80, kIpProtocolTcp) == 0;
    };
    std::uint16_t socket_port = 3000;
    const auto add = [&](std::uint32_t address, std::uint16_t port) {
        const auto answer = redirect(address, port, socket_port++);
        EXPECT_TRUE(answer);
        return answer.value_or(RealdestRec{});
    };
    // The driver chooses: the first secondary address on which the port hashes here, as asked.
    const auto first = add(0, 5000);
    EXPECT_EQ(first.address_b.get(), kHere);
    EXPECT_EQ(first.port_b.get(), 5000);
    // That one is taken: the second address, and a drawn port moved until it hashes here.
    const auto second = add(0, 5000);
    EXPECT_EQ(second.address_b.get(), kOther);
    EXPECT_TRUE(hashes_here(second));
    EXPECT_GE(second.port_b.get(), 5000);
    EXPECT_LE(second.port_b.get(), 35269);
    // A taken port steps by the node count; across the low byte's end it hashes anew.
    ASSERT_TRUE(hashes_here(add(kHere, 0x13FE)));
    const auto stepped = add(kHere, 0x13FE);
    EXPECT_EQ(stepped.port_b.get(), 0x1401);
    EXPECT_TRUE(hashes_here(stepped));
}

TEST_F(TransparencyTable, RefusesPortPairLoadsWhoseCountOverrunsTheirBody) {
    std::vector<std::uint8_t> load(12 + 12);
    wire::store(std::span(load), 0, wire::le32(7));
    wire::store(std::span(load), 4, wire::le32(2));  // two entries in 12 bytes
    wire::store(std::span(load), 8, wire::le32(12));
    EXPECT_EQ(VpnTranspPortsLoadRequest(load).status, NtStatus::InfoLengthMismatch);
    wire::store(std::span(load), 4, wire::le32(1));
    wire::store(std::span(load), 12 + 8, wire::be16(21));
    wire::store(std::span(load), 12 + 10, wire::be16(2121));
    EXPECT_EQ(VpnTranspPortsLoadRequest(load).status, NtStatus::Success);
    EXPECT_EQ(VpnTranspPortsMap(1, 21), 2121);
    // A pair with the same proxy port is refused; another owner cannot remove it.
    EXPECT_FALSE(VpnTranspPortsAddRemove(8, 22, 2121));
    EXPECT_FALSE(VpnTranspPortsAddRemove(8, 21, 0));
    EXPECT_TRUE(VpnTranspPortsAddRemove(7, 21, 0));
}

TEST_F(TransparencyTable, DropsTunnelQueriesTooShortForTheirAnswerAndOfUnknownType) {
    const auto query = [&](std::uint32_t type, std::size_t length) {
        std::vector<std::uint8_t> payload(length, 0);
        wire::store(std::span(payload), 0, wire::le32(type));
        Datagram d;
        d.source = kHost;
        d.destination = ip4(192, 0, 2, 1);
        d.protocol = kIpProtocolUdp;
        d.payload = udp_datagram(5555, kTunnelQueryPort, payload);
        return run(VpnTranspTunnelQuery, packet(d));
    };
    EXPECT_EQ(query(1, 40), std::nullopt);
    EXPECT_EQ(query(3, 200), std::nullopt);
    EXPECT_EQ(query(2, 139), std::nullopt);
    EXPECT_EQ(query(1, 64), std::nullopt);  // answered up to the host
    ASSERT_EQ(host.to_ip.size(), 1u);
    const auto& answer = host.to_ip[0].bytes;
    EXPECT_EQ(u32_at(answer, 28 + 60), kHost);
    EXPECT_EQ(u32_at(answer, ipoff::kDestination), kHost);
}

}  // namespace
}  // namespace korvell::engine::iptest
