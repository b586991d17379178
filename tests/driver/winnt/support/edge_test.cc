// The adapter edges over the adapter interface in memory: classification and conversion of
// frames of every medium, the receive and send paths through the workers, the refusals at the
// edges, the lookahead transfer, requests, and halting an adapter with work still queued.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "driver/common/cluster_recorder.h"
#include "driver/common/iftable.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/link.h"
#include "driver/winnt/support/protocol.h"
#include "driver/winnt/support/workers.h"
#include "memory_adapter.h"
#include "platform/wire.h"

namespace korvell::ndis {
namespace {

using testing::Frame;

const Frame kAdapterAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Frame kPeerAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

Frame le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A UDP datagram 192.0.2.1 -> 192.0.2.2 of `length` bytes with a sound header checksum.
Frame datagram(std::uint16_t length) {
    Frame ip(length, 0);
    const Frame header = {0x45,
                          0x00,
                          static_cast<std::uint8_t>(length >> 8),
                          static_cast<std::uint8_t>(length),
                          0x12,
                          0x34,
                          0x40,
                          0x00,
                          0x40,
                          0x11,
                          0x00,
                          0x00,
                          192,
                          0,
                          2,
                          1,
                          192,
                          0,
                          2,
                          2};
    std::copy(header.begin(), header.end(), ip.begin());
    const std::uint16_t sum = engine::VpnChecksum(std::span(ip).first(20));
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    if (length >= 28) {  // UDP 1000 -> 2000, no checksum
        const Frame udp = {0x03,
                           0xE8,
                           0x07,
                           0xD0,
                           static_cast<std::uint8_t>((length - 20) >> 8),
                           static_cast<std::uint8_t>(length - 20),
                           0,
                           0};
        std::copy(udp.begin(), udp.end(), ip.begin() + 20);
    }
    return ip;
}

Frame ethernet(std::uint16_t type, const Frame& payload, std::size_t padding = 0) {
    Frame frame(kAdapterAddress);
    frame.insert(frame.end(), kPeerAddress.begin(), kPeerAddress.end());
    frame.push_back(static_cast<std::uint8_t>(type >> 8));
    frame.push_back(static_cast<std::uint8_t>(type));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), padding, 0);
    return frame;
}

// A frame in a descriptor of its own, as an adapter or the host's protocols would give it.
struct Held {
    explicit Held(Frame bytes) : frame(std::move(bytes)) {
        buffer.data = frame.data();
        buffer.length = static_cast<std::uint32_t>(frame.size());
        packet.chain_back(&buffer);
    }
    Frame frame;
    NdisBuffer buffer;
    NdisPacket packet;
};

template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 1000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

engine::Verdict deliver(engine::VpnPacket* packet) {
    ndis::SysForwardToIp(packet);
    return engine::Verdict::Taken;
}

class Edges : public ::testing::Test {
  protected:
    void SetUp() override {
        EdgeReset();
        engine::SysSetHost(&host);
        engine::VpnEngineStart();
        engine::VpnPipelineClearHandlers();
        engine::VpnPipelineSetHandler(engine::HandlerSlot::ForwardToIp, deliver);
        EdgeRegister(0u);
        lower.answers[Oid::GenMaximumFrameSize] = le32(1500);
        lower.answers[Oid::Ethernet8023CurrentAddress] = kAdapterAddress;
    }
    void TearDown() override {
        if (adapter)
            MiniportHalt(*adapter);
        adapter.reset();
        engine::VpnEngineStop();
        engine::SysSetHost(nullptr);
    }
    void bind() {
        const BindConfiguration configuration{"upper"};
        ASSERT_EQ(BindAdapter(adapter, "eth0", &configuration, lower, upper), NdisStatus::Success);
        upper.adapter = adapter.get();
    }
    void ready() { SetDriverReady(true); }
    void send(Held& held) {
        NdisPacket* one[] = {&held.packet};
        MiniportSendPackets(*adapter, one);
    }

    testing::MemoryHost host;
    testing::MemoryLower lower;
    testing::MemoryUpper upper;
    std::unique_ptr<Adapter> adapter;
};

