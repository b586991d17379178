// The tunnel database, the tunnel path, the hand-off to the tunnel daemon and the packets it
// returns, on an engine whose host is kept in memory. The client is 192.0.2.1, its gateway
// 192.0.2.2, and the network behind the gateway 198.51.100.0/24.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture_block.h"
#include "cluster_recorder.h"
#include "driver/common/crypto_handoff.h"
#include "driver/common/tunnel_control.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpnioctl.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnreturn.h"
#include "driver/common/vpntunnel.h"
#include "tunnel_fixture.h"

namespace korvell::engine::iptest {
namespace {

using vpn::CryptoArea;
using vpn::CryptoRing;
using vpn::PacketCommand;

// Records events and the packets handed to the host stack, also from the crypto thread.
class TunnelHost : public MemoryHost {
  public:
    void EventSet(EventId event) override { events[static_cast<int>(event.kind)] = true; }
    void EventReset(EventId event) override { events[static_cast<int>(event.kind)] = false; }
    std::optional<std::uint32_t> AreaMap(SharedArea, std::span<std::uint8_t>) override { return 0; }
    int ForwardToIp(VpnPacket* packet) override {
        std::lock_guard lock(guard);
        MemoryHost::ForwardToIp(packet);
        arrived.notify_all();
        return 0;
    }
    bool event(NamedEvent kind) { return events[static_cast<int>(kind)]; }
    bool wait_delivered(std::size_t count) {
        std::unique_lock lock(guard);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return to_ip.size() >= count; });
    }

    std::map<int, bool> events;
    std::mutex guard;
    std::condition_variable arrived;
};

std::vector<std::uint8_t> be32s(std::initializer_list<std::uint32_t> words, std::size_t tail = 16) {
    std::vector<std::uint8_t> out;
    for (auto word : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(word >> shift));
    out.resize(out.size() + tail, 0xAB);
    return out;
}

class TunnelTest : public ::testing::Test {
  protected:
    TunnelHost host;
    Interface lan;
    std::vector<std::uint8_t> area = std::vector<std::uint8_t>(sizeof(CryptoArea));

    void SetUp() override {
        SysSetHost(&host);
        VpnEngineStart();
        IfTableReset();
        VpnIpPathStart();
        VpnTunnelsStart();
        std::strcpy(lan.name.data(), "eth0");
        const IfAddressPair address{kClient, 0xFFFFFF00};
        IfSetAddresses(lan, std::span(&address, 1));
        g_global.firewall_up = 1;
        g_global.firewall_type = 'M';
        g_callout.port_control = 0;  // returned packets are delivered without an opened port
        VpnKcryptSetArea(area);
        VpnKcryptSetEventsReady(true);
        VpnSetEngineReady(true);
    }
    void TearDown() override {
        VpnSetEngineReady(false);
        VpnTunnelsStop();
        IfRelease(lan);
        VpnIpPathStop();
        IfTableReset();
        VpnEngineStop();
        SysSetHost(nullptr);
    }

    void add(const RecordSpec& spec = {}) { ASSERT_EQ(VpnTunnelIoctlAddOne(record(spec)), TunnelResult::Ok); }
    CryptoArea& rings() { return *VpnKcryptArea(); }

    VpnPacket* outgoing(std::size_t data = 0, std::uint16_t flags_offset = 0) {
        Datagram d;
        d.source = kClient;
        d.destination = kRemoteHost;
        d.flags_offset = flags_offset;
        d.payload = tcp_segment(40000, 80, 1, 0, tcp::kAck, 8192, {}, data);
        return packet(d);
    }
    VpnPacket* arriving(std::uint8_t protocol, std::vector<std::uint8_t> payload) {
        Datagram d;
        d.source = kGateway;
        d.destination = kClient;
        d.protocol = protocol;
        d.payload = std::move(payload);
        return packet(d);
    }
    VpnPacket* packet(const Datagram& d) {
        auto* p = SysPacketFromBuffer(d.bytes());
        p->interface = &lan;
        return p;
    }

    // One read of \\.\Vpn into a buffer of `room` bytes.
    std::vector<std::uint8_t> read(std::size_t room = 4096, NtStatus expect = NtStatus::Success) {
        std::vector<std::uint8_t> buffer(room);
        const auto answer = VpnKcryptRead(buffer);
        EXPECT_EQ(answer.status, expect);
        buffer.resize(answer.transferred);
        return buffer;
    }
    static VpnPacketHeader header_of(std::span<const std::uint8_t> bytes) {
        VpnPacketHeader header{};
        std::memcpy(&header, bytes.data(), sizeof(header));
        return header;
    }
    static std::vector<std::uint8_t> with_header(const VpnPacketHeader& header,
                                                 const std::vector<std::uint8_t>& ip) {
        std::vector<std::uint8_t> out(sizeof(header) + ip.size());
        std::memcpy(out.data(), &header, sizeof(header));
        std::copy(ip.begin(), ip.end(), out.begin() + sizeof(header));
        return out;
    }
    VpnPacketHeader returned(PacketCommand command, std::uint32_t sequence,
                             std::uint32_t tunnel = kTunnelId) {
        VpnPacketHeader header{};
        header.interface_address = kClient;
        header.command = static_cast<std::uint8_t>(command);
        header.tunnel_id = tunnel;
        header.sequence = sequence;
        return header;
    }
    std::vector<std::uint8_t> inner_udp() {
        Datagram d;
        d.source = kRemoteHost;
        d.destination = kClient;
        d.protocol = kIpProtocolUdp;
        d.payload = udp_datagram(53, 40000, {1, 2, 3, 4});
        return d.bytes();
    }
    std::size_t delivered() {
        std::lock_guard lock(host.guard);
        return host.to_ip.size();
    }
    std::uint32_t dump_count() {
        std::vector<std::uint8_t> out(4096);
        return VpnTunnelDump(out) / sizeof(TunnelDumpEntry);
    }
    // The daemon's side: takes the slot at the head of the receive ring.
    std::vector<std::uint8_t> daemon_take() {
        auto& ring = rings().receive;
        const auto at = ring.dequeue_position;
        const auto slot = ring.queue[at];
        if (slot == vpn::kRingQueueEmpty)
            return {};
        std::vector<std::uint8_t> bytes(ring.slot[slot], ring.slot[slot] + ring.length[slot]);
        ring.queue[at] = vpn::kRingQueueEmpty;
        ring.dequeue_position = (at + 1) % vpn::kRingSlots;
        vpn::set_slot_state(ring, slot, vpn::SlotState::Free);
        return bytes;
    }
};