TEST(Classifier, SortsFramesOfEveryMediumByTypeAndLlcSnapHeader) {
    const Frame snap_ip = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    const Frame snap_bad = {0xAA, 0xAA, 0x03, 0x01, 0x00, 0x00, 0x08, 0x00};
    auto with_length = [](const Frame& snap) {
        Frame frame(12, 0);
        frame.push_back(0x00);
        frame.push_back(0x40);  // a length, not a type
        frame.insert(frame.end(), snap.begin(), snap.end());
        frame.resize(64, 0);
        return frame;
    };
    auto token_ring = [&](bool routed) {
        Frame frame(14, 0);
        if (routed)
            frame[8] = 0x80;  // source-route bit: the classifier reads a 24-byte header
        frame.insert(frame.end(), routed ? 2 : 0, 0);
        frame.insert(frame.end(), snap_ip.begin(), snap_ip.end());
        frame.resize(64, 0);
        return frame;
    };
    Frame fddi(13, 0);
    fddi.insert(fddi.end(), snap_ip.begin(), snap_ip.end());
    fddi.resize(64, 0);
    struct Case {
        const char* name;
        Medium medium;
        Frame frame;
        FrameClass expected;
    };
    const Case cases[] = {
        {"IPv4", Medium::Ethernet, ethernet(0x0800, datagram(40)), FrameClass::Engine},
        {"ARP", Medium::Wan, ethernet(0x0806, Frame(28, 0)), FrameClass::Engine},
        {"IPv6", Medium::Ethernet, ethernet(0x86DD, Frame(40, 0)), FrameClass::Bypass},
        {"length and SNAP", Medium::Ethernet, with_length(snap_ip), FrameClass::Engine},
        {"length and bad SNAP", Medium::Ethernet, with_length(snap_bad), FrameClass::BadSnap},
        {"Token Ring", Medium::TokenRing, token_ring(false), FrameClass::Engine},
        {"Token Ring routed", Medium::TokenRing, token_ring(true), FrameClass::Engine},
        {"FDDI", Medium::Fddi, fddi, FrameClass::Engine},
        {"unknown medium", static_cast<Medium>(7), ethernet(0x0800, datagram(40)), FrameClass::Unusual},
    };
    for (const auto& c : cases) {
        const wire::Bytes frame(c.frame);
        EXPECT_EQ(Classify(c.medium, frame.first(8), frame.subspan(8), false), c.expected) << c.name;
    }
    // A lookahead too short to show the type is let by, not taken for an error.
    EXPECT_EQ(Classify(Medium::TokenRing, wire::Bytes(token_ring(false)).first(16), {}, true),
              FrameClass::Bypass);
}

TEST_F(Edges, ConversionKeepsTheHeaderAsideAndDropsPaddingOrRefusesShortDatagrams) {
    Adapter ethernet_adapter;
    Held padded(ethernet(0x0800, datagram(40), 6));  // a 60-byte frame
    engine::VpnPacket* packet = SysPacketFromNdis(ethernet_adapter, padded.packet);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->length, 40u);
    EXPECT_EQ(packet->link_header_length, 14u);
    EXPECT_EQ(Frame(packet->data, packet->data + 40), datagram(40));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packet->data) % 2, 0u);
    EXPECT_EQ(packet->interface, &ethernet_adapter.interface);
    engine::SysPacketFree(packet);

    Frame truncated = ethernet(0x0800, datagram(40));
    truncated.resize(14 + 30);  // the datagram says 40 bytes, 30 arrived
    Held short_frame(truncated);
    EXPECT_EQ(SysPacketFromNdis(ethernet_adapter, short_frame.packet), nullptr);

    // Token Ring with a 4-byte routing field: the type sits after it.
    Adapter ring;
    ring.medium = Medium::TokenRing;
    Frame routed = {0x10, 0x40, 1, 2, 3, 4, 5, 6, 0x80, 0, 0, 0, 0, 1, 0x04, 0x00, 0, 0};
    const Frame snap = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    routed.insert(routed.end(), snap.begin(), snap.end());
    const Frame body = datagram(40);
    routed.insert(routed.end(), body.begin(), body.end());
    Held ring_frame(routed);
    packet = SysPacketFromNdis(ring, ring_frame.packet);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->link_header_length, 26u);
    EXPECT_EQ(Frame(packet->data, packet->data + packet->length), body);
    engine::SysPacketFree(packet);
}

TEST_F(Edges, ReceivedDatagramReachesTheHostAndEveryDescriptorComesBack) {
    bind();
    ready();
    Held frame(ethernet(0x0800, datagram(40), 6));
    EXPECT_EQ(ProtocolReceivePacket(*adapter, frame.packet), 0) << "the bytes are copied: nothing is held";
    ProtocolReceiveComplete(*adapter);
    ASSERT_TRUE(upper.wait_received(1));
    EXPECT_EQ(upper.received[0], ethernet(0x0800, datagram(40)));
    EXPECT_TRUE(eventually([&] { return adapter->receive_pool->in_use() == 0; }));
    EXPECT_EQ(adapter->first_buffers->in_use(), 0u);
}

TEST_F(Edges, HostDatagramIsCompletedAtOnceAndLeavesByTheAdapterUnchanged) {
    bind();
    ready();
    Held frame(ethernet(0x0800, datagram(100)));
    send(frame);
    ASSERT_EQ(upper.completed.size(), 1u);
    EXPECT_EQ(upper.completed[0].second, NdisStatus::Success);
    ASSERT_TRUE(lower.wait_sent(1));
    EXPECT_EQ(lower.sent[0], frame.frame);
    EXPECT_TRUE(eventually([&] { return adapter->send_pool->in_use() == 0; }));
}

TEST_F(Edges, DatagramLongerThanTheFrameSizeLeavesInFragmentsEachWithItsLinkHeader) {
    lower.answers.erase(Oid::GenMaximumFrameSize);  // unanswered: 576
    Edge().hooks.fragment = engine::VpnStdFragDeAssemble;
    bind();
    ready();
    Frame ip = datagram(1000);
    ip[6] = 0;  // no DF
    ip[10] = ip[11] = 0;
    const std::uint16_t sum = engine::VpnChecksum(std::span(ip).first(20));
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    Held frame(ethernet(0x0800, ip));
    send(frame);
    ASSERT_TRUE(lower.wait_sent(2));
    EXPECT_EQ(lower.sent[0].size(), 14u + 20 + 552);
    EXPECT_EQ(lower.sent[1].size(), 14u + 20 + 428);
    for (const auto& piece : lower.sent)
        EXPECT_EQ(Frame(piece.begin(), piece.begin() + 14),
                  Frame(frame.frame.begin(), frame.frame.begin() + 14));
}

TEST_F(Edges, PacketWithoutLinkHeaderGoesUpToTheAdapterItselfWithTheSnapPartInTheLookahead) {
    lower.medium = Medium::TokenRing;
    bind();
    ready();
    const Frame ip = datagram(40);
    engine::VpnPacket* packet = engine::SysPacketFromBuffer(ip);
    packet->interface = &adapter->interface;
    ndis::SysForwardToIp(packet);
    ASSERT_EQ(upper.received.size(), 1u);
    const Frame& frame = upper.received[0];
    ASSERT_EQ(frame.size(), 22u + 40);
    EXPECT_EQ(Frame(frame.begin() + 2, frame.begin() + 8), kAdapterAddress)
        << "the host takes frames to itself";
    const Frame snap = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    EXPECT_EQ(Frame(frame.begin() + 14, frame.begin() + 22), snap);
    EXPECT_EQ(Frame(frame.begin() + 22, frame.end()), ip);
}

TEST_F(Edges, DecryptedDatagramLongerThanTheMtuGoesUpInFragmentsEachWithTheAdaptersOwnHeader) {
    Edge().hooks.fragment = engine::VpnStdFragDeAssemble;
    bind();
    ready();
    // As the tunnel daemon returns it: the inner datagram alone, no link header, no DF.
    Frame ip = datagram(3028);
    ip[6] = 0;
    ip[10] = ip[11] = 0;
    const std::uint16_t sum = engine::VpnChecksum(std::span(ip).first(20));
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    for (std::size_t i = 28; i < ip.size(); ++i)
        ip[i] = static_cast<std::uint8_t>(i * 7);
    engine::VpnPacket* packet = engine::SysPacketFromBuffer(ip);
    packet->interface = &adapter->interface;
    ndis::SysForwardToIp(packet);

    // 1500 bytes less the default reduction: 1480 of payload, then 1480, then 48.
    ASSERT_EQ(upper.received.size(), 3u);
    const std::size_t expected[] = {14 + 20 + 1480, 14 + 20 + 1480, 14 + 20 + 48};
    const std::uint16_t offsets[] = {0x2000, 0x2000 + 185, 370};
    Frame payload;
    for (std::size_t i = 0; i < 3; ++i) {
        const Frame& frame = upper.received[i];
        ASSERT_EQ(frame.size(), expected[i]) << "fragment " << i;
        EXPECT_EQ(Frame(frame.begin(), frame.begin() + 6), kAdapterAddress)
            << "the host takes frames to itself";
        EXPECT_EQ(frame[12], 0x08);
        EXPECT_EQ(frame[13], 0x00);
        EXPECT_EQ((frame[14 + 6] << 8) | frame[14 + 7], offsets[i]) << "fragment " << i;
        EXPECT_EQ(engine::VpnChecksum(std::span(frame).subspan(14, 20)), 0) << "fragment " << i;
        payload.insert(payload.end(), frame.begin() + 34, frame.end());
    }
    EXPECT_EQ(payload, Frame(ip.begin() + 20, ip.end()));
}