TEST_F(TunnelTest, CountsOnlyStoredTunnelsAndDumpsEachWithItsProtocol) {
    add({.kind = tunnel_kind::kEsp | tunnel_kind::kCompressed});
    EXPECT_EQ(g_global.tunnel_record_count, 1u);
    // The same gateways, networks and SPIs under another id: success, nothing stored.
    add({.id = 0x01000020, .kind = tunnel_kind::kEsp | tunnel_kind::kCompressed});
    EXPECT_EQ(g_global.tunnel_record_count, 1u);
    // The same id replaces the tunnel.
    add({.id = kTunnelId, .kind = tunnel_kind::kEsp | tunnel_kind::kCompressed});
    EXPECT_EQ(g_global.tunnel_record_count, 1u);

    std::vector<std::uint8_t> out(4096, 0xEE);
    ASSERT_EQ(VpnTunnelDump(out), 2 * sizeof(TunnelDumpEntry));
    const auto entry = wire::load<TunnelDumpEntry>(out, 0);
    EXPECT_EQ(entry->remote_gateway1, kClient);
    EXPECT_EQ(entry->local_gateway1, kGateway);
    EXPECT_EQ(entry->network2, ip4(198, 51, 100, 0));
    EXPECT_EQ(entry->port_or_protocol, kIpProtocolEsp);
    EXPECT_EQ(entry->kind, 0x20);
    EXPECT_TRUE(std::all_of(out.begin() + 32, out.begin() + 64, [](auto b) { return b == 0; }));

    std::vector<std::uint8_t> small(20);
    ASSERT_EQ(VpnTunnelDump(small), 4u);
    EXPECT_EQ(wire::load<wire::le32>(small, 0), std::optional<std::uint32_t>(64));

    EXPECT_EQ(VpnTunnelDelete(0x01000011), TunnelResult::Ok);  // bit 0 is not part of the id
    EXPECT_EQ(VpnTunnelDelete(kTunnelId), TunnelResult::Refused);
    EXPECT_EQ(VpnTunnelDump(out), 0u);
    EXPECT_EQ(g_global.tunnel_record_count, 0u);
}

TEST_F(TunnelTest, DiagnosticDumpShowsEachTunnelWithItsWordsReversed) {
    add();
    std::array<char, 512> text{};
    const auto length = VpnTunnelDumpText(text);
    EXPECT_EQ(std::string_view(text.data(), length),
              "\nid:01000010, gw: 020200c0 - 010200c0, net: 006433c6 - 010200c0, type: 2000, flag: 00000000, "
              "spi: 01100000-02100000, owner: 00000000");
}

TEST_F(TunnelTest, ControlRowsServeTheRequestsOnTheirSystemBuffers) {
    auto bytes = record({});
    ControlRequest add_request{VpnControlCode(Ioctl::TunnelAdd), bytes, 320, 0, nullptr};
    EXPECT_EQ(VpnTunnelAddRow(add_request).status, NtStatus::Success);

    std::vector<std::uint8_t> query(56);
    wire::store(query, 0, wire::le32(kTunnelId));
    ControlRequest query_request{VpnControlCode(Ioctl::TunnelQuery), query, 56, 56, nullptr};
    const auto answer = VpnTunnelQueryRow(query_request);
    EXPECT_EQ(answer.transferred, 56u);
    EXPECT_EQ(wire::load<wire::le32>(query, 40), std::optional<std::uint32_t>(kSpiIn));

    std::vector<std::uint8_t> dump(100);
    ControlRequest dump_request{VpnControlCode(Ioctl::TunnelDump), dump, 0, 100, nullptr};
    EXPECT_EQ(VpnTunnelDumpRow(dump_request).transferred, 64u);

    std::vector<std::uint8_t> id(4);
    wire::store(id, 0, wire::le32(kTunnelId));
    ControlRequest delete_request{VpnControlCode(Ioctl::TunnelDelete), id, 4, 0, nullptr};
    EXPECT_EQ(VpnTunnelDeleteRow(delete_request).status, NtStatus::Success);
    EXPECT_EQ(VpnTunnelDeleteRow(delete_request).status, NtStatus::Unsuccessful);
    EXPECT_TRUE(host.event(NamedEvent::TunnelChange));  // mobile mode tells of every change
}