TEST_F(Edges, LoopbackEchoIsHandedUpAndItsBytesServeTheHostsTransfer) {
    bind();
    ready();
    NdisStatus status{}, refused{};
    Frame copied(38, 0);
    upper.on_indicate = [&](const void* context) {
        NdisBuffer buffer{copied.data(), static_cast<std::uint32_t>(copied.size())};
        NdisPacket into;
        into.chain_back(&buffer);
        std::uint32_t transferred = 0;
        status = MiniportTransferData(*adapter, context, 0, 38, into, transferred);
        refused = MiniportTransferData(*adapter, context, 10, 38, into, transferred);
    };
    ndis::SysLoopbackEcho(&adapter->interface, 0xC0000201);
    ASSERT_EQ(upper.received.size(), 1u);
    EXPECT_EQ(status, NdisStatus::Success);
    const Frame destination = {192, 0, 2, 1};
    EXPECT_EQ(Frame(copied.begin() + 16, copied.begin() + 20), destination);
    EXPECT_EQ(engine::VpnChecksum(std::span(copied).first(20)), 0) << "the header checksum holds";
    EXPECT_EQ(refused, NdisStatus::Failure) << "no byte beyond the echo";
}

TEST_F(Edges, PreventNonIpDecidesWhetherOtherFramesPassAroundTheEngine) {
    bind();
    ready();
    const Frame ipx = ethernet(0x8137, Frame(30, 0x11));
    struct Case {
        std::uint32_t prevent;
        NdisStatus answer;
        bool passed;
    };
    for (const Case c : {Case{kPreventNonIpBuiltIn, NdisStatus::NotAccepted, false},
                         Case{0, NdisStatus::Success, true}, Case{5, NdisStatus::NotAccepted, false}}) {
        upper.received.clear();
        Edge().prevent_non_ip = c.prevent;
        const wire::Bytes frame(ipx);
        EXPECT_EQ(ProtocolReceive(*adapter, this, frame.first(14), frame.subspan(14), 30), c.answer)
            << c.prevent;
        EXPECT_EQ(upper.received.size(), c.passed ? 1u : 0u) << c.prevent;
        if (c.passed) {
            EXPECT_EQ(upper.received[0], ipx);
        }
    }
}

TEST_F(Edges, FramesBeforeReadinessAreRefusedAndNothingIsQueued) {
    bind();
    Held frame(ethernet(0x0800, datagram(40)));
    EXPECT_EQ(ProtocolReceivePacket(*adapter, frame.packet), 0);
    const wire::Bytes bytes(frame.frame);
    EXPECT_EQ(ProtocolReceive(*adapter, this, bytes.first(14), bytes.subspan(14), 40),
              NdisStatus::NotAccepted);
    EXPECT_EQ(adapter->receive_queue.count.load(), 0u);
    EXPECT_EQ(Edge().counted(EdgeCount::ReceiveRefused), 2u);
}

TEST_F(Edges, SendCallsAreRefusedWholeAboveSixteenPacketsAndBeyondSixtyFourBeforeReadiness) {
    bind();
    std::vector<std::unique_ptr<Held>> frames;
    std::vector<NdisPacket*> call;
    for (int i = 0; i < 17; ++i) {
        frames.push_back(std::make_unique<Held>(ethernet(0x0800, datagram(40))));
        call.push_back(&frames.back()->packet);
    }
    MiniportSendPackets(*adapter, call);
    ASSERT_EQ(upper.completed.size(), 17u);
    for (const auto& [packet, status] : upper.completed)
        EXPECT_EQ(status, NdisStatus::AdapterNotReady);
    EXPECT_EQ(adapter->transmit_queue.count.load(), 0u);
    upper.completed.clear();

    // One packet a call before readiness: 65 are queued, the 66th is refused.
    frames.clear();
    for (int i = 0; i < 66; ++i) {
        frames.push_back(std::make_unique<Held>(ethernet(0x0800, datagram(40))));
        send(*frames.back());
    }
    ASSERT_EQ(upper.completed.size(), 66u);
    EXPECT_EQ(upper.completed[64].second, NdisStatus::Success);
    EXPECT_EQ(upper.completed[65].second, NdisStatus::AdapterNotReady);
    EXPECT_EQ(adapter->transmit_queue.count.load(), 65u);
    ready();
    EXPECT_TRUE(lower.wait_sent(65)) << "the queued packets go once the driver is ready";
}