TEST_F(TunnelTest, RefusesUnknownKindsAndGatewaysNotExactlyOneLocal) {
    struct Case {
        RecordSpec spec;
        TunnelResult result;
    };
    const Case cases[] = {
        {{.kind = 304}, TunnelResult::BadRecord},
        {{.kind = 64}, TunnelResult::BadRecord},
        {{.remote1 = ip4(203, 0, 113, 9)}, TunnelResult::NotOneLocal},
        {{.remote2 = kClient}, TunnelResult::NotOneLocal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VpnTunnelIoctlAddOne(record(c.spec)), c.result) << c.spec.kind;
    EXPECT_EQ(VpnTunnelIoctlAddOne(std::vector<std::uint8_t>(319)), TunnelResult::BadRecord);
    EXPECT_EQ(dump_count(), 0u);
    EXPECT_EQ(VpnTunnelAddRequest(record({.kind = 304})).status, NtStatus::Unsuccessful);
}

TEST_F(TunnelTest, KeysAreKeptUntilUnkeyedAndRefusedForAhWithEsp) {
    add();
    std::vector<std::uint8_t> key1(kKeyBlock, 0x11), key2(kKeyBlock, 0x22);
    TunnelKeyRequest request{};
    request.tunnel_id = kTunnelId;
    request.key_block_length = kKeyBlock;
    request.counters = {100, 0, 200, 1};
    request.path_mtu = 1400;
    EXPECT_EQ(VpnTunnelKey(request, key1, key2), TunnelResult::Ok);
    EXPECT_EQ(VpnTunnelKey(request, key1, key2), TunnelResult::Refused);

    TunnelKeyRequest query{};
    query.tunnel_id = kTunnelId;
    ASSERT_EQ(VpnTunnelQuery(query), TunnelResult::Ok);
    EXPECT_EQ(query.spi1, kSpiIn);
    EXPECT_EQ(query.spi2, kSpiOut);
    EXPECT_EQ(query.key_block_length, kKeyBlock);
    EXPECT_NE(query.flags & tunnel_flag::kKernelKeyed, 0u);
    EXPECT_EQ(query.counters[3], 1u);

    std::vector<std::uint8_t> back1(kKeyBlock), back2(kKeyBlock);
    TunnelKeyRequest unkey{};
    unkey.tunnel_id = kTunnelId;
    unkey.key_block_length = kKeyBlock;
    ASSERT_EQ(VpnTunnelUnkey(unkey, back1, back2), TunnelResult::Ok);
    EXPECT_EQ(back1, key1);
    EXPECT_EQ(back2, key2);
    EXPECT_EQ(unkey.counters[2], 200u);
    EXPECT_EQ(unkey.path_mtu, 1400u);
    EXPECT_EQ(VpnTunnelUnkey(unkey, back1, back2), TunnelResult::Refused);
    EXPECT_EQ(VpnTunnelKey(request, key1, key2), TunnelResult::Ok);

    add({.id = 0x01000030, .kind = tunnel_kind::kAhEsp, .spi1 = 0x3001});
    request.tunnel_id = 0x01000030;
    EXPECT_EQ(VpnTunnelKey(request, key1, key2), TunnelResult::Refused);
    // A refusal completes the request with the database's result and no answer.
    std::vector<std::uint8_t> buffer(sizeof(TunnelKeyRequest));
    wire::store(buffer, 0, request);
    const auto answer = VpnTunnelKeyRequest(buffer, key1, key2);
    EXPECT_EQ(static_cast<std::uint32_t>(answer.status), 5u);
    EXPECT_EQ(answer.transferred, 0u);
}

TEST_F(TunnelTest, ReplayWindowOfTwoHundredFiftySixNumbers) {
    add();
    ReadGuard guard(VpnTunnelDb().lock);
    auto& tunnel = *VpnTunnelFindById(kTunnelId);
    EXPECT_FALSE(VpnReplayUpdate(300, tunnel));
    struct Case {
        std::uint32_t number;
        bool replay;
    };
    for (const auto& c : {Case{300, true}, Case{301, false}, Case{45, false}, Case{44, true}})
        EXPECT_EQ(VpnReplayCheck(c.number, tunnel), c.replay) << c.number;
    EXPECT_FALSE(VpnReplayUpdate(45, tunnel));
    EXPECT_TRUE(VpnReplayCheck(45, tunnel));
    EXPECT_TRUE(VpnReplayUpdate(45, tunnel));
    // Moving ahead by 40 (a whole word and 8 bits) keeps what was seen.
    EXPECT_FALSE(VpnReplayUpdate(340, tunnel));
    EXPECT_TRUE(VpnReplayCheck(300, tunnel));
    EXPECT_FALSE(VpnReplayCheck(299, tunnel));
    EXPECT_TRUE(VpnReplayCheck(84, tunnel));  // 256 below 340
}

TEST_F(TunnelTest, OutgoingPacketsAreNumberedAndReadByTheDaemon) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    EXPECT_EQ(VpnTunnelEncapsulate(outgoing()), Verdict::Taken);
    EXPECT_EQ(VpnTunnelEncapsulate(outgoing()), Verdict::Taken);
    EXPECT_TRUE(host.event(NamedEvent::Signal));

    auto first = read();
    ASSERT_EQ(first.size(), sizeof(VpnPacketHeader) + 40);
    const auto header = header_of(first);
    EXPECT_EQ(header.command, 1);
    EXPECT_EQ(header.interface_address, kClient);
    EXPECT_EQ(header.tunnel_id, 0x01000011u);  // the second direction block leaves
    EXPECT_EQ(header.handle_word2, 7u);
    EXPECT_EQ(header.sequence, 1u);
    EXPECT_TRUE(host.event(NamedEvent::Signal));
    // Too small a buffer loses the item; the read that empties the queue clears the event.
    read(31, NtStatus::InfoLengthMismatch);
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    EXPECT_FALSE(host.event(NamedEvent::Signal));
    EXPECT_EQ(read().size(), 0u);

    // Traffic outside the protected network passes in the clear.
    Datagram other;
    other.source = kClient;
    other.destination = ip4(203, 0, 113, 5);
    other.payload = tcp_segment(40000, 80, 1, 0, tcp::kAck);
    auto* clear = packet(other);
    EXPECT_EQ(VpnTunnelEncapsulate(clear), Verdict::Pass);
    SysPacketFree(clear);
    VpnKcryptClose();
}

TEST_F(TunnelTest, RingSlotsGoToQueuedPacketsFirst) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    std::vector<std::uint8_t> info(16);
    ASSERT_EQ(VpnCryptoRingInfoRequest(info).transferred, 16u);
    EXPECT_EQ(wire::load<wire::le32>(info, 12), std::optional<std::uint32_t>(sizeof(CryptoRing)));
    ASSERT_TRUE(VpnKcryptRingDelivery());

    for (int i = 0; i < 33; ++i)
        VpnTunnelEncapsulate(outgoing());
    EXPECT_TRUE(host.event(NamedEvent::SyncTunmgrd));
    EXPECT_EQ(VpnKcryptQueueLength(), 1u);  // the 33rd found the ring full
    EXPECT_EQ(header_of(daemon_take()).sequence, 1u);

    VpnTunnelEncapsulate(outgoing());
    EXPECT_EQ(VpnKcryptQueueLength(), 1u);  // the 33rd took the freed slot
    // The 34th fits a slot: a read leaves it waiting for one rather than let it pass 2 to 33.
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(VpnKcryptQueueLength(), 1u);
    EXPECT_FALSE(host.event(NamedEvent::Signal));
    for (std::uint32_t expected = 2; expected <= 33; ++expected)
        ASSERT_EQ(header_of(daemon_take()).sequence, expected);
    EXPECT_TRUE(read().empty());  // moves it into the ring
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    EXPECT_EQ(header_of(daemon_take()).sequence, 34u);

    // A packet that does not fit a slot waits for a read, even with the ring empty.
    lan.mtu = 9000;
    VpnTunnelEncapsulate(outgoing(1969 - 40));
    EXPECT_TRUE(daemon_take().empty());
    EXPECT_EQ(read().size(), sizeof(VpnPacketHeader) + 1969);
    VpnKcryptClose();
    EXPECT_FALSE(VpnKcryptRingDelivery());
}

// A read that only moves waiting packets into the ring answers nothing, and must clear
// VpnSignalEvent all the same, or the daemon's workers spin on it.
TEST_F(TunnelTest, AReadThatMovesTheQueueIntoTheRingClearsTheSignal) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    std::vector<std::uint8_t> info(16);
    ASSERT_EQ(VpnCryptoRingInfoRequest(info).transferred, 16u);
    for (int i = 0; i < 33; ++i)
        VpnTunnelEncapsulate(outgoing());
    EXPECT_TRUE(host.event(NamedEvent::Signal));  // the 33rd waits for a read
    EXPECT_EQ(header_of(daemon_take()).sequence, 1u);
    EXPECT_EQ(read().size(), 0u);
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    EXPECT_FALSE(host.event(NamedEvent::Signal));
    VpnKcryptClose();
}

TEST_F(TunnelTest, ArrivingPacketsGoUpWithTheNumberTheirKindCarries) {
    struct Case {
        const char* name;
        std::uint16_t kind;
        std::uint8_t protocol;
        std::vector<std::uint8_t> payload;
        std::uint32_t number;
    };
    const Case cases[] = {
        {"ESP", tunnel_kind::kEsp, kIpProtocolEsp, be32s({kSpiIn, 5}), 5},
        {"AH", tunnel_kind::kAh, kIpProtocolAh, be32s({0x04000000, kSpiIn, 6}), 6},
        {"AH with ESP", tunnel_kind::kAhEsp, kIpProtocolAh, be32s({0x04000000, kSpiIn, 7}), 7},
        {"swIPe", 1, kIpProtocolSwipe, be32s({kSpiIn}), vpn::kSequenceUnchecked},
    };
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    for (const auto& c : cases) {
        VpnTunnelFlush();
        // swIPe keys on the sending gateway: direction 1's local gateway is the gateway.
        add({.kind = c.kind, .flags = tunnel_flag::kCheckSequence});
        EXPECT_EQ(VpnTunnelDecapsulate(arriving(c.protocol, c.payload)), Verdict::Taken) << c.name;
        const auto up = read();
        ASSERT_GE(up.size(), sizeof(VpnPacketHeader)) << c.name;
        const auto header = header_of(up);
        EXPECT_EQ(header.command, 2) << c.name;
        EXPECT_EQ(header.tunnel_id, kTunnelId) << c.name;
        EXPECT_EQ(header.sequence, c.number) << c.name;
    }
    VpnKcryptClose();
}

TEST_F(TunnelTest, UdpEncapsulatedEspBelongsOnlyToATunnelInUdpMode) {
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    for (const std::uint16_t mode : {kModeUdpEncapsulation, std::uint16_t{0}}) {
        VpnTunnelFlush();
        add({.flags = tunnel_flag::kCheckSequence, .mode = mode});
        auto* udp = arriving(kIpProtocolUdp, udp_datagram(786, 786, be32s({0, kSpiIn, 12})));
        ASSERT_TRUE(VpnIsEncapsulated(*udp));
        EXPECT_EQ(VpnTunnelDecapsulate(udp), Verdict::Taken);
        const auto header = header_of(read());
        EXPECT_EQ(header.command, 2);
        EXPECT_EQ(header.tunnel_id, mode == kModeUdpEncapsulation ? kTunnelId : 0u) << mode;
        EXPECT_EQ(header.sequence, mode == kModeUdpEncapsulation ? 12u : 0u) << mode;
    }
    EXPECT_NE(g_global.unusual_paths & (1u << static_cast<unsigned>(UnusualPath::UdpEncapsulationMismatch)),
              0u);
    VpnKcryptClose();
}