TEST_F(Edges, CopiesMadeWithFewerThanFourFreeDescriptorsMustBeCopiedAtOnce) {
    bind();
    ready();
    std::vector<NdisPacket*> taken;
    while (adapter->receive_pool->in_use() + 4 < adapter->receive_pool->size())
        taken.push_back(adapter->receive_pool->allocate());
    // The copy leaves three free: the host must copy it, and the driver frees it at once.
    Held frame(ethernet(0x0800, datagram(40)));
    ProtocolReceivePacket(*adapter, frame.packet);
    ProtocolReceiveComplete(*adapter);
    ASSERT_TRUE(upper.wait_received(1));
    EXPECT_EQ(Edge().counted(EdgeCount::PoolLow), 1u);
    EXPECT_TRUE(eventually([&] { return adapter->receive_pool->in_use() == taken.size(); }));
    for (NdisPacket* packet : taken)
        adapter->receive_pool->free(packet);
}

TEST_F(Edges, CompletedLookaheadTransferWakesTheReceiveWorkerItself) {
    bind();
    ready();
    const Frame whole = ethernet(0x0800, datagram(100));
    const wire::Bytes bytes(whole);
    EXPECT_EQ(ProtocolReceive(*adapter, this, bytes.first(14), bytes.subspan(14, 20), 100),
              NdisStatus::Pending);
    ASSERT_NE(lower.pending_transfer, nullptr);
    EXPECT_EQ(adapter->receive_queue.count.load(), 0u);
    lower.finish_transfer(Frame(whole.begin() + 14, whole.end()));
    // No receive-complete follows a transfer's completion.
    ProtocolTransferDataComplete(*adapter, *lower.pending_transfer, NdisStatus::Success, 100);
    ASSERT_TRUE(upper.wait_received(1));
    EXPECT_EQ(upper.received[0], whole);
}

TEST_F(Edges, HaltJoinsBothWorkersAndFreesWhatTheirQueuesHeld) {
    bind();
    std::vector<std::unique_ptr<Held>> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(std::make_unique<Held>(ethernet(0x0800, datagram(60))));
        send(*frames.back());
    }
    ASSERT_EQ(adapter->transmit_queue.count.load(), 3u);
    MiniportHalt(*adapter);
    EXPECT_EQ(adapter->state.load(), AdapterState::Halted);
    EXPECT_FALSE(adapter->receive_worker.joinable());
    EXPECT_FALSE(adapter->transmit_worker.joinable());
    EXPECT_EQ(adapter->transmit_queue.count.load(), 0u);
    EXPECT_TRUE(Edge().miniport_paths.test(miniport_path::HaltWithQueuedSends));
    EXPECT_EQ(SysAdapterByIndex(0), nullptr) << "the table slot is free again";
    EXPECT_TRUE(lower.sent.empty());
    adapter.reset();
}

TEST_F(Edges, AdapterNodeIsPublishedWhileBoundAndTheMiniportSectionAfterTheFirstHousekeeping) {
    bind();
    const auto* vendor = engine::VpnStatsLookup("Adapter/0/Vendor Name", false);
    ASSERT_NE(vendor, nullptr);
    EXPECT_STREQ(static_cast<const char*>(vendor->value), "Memory Adapter");
    ASSERT_NE(engine::VpnStatsLookup("Adapter/0/Reference Name", false), nullptr);
    EXPECT_STREQ(static_cast<const char*>(engine::VpnStatsLookup("Adapter/0/Reference Name", false)->value),
                 "None");

    EXPECT_EQ(engine::VpnStatsLookup("Miniport/PreventNonIp", false), nullptr);
    ready();
    KickHousekeeping();
    EXPECT_NE(engine::VpnStatsLookup("Miniport/PreventNonIp", false), nullptr);

    MiniportHalt(*adapter);
    adapter.reset();
    EXPECT_EQ(engine::VpnStatsLookup("Adapter/0", false), nullptr);
}