TEST_F(TunnelTest, ReturnedNumbersFillTheReplayWindowForDecapsulatedPacketsOnly) {
    add({.flags = tunnel_flag::kCheckSequence});
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    // The daemon hands back the inner packet of number 5 and an ICMP message under our number 9.
    EXPECT_EQ(VpnKcryptWrite(with_header(returned(PacketCommand::Decapsulate, 5), inner_udp())).status,
              NtStatus::Success);
    EXPECT_EQ(delivered(), 1u);
    EXPECT_EQ(VpnKcryptWrite(with_header(returned(PacketCommand::IcmpError, 9), inner_udp())).status,
              NtStatus::Success);

    VpnTunnelDecapsulate(arriving(kIpProtocolEsp, be32s({kSpiIn, 5})));
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    EXPECT_EQ(VpnLogReasonCount(DropReason::TunnelReplayDrop), 1u);
    VpnTunnelDecapsulate(arriving(kIpProtocolEsp, be32s({kSpiIn, 9})));
    EXPECT_EQ(header_of(read()).sequence, 9u);
    // The same number handed back twice is a replay.
    VpnKcryptWrite(with_header(returned(PacketCommand::Decapsulate, 5), inner_udp()));
    EXPECT_EQ(VpnLogReasonCount(DropReason::TunnelReplayDrop), 2u);
    VpnKcryptClose();
}

TEST_F(TunnelTest, WritesWithBadLengthsInterfacesOrLoopsAreRefused) {
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    const auto good = with_header(returned(PacketCommand::Decapsulate, vpn::kSequenceUnchecked), inner_udp());
    EXPECT_EQ(VpnKcryptWrite(std::span(good).first(51)).status, NtStatus::Unsuccessful);
    auto stranger = returned(PacketCommand::Decapsulate, vpn::kSequenceUnchecked);
    stranger.interface_address = ip4(203, 0, 113, 1);
    EXPECT_EQ(VpnKcryptWrite(with_header(stranger, inner_udp())).status, NtStatus::Unsuccessful);
    auto looping = returned(PacketCommand::Decapsulate, vpn::kSequenceUnchecked);
    looping.reentry_count = 4;
    EXPECT_EQ(VpnKcryptWrite(with_header(looping, inner_udp())).status, NtStatus::Success);
    EXPECT_EQ(delivered(), 0u);
    // A decapsulated packet whose tunnel went away is still delivered.
    EXPECT_EQ(VpnKcryptWrite(good).status, NtStatus::Success);
    EXPECT_EQ(delivered(), 1u);
    VpnKcryptClose();
}

TEST_F(TunnelTest, ClearTrafficOfAProtectedNetworkIsRefusedOutsideTheTunnel) {
    add();
    Datagram d;
    d.source = kRemoteHost;
    d.destination = kClient;
    d.protocol = kIpProtocolUdp;
    d.payload = udp_datagram(53, 40000, {1, 2, 3, 4});
    EXPECT_EQ(VpnTunnelDecapsulate(packet(d)), Verdict::Taken);
    EXPECT_EQ(VpnLogReasonCount(DropReason::PacketNotInTunnel), 1u);
    d.source = ip4(203, 0, 113, 5);
    auto* other = packet(d);
    EXPECT_EQ(VpnTunnelDecapsulate(other), Verdict::Pass);
    SysPacketFree(other);
}

TEST_F(TunnelTest, LookupsFollowAddedTunnelsAndAddressChanges) {
    add({.id = 0x01000040, .spi1 = 0x4001});
    auto* probe = outgoing();
    {
        ReadGuard guard(VpnTunnelDb().lock);
        ASSERT_TRUE(VpnTunnelFindForPacket(*probe, kMaskOutgoing));
    }
    VpnTunnelFlush();
    add({.id = 0x01000040, .remote1 = ip4(203, 0, 113, 9), .remote2 = kClient, .spi1 = 0x4001});
    // Another tunnel, so that a miss goes through the walk and into the negative cache.
    Datagram d;
    d.source = kClient;
    d.destination = ip4(203, 0, 113, 77);
    auto* elsewhere = packet(d);
    {
        ReadGuard guard(VpnTunnelDb().lock);
        EXPECT_FALSE(VpnTunnelFindForPacket(*probe, kMaskOutgoing));
        EXPECT_FALSE(VpnTunnelFindForPacket(*elsewhere, kMaskOutgoing));
    }
    add();
    {
        ReadGuard guard(VpnTunnelDb().lock);
        const auto match = VpnTunnelFindForPacket(*probe, kMaskOutgoing);
        ASSERT_TRUE(match);
        EXPECT_EQ(match.tunnel->id(), kTunnelId);
        EXPECT_EQ(match.direction, 1u);
    }
    // Once the client loses its address, neither gateway is local and nothing matches.
    IfSetAddresses(lan, {});
    VpnTunnelDbRecheckInterfaces();
    {
        ReadGuard guard(VpnTunnelDb().lock);
        EXPECT_FALSE(VpnTunnelFindForPacket(*probe, kMaskOutgoing));
    }
    SysPacketFree(probe);
    SysPacketFree(elsewhere);
}

TEST_F(TunnelTest, ShortIpsecHeadersMatchNoTunnelAndGoUpUntagged) {
    add({.kind = tunnel_kind::kAh});
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    // An AH header cut before its SPI.
    VpnTunnelDecapsulate(arriving(kIpProtocolAh, be32s({0x04000000}, 2)));
    const auto header = header_of(read());
    EXPECT_EQ(header.command, 2);
    EXPECT_EQ(header.tunnel_id, 0u);
    // UDP on port 786 with a nonzero first word is ordinary traffic.
    Datagram d;
    d.source = kGateway;
    d.destination = kClient;
    d.protocol = kIpProtocolUdp;
    d.payload = udp_datagram(786, 786, be32s({1, kSpiIn}, 0));
    auto* udp = packet(d);
    EXPECT_FALSE(VpnIsEncapsulated(*udp));
    SysPacketFree(udp);
    VpnKcryptClose();
}

TEST_F(TunnelTest, ManagementCarrierDeliversOnlyTcpToItsPortForThisHost) {
    struct Case {
        const char* name;
        std::uint8_t protocol;
        std::uint32_t destination;
        std::uint16_t port;
        bool delivered;
    };
    const Case cases[] = {
        {"TCP to port 420 here", kIpProtocolTcp, kClient, kManagementPort, true},
        {"UDP", kIpProtocolUdp, kClient, kManagementPort, false},
        {"another port", kIpProtocolTcp, kClient, 421, false},
        {"another host", kIpProtocolTcp, kRemoteHost, kManagementPort, false},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        Datagram inner;
        inner.source = kGateway;
        inner.destination = c.destination;
        inner.protocol = c.protocol;
        inner.payload = c.protocol == kIpProtocolTcp
                            ? tcp_segment(5000, c.port, 1, 0, tcp::kSyn)
                            : udp_datagram(5000, c.port, std::vector<std::uint8_t>(12));
        auto carried = inner.bytes();
        std::vector<std::uint8_t> payload{0, kCarrierType, 0, 0, 0, 0, 0, 0};
        payload.insert(payload.end(), carried.begin(), carried.end());
        EXPECT_EQ(VpnTunnelDecapsulate(arriving(kIpProtocolSwipe, payload)), Verdict::Taken) << c.name;
        expected += c.delivered ? 1 : 0;
        EXPECT_EQ(delivered(), expected) << c.name;
    }
    EXPECT_EQ(VpnLogReasonCount(DropReason::PacketNotImplicit), 3u);
}

TEST_F(TunnelTest, OversizedDontFragmentTcpIsToldTheRoomLeftByTheTunnel) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    EXPECT_EQ(VpnTunnelEncapsulate(outgoing(1500 - 40, kIpDontFragment)), Verdict::Taken);
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    ASSERT_EQ(delivered(), 1u);
    const auto& icmp = host.to_ip.front().bytes;
    EXPECT_EQ(icmp[20], kIcmpUnreachable);
    EXPECT_EQ(icmp[21], kUnreachNeedFrag);
    EXPECT_EQ((icmp[26] << 8) | icmp[27], 1436);  // the next-hop MTU
    // Without DF the packet enters the tunnel in pieces that fit.
    EXPECT_EQ(VpnTunnelEncapsulate(outgoing(1500 - 40)), Verdict::Taken);
    EXPECT_EQ(VpnKcryptQueueLength(), 2u);
    EXPECT_LE(read().size(), sizeof(VpnPacketHeader) + 1436);
    VpnKcryptClose();
}

TEST_F(TunnelTest, QueueKeepsItsLimitAndIsPurgedWhenTheDaemonStopsReading) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    g_global.max_user_queue_memory = 2 * (kQueueItemOverhead + 40) + kQueueNoticeBytes;
    for (int i = 0; i < 3; ++i)
        VpnTunnelEncapsulate(outgoing());
    EXPECT_EQ(VpnKcryptQueueLength(), 2u);
    EXPECT_EQ(VpnKcryptQueueBytes(), 2 * (kQueueItemOverhead + 40));
    // An adapter notice goes to the front, header only.
    VpnKcryptAdapterChange();
    EXPECT_EQ(read().size(), sizeof(VpnPacketHeader));
    VpnKcryptCheckStale();  // the daemon read since the last look: nothing happens
    EXPECT_EQ(VpnKcryptQueueLength(), 2u);
    VpnKcryptCheckStale();
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    EXPECT_FALSE(host.event(NamedEvent::Signal));
    VpnKcryptClose();
    // Without the daemon, packets that need IPsec are dropped at once.
    VpnTunnelEncapsulate(outgoing());
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
}

TEST_F(TunnelTest, KernelParametersAndRingInfoKeepTheirLayouts) {
    std::vector<std::uint8_t> params(32, 0);
    wire::store(params, 8, wire::le32(4));
    wire::store(params, 24, wire::le32(1));
    EXPECT_EQ(VpnKcryptSetParamsRequest(params).status, NtStatus::Success);
    EXPECT_EQ(VpnKcryptSetParamsRequest(std::span(params).first(31)).status, NtStatus::Unsuccessful);
    wire::store(params, 8, wire::le32(17));  // more than 16 words leaves the window alone
    EXPECT_EQ(VpnKcryptSetParamsRequest(params).status, NtStatus::Success);
    std::vector<std::uint8_t> got(40, 0xEE);
    ASSERT_EQ(VpnKcryptGetParamsRequest(got).transferred, 32u);
    EXPECT_EQ(wire::load<wire::le32>(got, 8), std::optional<std::uint32_t>(4));
    EXPECT_EQ(wire::load<wire::le32>(got, 12), std::optional<std::uint32_t>(128));
    EXPECT_EQ(wire::load<wire::le32>(got, 24), std::optional<std::uint32_t>(1));
    EXPECT_EQ(VpnKcryptGetParamsRequest(std::span(got).first(31)).status, NtStatus::Unsuccessful);

    std::vector<std::uint8_t> info(15);
    EXPECT_EQ(VpnCryptoRingInfoRequest(info).status, NtStatus::InfoLengthMismatch);
    VpnKcryptSetEventsReady(false);
    info.resize(16);
    EXPECT_EQ(VpnCryptoRingInfoRequest(info).status, NtStatus::Success);
    EXPECT_FALSE(VpnKcryptRingDelivery());
    EXPECT_EQ(wire::load<wire::le32>(info, 4), std::optional<std::uint32_t>(128608));
    EXPECT_EQ(VpnKcryptOpen(), NtStatus::Unsuccessful);
}