TEST_F(Edges, TheWindowsSectionShowsTheDriversOwnValuesAfterTheFirstHousekeeping) {
    bind();
    ready();
    Edge().mtu_reduction = 300;
    Edge().more_reported_mtu_reduction = 8;
    Edge().scale_factor = 4;
    engine::VpnLockWaitStats().waits = 3;
    KickHousekeeping();

    std::array<std::uint8_t, 512> names{};
    engine::StatsRequest describe{"Windows", names};
    ASSERT_EQ(engine::VpnStatsDescribe(describe), engine::StatsResult::Ok);
    std::vector<std::string> listed;
    wire::ByteReader reader{std::span(names).first(describe.bytes_used)};
    while (auto type = reader.u8()) {
        if (*type == 0)
            break;
        listed.push_back(std::string(1, static_cast<char>(*type)) +
                         std::string(reader.cstring(64).value_or("")));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"LUnusualPaths+32", "LUnusualPaths", "ILock Waits",
                                                "IMore Reported MTU Reduction", "IMTU Reduction",
                                                "HPacket Control", "IScaleFactor"}));

    std::array<std::uint8_t, 7 * 4> values{};
    engine::StatsRequest get{"Windows", values};
    ASSERT_EQ(engine::VpnStatsGetValues(get), engine::StatsResult::Ok);
    ASSERT_EQ(get.bytes_used, values.size());
    wire::ByteReader read{values};
    std::vector<std::uint32_t> got;
    while (auto value = read.le_u32())
        got.push_back(*value);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[2], 3u);
    EXPECT_EQ(got[3], 8u);
    EXPECT_EQ(got[4], 300u);
    EXPECT_EQ(got[5], Edge().packet_control.get());
    EXPECT_EQ(got[6], 4u);
}

TEST_F(Edges, AddressesAreLearntFromAMadeUpArpRequestAndForgottenWhenTheyGo) {
    using engine::InterfaceChange;
    Edge().hooks.arp_address_learn = engine::ArpAddressLearn;
    engine::iptest::ClusterNode cluster(2);
    const auto changes = [] {
        std::vector<InterfaceChange> out;
        for (const auto& c : engine::iptest::ClusterRecorder::changes())
            out.push_back(c.change);
        return out;
    };
    bind();
    ready();
    SysAdapterAddressAdded(*adapter, 0xC0000202);
    EXPECT_EQ(adapter->interface.primary_address(), 0xC0000202u) << "the host sent no ARP request of its own";
    EXPECT_EQ(engine::IfByAddress(0xC0000202), &adapter->interface);
    EXPECT_STREQ(SysAdapterAddressText(*adapter), "192.0.2.2");
    SysAdapterAddressAdded(*adapter, 0xC6120002);
    EXPECT_EQ(adapter->interface.address_count, 2u);

    SysAdapterAddressRemoved(*adapter, 0xC6120002);
    EXPECT_EQ(adapter->interface.address_count, 1u);
    SysAdapterAddressRemoved(*adapter, 0xC0000202);
    EXPECT_STREQ(SysAdapterAddressText(*adapter), "0.0.0.0");
    EXPECT_TRUE(eventually([] { return engine::IfByAddress(0xC0000202) == nullptr; }))
        << "the deferred address update takes the interface out of the table";
    ProtocolStatus(*adapter, NdisStatus::MediaDisconnect, {});
    // The cluster hooks hear of the first address alone, the own address's deletion and the link's loss.
    EXPECT_EQ(changes(), (std::vector{InterfaceChange::SingleAddress, InterfaceChange::AddressDeleted,
                                      InterfaceChange::MediaDisconnect}));
}

TEST_F(Edges, ASecondaryPromotedInPlaceOfTheOwnAddressTakesItsPlaceBeforeTheDeferredUpdate) {
    Edge().hooks.arp_address_learn = engine::ArpAddressLearn;
    bind();
    ready();
    SysAdapterAddressAdded(*adapter, 0xC0000202);
    SysAdapterAddressAdded(*adapter, 0xC0000203);
    // The host moves its address: the old one goes, and the secondary, promoted, is reported
    // again while the deferred update still waits (housekeeping counts as queued).
    Edge().housekeeping_queued = 1;
    SysAdapterAddressRemoved(*adapter, 0xC0000202);
    SysAdapterAddressAdded(*adapter, 0xC0000203);
    EXPECT_STREQ(SysAdapterAddressText(*adapter), "192.0.2.3");
    Edge().housekeeping_queued = 0;
    KickHousekeeping();
    EXPECT_TRUE(eventually([this] {
        return engine::IfByAddress(0xC0000203) == &adapter->interface &&
               !engine::IfOwnsAddress(adapter->interface, 0xC0000202);
    })) << "the interface keeps the promoted address only";
    EXPECT_EQ(adapter->interface.primary_address(), 0xC0000203u);
}