TEST_F(TunnelTest, KernelKeyedTunnelFallsBackWhenHardwareEncryptionIsSwitched) {
    add({.flags = tunnel_flag::kKernelAllowed});
    std::vector<std::uint8_t> key(kKeyBlock);
    TunnelKeyRequest request{};
    request.tunnel_id = kTunnelId;
    request.key_block_length = kKeyBlock;
    ASSERT_EQ(VpnTunnelKey(request, key, key), TunnelResult::Ok);
    static int offered = 0;
    offered = 0;
    VpnKcryptHooks().offload = [](const VpnPacketHeader&, VpnPacket* packet, Tunnel&) {
        ++offered;
        SysPacketFree(packet);
        return true;
    };
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    VpnTunnelEncapsulate(outgoing());
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    g_crypto.hardware_encryption_disabled = 1;
    VpnTunnelEncapsulate(outgoing());
    VpnTunnelEncapsulate(outgoing());
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(VpnKcryptQueueLength(), 2u);
    TunnelKeyRequest query{};
    query.tunnel_id = kTunnelId;
    ASSERT_EQ(VpnTunnelQuery(query), TunnelResult::Ok);
    EXPECT_NE(query.flags & tunnel_flag::kKernelUnusable, 0u);
    VpnKcryptHooks().offload = nullptr;
    VpnKcryptClose();
}

TEST_F(TunnelTest, LookupRequestAnswersTheTagOfEachSource) {
    add({.flags = tunnel_flag::kPassThrough});
    TunnelLookupRecord lookup{};
    lookup.source1 = kClient;
    lookup.source2 = ip4(192, 0, 2, 50);
    lookup.destination = kRemoteHost;
    lookup.protocol = kIpProtocolTcp;
    lookup.destination_port = 80;
    std::vector<std::uint8_t> buffer(sizeof(lookup));
    wire::store(buffer, 0, lookup);
    ASSERT_EQ(VpnTunnelLookupRequest(buffer).transferred, 80u);
    const auto answer = wire::load<TunnelLookupRecord>(buffer, 0);
    EXPECT_EQ(answer->answer1.tunnel_id, 0x01000011u);
    EXPECT_EQ(answer->answer1.flags, 7u);      // valid, required, pass-through
    EXPECT_EQ(answer->answer2.tunnel_id, 0u);  // 192.0.2.50 is outside the tunnel's local network
    lookup.source1 = ip4(192, 0, 2, 60);
    wire::store(buffer, 0, lookup);
    EXPECT_EQ(VpnTunnelLookupRequest(buffer).status, NtStatus::ObjectNameNotFound);
}

TEST_F(TunnelTest, PacketsThatMayNotOrNeedNotEnterATunnel) {
    add({.flags = tunnel_flag::kPassThrough, .mask1 = 0xFFFFFF00});
    // A clear tunnel passes a packet through this host unencrypted, its tag marked clear.
    Datagram through;
    through.source = ip4(192, 0, 2, 50);
    through.destination = kRemoteHost;
    through.payload = udp_datagram(40000, 53, {1, 2, 3, 4});
    auto* passing = packet(through);
    EXPECT_EQ(VpnTunnelReencapsulate(passing), Verdict::Pass);
    EXPECT_EQ(passing->outbound_tag.tunnel_id, 0x01000011u);
    EXPECT_EQ(passing->outbound_tag.flags, 7u);
    SysPacketFree(passing);

    // DHCP never enters a tunnel and leaves with TTL 2.
    Datagram dhcp;
    dhcp.source = kClient;
    dhcp.destination = kRemoteHost;
    dhcp.protocol = kIpProtocolUdp;
    dhcp.payload = udp_datagram(68, 67, std::vector<std::uint8_t>(8));
    auto* request = packet(dhcp);
    EXPECT_EQ(VpnTunnelEncapsulate(request), Verdict::Pass);
    EXPECT_EQ(request->data[ipoff::kTtl], 2);
    EXPECT_TRUE(ip_checksum_ok({request->data, request->data + request->length}));
    SysPacketFree(request);

    // With tunnelling off every packet passes, but one whose tag requires a tunnel.
    g_callout.vpn_tunneling = 0;
    auto* plain = outgoing();
    EXPECT_EQ(VpnTunnelEncapsulate(plain), Verdict::Pass);
    SysPacketFree(plain);
    auto* bound = outgoing();
    bound->outbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    EXPECT_EQ(VpnTunnelEncapsulate(bound), Verdict::Taken);
    EXPECT_EQ(VpnLogReasonCount(DropReason::PacketNotOutToTunnel), 1u);
}

TEST_F(TunnelTest, AForwardedPacketOfAnotherNodesTunnelGoesToThatNodeOnlyOnACluster) {
    // A tunnel that this node does not own, owned by the node of index 2.
    auto bytes = record({.mask1 = 0xFFFFFF00});
    wire::store(std::span(bytes), offsetof(TunnelRecord, owner), wire::le32(2));
    ASSERT_EQ(VpnTunnelIoctlAddOne(bytes), TunnelResult::Ok);
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    const auto through = [&] {
        Datagram d;
        d.source = ip4(192, 0, 2, 50);
        d.destination = kRemoteHost;
        d.payload = tcp_segment(40000, 80, 1, 0, tcp::kAck);
        return VpnTunnelReencapsulate(packet(d));
    };
    ClusterNode cluster(2);
    EXPECT_EQ(through(), Verdict::Taken);
    ASSERT_EQ(ClusterRecorder::forwarded().size(), 1u);
    EXPECT_EQ(ClusterRecorder::forwarded()[0].node, 2u);
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    // Clustering switched on without a cluster set up: no other node, this one encrypts it.
    ClusterRecorder::kit().active = false;
    EXPECT_EQ(through(), Verdict::Taken);
    EXPECT_EQ(ClusterRecorder::forwarded().size(), 1u);
    EXPECT_EQ(header_of(read()).command, 1);
    VpnKcryptClose();
}

TEST_F(TunnelTest, KeyExchangeBetweenTheGatewaysNeverEntersTheirTunnel) {
    add({.network2 = ip4(192, 0, 2, 0)});  // the gateway lies inside the protected network
    for (const std::uint16_t port : {500, 4500}) {
        Datagram ike;
        ike.source = kClient;
        ike.destination = kGateway;
        ike.protocol = kIpProtocolUdp;
        ike.payload = udp_datagram(port, port, std::vector<std::uint8_t>(16));
        auto* p = packet(ike);
        ReadGuard guard(VpnTunnelDb().lock);
        EXPECT_EQ(static_cast<bool>(VpnTunnelFindForPacket(*p, kMaskOutgoing)), port != 500) << port;
        SysPacketFree(p);
    }
}

TEST_F(TunnelTest, ReturnedPacketsForThisHostEndOrGoUpAgainWhenNested) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    Datagram esp;
    esp.source = kGateway;
    esp.destination = kClient;
    esp.protocol = kIpProtocolEsp;
    esp.payload = be32s({kSpiIn, 3});
    // An encapsulated packet addressed to this host itself is dropped.
    VpnKcryptWrite(with_header(returned(PacketCommand::Encapsulate, 0), esp.bytes()));
    EXPECT_EQ(VpnKcryptQueueLength(), 0u);
    EXPECT_EQ(delivered(), 0u);
    // A decapsulated packet that is itself ESP for this host goes up for its inner tunnel.
    VpnKcryptWrite(with_header(returned(PacketCommand::Decapsulate, vpn::kSequenceUnchecked), esp.bytes()));
    const auto up = read();
    ASSERT_GE(up.size(), sizeof(VpnPacketHeader));
    EXPECT_EQ(header_of(up).command, 2);
    EXPECT_EQ(header_of(up).reentry_count, 1);
    VpnKcryptClose();
}

TEST_F(TunnelTest, CryptoThreadServesTheReturnRingAndCloseEndsIt) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    EXPECT_TRUE(VpnKcryptThreadRunning());
    auto& ring = rings().send;
    const auto bytes =
        with_header(returned(PacketCommand::Decapsulate, vpn::kSequenceUnchecked), inner_udp());
    std::memcpy(ring.slot[3], bytes.data(), bytes.size());
    ring.length[3] = static_cast<std::uint32_t>(bytes.size());
    vpn::set_slot_state(ring, 3, vpn::SlotState::Ready);
    vpn::ring_store(ring.queue[0], 3);
    VpnKcryptSignalDriver();
    EXPECT_TRUE(host.wait_delivered(1));

    VpnKcryptClose();
    EXPECT_FALSE(VpnKcryptThreadRunning());
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    EXPECT_TRUE(VpnKcryptThreadRunning());
    EXPECT_EQ(vpn::slot_state(ring, 3), vpn::SlotState::Free);  // the open reset both rings
    VpnKcryptClose();
}

TEST_F(TunnelTest, AnInterceptCopyTakesTheClearTextBeforeItIsEncrypted) {
    add();
    ASSERT_EQ(VpnKcryptOpen(), NtStatus::Success);
    ASSERT_EQ(SysCreateCaptureEvents(), NtStatus::Success);
    DeviceOpen stream;
    stream.device = DeviceKind::VpnPacket;
    ASSERT_EQ(SysCaptureOpen(stream), NtStatus::Success);
    ASSERT_EQ(CaptureSetFilter(stream.capture_queue, block(CaptureMode::Intercept, {kAcceptAll})),
              CaptureResult::Done);
    EXPECT_EQ(VpnTunnelEncapsulate(outgoing(4)), Verdict::Taken);
    std::vector<std::uint8_t> copy(4096);
    copy.resize(SysCaptureRead(stream, copy).transferred);
    ASSERT_EQ(copy.size(), kCaptureHeaderSize + 44);
    EXPECT_EQ(ip_info(std::span(copy).subspan(kCaptureHeaderSize))->destination, kRemoteHost);
    EXPECT_EQ(read().size(), sizeof(VpnPacketHeader) + 44);  // and the packet itself goes on
    SysCaptureClose(stream);
    SysCaptureReset();
    VpnKcryptClose();
}

}  // namespace
}  // namespace korvell::engine::iptest