TEST_F(Edges, WanLineUpGivesTheAdapterItsAddressAndTheFirstFrameItsHardwareAddress) {
    lower.medium = Medium::Wan;
    upper.offered = {Medium::Ethernet};  // a WAN adapter shows itself as 802.3
    bind();
    ready();
    Frame line(sizeof(WanLineUp), 0);
    line[4] = 0xDC;  // maximum total size 1500
    line[5] = 0x05;
    const Frame remote = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    std::copy(remote.begin(), remote.end(), line.begin() + offsetof(WanLineUp, remote_address));
    const Frame protocol = {0, 0, 0, 0, 0, 0, 0, 0, 10, 9, 8, 7};  // our address is the third word
    line.insert(line.end(), protocol.begin(), protocol.end());
    Edge().mtu_reduction = 100;
    ProtocolStatus(*adapter, NdisStatus::WanLineUp, line);
    EXPECT_EQ(adapter->reduced_mtu.load(), 1400u);
    EXPECT_EQ(line[4] | line[5] << 8, 1400) << "the host is told the reduced size";
    EXPECT_STREQ(SysAdapterAddressText(*adapter), "10.9.8.7");
    EXPECT_TRUE(eventually([&] { return engine::IfByAddress(0x0A090807) == &adapter->interface; }));
    ASSERT_EQ(upper.statuses.size(), 1u);

    // The first frame after the line-up names our own hardware address as its destination.
    Held frame(ethernet(0x0800, datagram(40)));
    std::copy(remote.begin(), remote.end(), frame.frame.begin() + 6);
    ProtocolReceivePacket(*adapter, frame.packet);
    EXPECT_EQ(Frame(adapter->wan_header.begin(), adapter->wan_header.begin() + 6), kAdapterAddress);
    EXPECT_EQ(Frame(adapter->wan_header.begin() + 6, adapter->wan_header.begin() + 12), remote);
}

TEST_F(Edges, PowerDownClosesTheBindingAndWorkingStateOpensItAgain) {
    bind();
    ready();
    ASSERT_EQ(ProtocolSetPower(adapter.get(), 4), NdisStatus::Success);
    EXPECT_TRUE(Edge().power_down);
    Held ip(ethernet(0x0800, datagram(40)));
    EXPECT_EQ(ProtocolReceivePacket(*adapter, ip.packet), 0);
    EXPECT_EQ(adapter->receive_queue.count.load(), 0u);
    Held ipx(ethernet(0x8137, Frame(30, 0)));
    send(ipx);
    EXPECT_EQ(upper.completed.back().second, NdisStatus::Resources) << "no bypass while powered down";
    ProtocolSetPower(adapter.get(), kPowerWorking);
    EXPECT_FALSE(Edge().power_down);
    EXPECT_TRUE(adapter->binding.open());
    ProtocolSetPower(nullptr, 2);
    EXPECT_TRUE(Edge().miniport_paths.test(miniport_path::SetPowerWithoutAdapter));
}

TEST_F(Edges, ChecksumFailuresAreDroppedOnlyOnceTheHostEnabledChecksumOffload) {
    bind();
    ready();
    Held failed(ethernet(0x0800, datagram(40)));
    failed.packet.flags = kFlagProtocolTcpIp;
    failed.packet.oob.checksum = 0x2;  // the adapter found a bad TCP checksum
    ProtocolReceivePacket(*adapter, failed.packet);
    ProtocolReceiveComplete(*adapter);
    ASSERT_TRUE(upper.wait_received(1)) << "without the host's offload the host checks for itself";

    Frame task = {0, 0, 0, 0, 0, 0, 0, 0};
    NdisRequest enable;
    enable.type = RequestType::Set;
    enable.oid = Oid::TcpTaskOffload;
    enable.buffer = task;
    lower.answers[Oid::TcpTaskOffload] = {};
    MiniportSetInformation(*adapter, enable);
    ProtocolReceivePacket(*adapter, failed.packet);
    ProtocolReceiveComplete(*adapter);
    EXPECT_TRUE(eventually([] { return Edge().counted(EdgeCount::ChecksumFailed) == 1; }));
    EXPECT_EQ(upper.received.size(), 1u);
}

TEST_F(Edges, MtuReductionIsAppliedOnlyWhereItLeavesSixtyEightBytes) {
    struct Case {
        std::uint32_t reduction, frame, reduced;
    };
    for (const Case c :
         {Case{1000, 1500, 500}, Case{1000, 1040, 1040}, Case{0, 1500, 1500}, Case{5000, 2000, 1000}}) {
        Edge().mtu_reduction = c.reduction;
        EXPECT_EQ(ReducedMtu(c.frame), c.reduced) << c.reduction << " of " << c.frame;
    }
    // The frame size is asked for at bind; until then it is 576.
    Edge().mtu_reduction = 100;
    bind();
    EXPECT_EQ(adapter->max_frame_size.load(), 1500u);
    EXPECT_EQ(adapter->reduced_mtu.load(), 1400u);
    EXPECT_EQ(adapter->interface.mtu.get(), 1400u) << "the engine cuts to the same MTU";
}

std::uint32_t g_stored_scale = 0;

TEST_F(Edges, AGigabitAdapterScalesThePoolsOutsideClientModeOnly) {
    Edge().hooks.write_scale_factor = [](std::uint32_t scale) {
        g_stored_scale = scale;
        return true;
    };
    lower.answers[Oid::GenLinkSpeed] = le32(10000000);
    bind();
    for (const bool mobile : {true, false}) {
        Edge().mobile = mobile;
        std::array<std::uint8_t, 4> speed{};
        NdisRequest query;
        query.oid = Oid::GenLinkSpeed;
        query.buffer = speed;
        EXPECT_EQ(MiniportQueryInformation(*adapter, query), NdisStatus::Success);
        EXPECT_EQ(Edge().scale_factor.get(), mobile ? 0u : 12u) << mobile;
    }
    EXPECT_EQ(g_stored_scale, 12u) << "kept for the next start";
}

TEST_F(Edges, RequestsFromAboveSeeNoWakeUpAndOnlyTheOffloadsTheDriverAllows) {
    bind();
    lower.answers[Oid::PnpCapabilities] = Frame(16, 0xFF);
    std::array<std::uint8_t, 16> capabilities{};
    NdisRequest query;
    query.oid = Oid::PnpCapabilities;
    query.buffer = capabilities;
    EXPECT_EQ(MiniportQueryInformation(*adapter, query), NdisStatus::Success);
    EXPECT_EQ(query.bytes_written, 16u);
    EXPECT_EQ(Frame(capabilities.begin(), capabilities.begin() + 4), Frame(4, 0xFF));
    EXPECT_EQ(Frame(capabilities.begin() + 4, capabilities.end()), Frame(12, 0));

    Frame offload = {0, 0, 0, 0, 8, 0, 0, 0};  // checksum: transmit and receive words
    const Frame words = {0x1F, 0, 0, 0, 0x1F, 0, 0, 0};
    offload.insert(offload.end(), words.begin(), words.end());
    const Frame ipsec = {1, 0, 0, 0, 24, 0, 0, 0};
    offload.insert(offload.end(), ipsec.begin(), ipsec.end());
    offload.insert(offload.end(), 24, 1);
    lower.answers[Oid::TcpTaskOffload] = offload;
    std::array<std::uint8_t, 64> tasks{};
    NdisRequest offloads;
    offloads.oid = Oid::TcpTaskOffload;
    offloads.buffer = tasks;
    EXPECT_EQ(MiniportQueryInformation(*adapter, offloads), NdisStatus::NotSupported);
    EXPECT_STREQ(adapter->checksum_tx.data(), "IO:1 TO:1 TC:1 UC:1 IC:1");

    Edge().packet_control = Edge().packet_control | kPacketControlChecksumOffload;
    offloads.bytes_written = 0;
    EXPECT_EQ(MiniportQueryInformation(*adapter, offloads), NdisStatus::Success);
    EXPECT_EQ(offloads.bytes_written, 16u) << "only the checksum task goes up";

    std::array<std::uint8_t, 2> short_buffer{};
    NdisRequest power;
    power.oid = Oid::PnpQueryPower;
    power.buffer = short_buffer;
    EXPECT_EQ(MiniportQueryInformation(*adapter, power), NdisStatus::InvalidLength);
    EXPECT_EQ(power.bytes_needed, 4u);
}

}  // namespace
}  // namespace korvell::ndis
