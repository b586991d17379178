#include "driver/common/fastpath.h"

#include "cluster_recorder.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnstats.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

std::vector<std::vector<std::uint8_t>> g_out;

Verdict keep(VpnPacket* packet) {
    const auto bytes = packet->bytes();
    g_out.emplace_back(bytes.begin(), bytes.end());
    SysPacketFree(packet);
    return Verdict::Taken;
}

constexpr std::uint32_t kInitiator = ip4(198, 51, 100, 7);
constexpr std::uint32_t kProxy = ip4(192, 0, 2, 2);
constexpr std::uint32_t kResponder = ip4(203, 0, 113, 9);

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return wire::load<wire::be32>(b, at)->get();
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return wire::load<wire::be16>(b, at)->get();
}

class FastPath : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_out.clear();
        saved_ = VpnServices().forward_input;
        VpnServices().forward_input = keep;
    }
    void TearDown() override {
        VpnServices().forward_input = saved_;
        EngineTest::TearDown();
    }
    static FastPathAddRecord rule(std::uint16_t flags) {
        FastPathAddRecord r{};
        r.local_address = kProxy;
        r.responder_interface = kProxy;
        r.initiator_address = kInitiator;
        r.proxy_address = kProxy;
        r.responder_source = kProxy;
        r.responder_address = kResponder;
        r.proxy_port = 8080;
        r.responder_port = 80;
        r.flags = flags;
        return r;
    }
    Verdict segment(std::uint32_t source, std::uint32_t destination, std::uint16_t sport, std::uint16_t dport,
                    std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::size_t data = 0) {
        Datagram d;
        d.source = source;
        d.destination = destination;
        d.payload = tcp_segment(sport, dport, seq, ack, flags, 8192, {}, data);
        VpnPacket* p = packet(d);
        const auto verdict = VpnFastPathReceive(p);
        if (verdict != Verdict::Taken)
            SysPacketFree(p);
        return verdict;
    }
    std::optional<FastPathKey> key_of(std::uint32_t id) {
        for (std::uint32_t bucket = 0; bucket < kFastPathConnectionBuckets; ++bucket)
            if (VpnFastPathExists({id, bucket}) == 0)
                return FastPathKey{id, bucket};
        return std::nullopt;
    }
    std::string dump() {
        std::array<char, 4096> text{};
        const auto n = VpnFastPathDump(false, text);
        return std::string(text.data(), n);
    }
    static bool says(const std::string& text, const char* line) {
        return text.find(line) != std::string::npos;
    }
    // A peer's connection: the initiator 40000 -> 8080 joined to 33000 -> the responder's 80.
    static std::vector<std::uint8_t> peer_message(FastPathReplicaKind kind) {
        FastPathReplica r{};
        r.kind = static_cast<std::uint32_t>(kind);
        r.initiator_interface = kProxy;
        r.responder_interface = kProxy;
        r.initiator_address = kInitiator;
        r.proxy_address = kProxy;
        r.initiator_port = 40000;
        r.proxy_port = 8080;
        r.responder_address = kResponder;
        r.responder_source = kProxy;
        r.responder_port = 80;
        r.responder_source_port = 33000;
        r.offset_i2r = 5000;
        r.offset_r2i = 100;
        r.flags = fastpath_flag::Create | fastpath_flag::InitiatorPayload | fastpath_flag::Replicated;
        r.state = 4;
        std::vector<std::uint8_t> bytes(sizeof r);
        wire::store(bytes, 0, r);
        return bytes;
    }
    Verdict (*saved_)(VpnPacket*) = nullptr;
};

TEST_F(FastPath, AnExpectedConnectionIsJoinedAndTranslatedBothWays) {
    using namespace fastpath_flag;
    ASSERT_EQ(VpnFastPathAddRule(rule(Create | LogEnd | InitiatorPayload | ResponderPayload)), 0u);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 1u);
    const auto syn = g_out[0];
    EXPECT_EQ(ip_info(syn)->source, kProxy);
    EXPECT_EQ(ip_info(syn)->destination, kResponder);
    const std::uint16_t chosen = u16_at(syn, 20);
    EXPECT_EQ(chosen, 32768);  // the first port the counter hands out
    EXPECT_EQ(u16_at(syn, 22), 80);
    EXPECT_TRUE(transport_checksum_ok(syn));
    const std::uint32_t forwarded_isn = u32_at(syn, 24);

    ASSERT_EQ(segment(kResponder, kProxy, 80, chosen, 5000, forwarded_isn + 1, tcp::kSyn | tcp::kAck),
              Verdict::Taken);
    const auto synack = g_out[1];
    EXPECT_EQ(ip_info(synack)->source, kProxy);
    EXPECT_EQ(ip_info(synack)->destination, kInitiator);
    EXPECT_EQ(u16_at(synack, 20), 8080);
    EXPECT_EQ(u16_at(synack, 22), 40000);
    EXPECT_EQ(u32_at(synack, 28), 1001u);
    const std::uint32_t initiator_sees = u32_at(synack, 24);

    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1001, initiator_sees + 1, tcp::kAck, 10),
              Verdict::Taken);
    EXPECT_EQ(u32_at(g_out[2], 28), 5001u);  // the responder's own numbers come back
    EXPECT_EQ(u32_at(g_out[2], 24), forwarded_isn + 1);

    const auto key = key_of(1);
    ASSERT_TRUE(key);
    std::array<char, 4096> text{};
    VpnFastPathDump(true, text);
    EXPECT_NE(std::string(text.data()).find("Connected records     : 1"), std::string::npos);
    EXPECT_EQ(VpnFastPathExists({1, kFastPathConnectionBuckets}), 1u);
    EXPECT_EQ(VpnFastPathDelete(*key), 0u);
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
}

TEST_F(FastPath, AnEndedConnectionIsLoggedWithItsTuplesIdAndBucketWhereTheLogServiceReadsThem) {
    VpnLogPurge();
    ASSERT_EQ(VpnFastPathAddRule(rule(fastpath_flag::Create | fastpath_flag::LogEnd)), 0u);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    std::vector<std::uint32_t> buckets;  // the connection is found under both its keys
    for (std::uint32_t bucket = 0; bucket < kFastPathConnectionBuckets; ++bucket)
        if (VpnFastPathExists({1, bucket}) == 0)
            buckets.push_back(bucket);
    ASSERT_FALSE(buckets.empty());
    ASSERT_EQ(VpnFastPathDelete({1, buckets[0]}), 0u);
    std::vector<std::uint8_t> buffer(1 << 16);
    const std::size_t size = VpnLogRead(buffer);
    wire::ByteReader reader{std::span(buffer).first(size)};
    std::vector<std::uint8_t> record;
    while (const auto header = reader.peek<LogRecordHeader>()) {
        const auto bytes = reader.take(kLogFixedPart + header->payload_length);
        ASSERT_TRUE(bytes);
        if (header->type == kLogConnectionType)
            record.assign(bytes->begin(), bytes->end());
    }
    ASSERT_EQ(record.size(), kLogFixedPart + 194);
    const auto le32 = [&](std::size_t at) { return wire::load<wire::le32>(record, at)->get(); };
    EXPECT_EQ(u32_at(record, 108), kProxy);  // the initiator's interface
    EXPECT_EQ(u32_at(record, 112), kInitiator);
    EXPECT_EQ(u32_at(record, 116), kProxy);
    EXPECT_EQ(u16_at(record, 120), 40000);
    EXPECT_EQ(u16_at(record, 122), 8080);
    // The responder side as the connection database writes it: destination (this side) first.
    EXPECT_EQ(u32_at(record, 128), kProxy);
    EXPECT_EQ(u32_at(record, 132), kResponder);
    EXPECT_NE(u16_at(record, 136), 0);  // the port the driver chose
    EXPECT_EQ(u16_at(record, 138), 80);
    EXPECT_EQ(le32(140), kIpProtocolTcp);
    EXPECT_EQ(le32(144), 3u);  // removed on request
    EXPECT_EQ(le32(220), 1u);  // the id and bucket that FASTPATH_EXISTS takes
    EXPECT_NE(std::find(buckets.begin(), buckets.end(), le32(224)), buckets.end());
    EXPECT_EQ(le32(228), 1000u);
    EXPECT_EQ(record[244], 32);
}

TEST_F(FastPath, RulesAreCheckedReplacedAndRemoved) {
    auto r = rule(fastpath_flag::Create);
    r.initiator_capture = 200;
    r.responder_capture = 51;
    EXPECT_NE(VpnFastPathAddRule(r), 0u);
    r.responder_capture = 50;
    EXPECT_EQ(VpnFastPathAddRule(r), 0u);
    EXPECT_EQ(VpnFastPathAddRule(r), 0u);  // the same rule again is updated in place
    EXPECT_EQ(g_global.fastpath_rule_count.get(), 1u);
    r.flags = 0;
    EXPECT_EQ(VpnFastPathAddRule(r), 0u);
    EXPECT_EQ(VpnFastPathAddRule(r), 0u);  // none left: success all the same
    EXPECT_EQ(g_global.fastpath_rule_count.get(), 0u);
    r = rule(fastpath_flag::Create);
    r.responder_address = kProxy;  // a local responder is refused
    EXPECT_NE(VpnFastPathAddRule(r), 0u);
}

TEST_F(FastPath, SwitchedOffEverySegmentPassesAndNothingExists) {
    ASSERT_EQ(VpnFastPathAddRule(rule(fastpath_flag::Create)), 0u);
    g_callout.fastpath = 0;
    EXPECT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Pass);
    EXPECT_EQ(VpnFastPathExists({1, 0}), 1u);
}

TEST_F(FastPath, AnUnestablishedConnectionGoesAtTheCollectionAfterItsLimit) {
    ASSERT_EQ(VpnFastPathAddRule(rule(fastpath_flag::Create)), 0u);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    host.advance_seconds(30);
    VpnFastPathCollect();
    EXPECT_EQ(VpnFastPathConnectionCount(), 1u);
    host.advance_seconds(31);
    VpnFastPathCollect();
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
}

TEST_F(FastPath, AHalfClosedConnectionGoesAtTheCollectionAfterTheClosingTime) {
    using namespace fastpath_flag;
    ASSERT_EQ(VpnFastPathAddRule(rule(Create | InitiatorPayload | ResponderPayload)), 0u);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    const std::uint16_t chosen = u16_at(g_out[0], 20);
    const std::uint32_t forwarded_isn = u32_at(g_out[0], 24);
    ASSERT_EQ(segment(kResponder, kProxy, 80, chosen, 5000, forwarded_isn + 1, tcp::kSyn | tcp::kAck),
              Verdict::Taken);
    const std::uint32_t initiator_sees = u32_at(g_out[1], 24);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1001, initiator_sees + 1, tcp::kAck), Verdict::Taken);
    // Only the initiator closes; the responder never answers again.
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1001, initiator_sees + 1, tcp::kFin | tcp::kAck),
              Verdict::Taken);
    host.advance_seconds(31);
    VpnFastPathCollect();
    EXPECT_EQ(VpnFastPathConnectionCount(), 1u);
    host.advance_seconds(2);
    VpnFastPathCollect();
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
}

TEST_F(FastPath, TheHousekeepingRunsTheCollectionItsTimerAskedForWithoutAPacket) {
    ASSERT_EQ(VpnFastPathAddRule(rule(fastpath_flag::Create)), 0u);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    VpnFastPathCollectIfDue();  // not asked for yet
    host.advance_seconds(61);   // the timer asks once, at 60 s
    EXPECT_EQ(VpnFastPathConnectionCount(), 1u);
    VpnFastPathCollectIfDue();
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
}

TEST_F(FastPath, AnInterfaceThatGoesTakesItsConnectionsAndTheLastingRulesAlong) {
    ASSERT_EQ(VpnFastPathAddRule(rule(fastpath_flag::Create)), 0u);
    auto once = rule(fastpath_flag::Create | fastpath_flag::OneShot);
    once.proxy_port = 8081;
    ASSERT_EQ(VpnFastPathAddRule(once), 0u);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    ASSERT_EQ(VpnFastPathConnectionCount(), 1u);
    IfRelease(lan);
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
    EXPECT_EQ(g_global.fastpath_rule_count.get(), 1u);  // only the one-shot rule stays
}

TEST_F(FastPath, AReplicatedConnectionIsSentToTheClusterOnCreationOnRequestAndAtItsEnd) {
    using namespace fastpath_flag;
    ASSERT_EQ(VpnFastPathAddRule(rule(Create | Replicated | OneShot)), 0u);
    {
        ClusterRecorder unclustered(true);  // a kit, but clustering is off: nothing goes
        ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
        EXPECT_TRUE(ClusterRecorder::messages().empty());
    }
    ASSERT_EQ(VpnFastPathAddRule(rule(Create | Replicated)), 0u);
    ClusterRecorder cluster(true);
    g_callout.clustering = 1;
    ASSERT_EQ(segment(kInitiator, kProxy, 40001, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    ASSERT_EQ(cluster.codes(), std::vector<std::uint32_t>{cluster_message::FastPath});
    const auto sent = ClusterRecorder::messages()[0].bytes;
    ASSERT_EQ(sent.size(), sizeof(FastPathReplica));
    const auto r = *wire::load<FastPathReplica>(sent, 0);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.initiator_address, kInitiator);
    EXPECT_EQ(r.initiator_port, 40001);
    EXPECT_EQ(r.responder_address, kResponder);
    EXPECT_EQ(r.responder_source, kProxy);
    EXPECT_EQ(r.responder_port, 80);
    EXPECT_EQ(r.responder_source_port, u16_at(g_out.back(), 20));
    EXPECT_EQ(r.initiator_isn, 1000u);
    EXPECT_EQ(r.offset_i2r, u32_at(g_out.back(), 24) - 1000);
    EXPECT_EQ(r.flags, Create | Replicated);
    EXPECT_EQ(r.state, 1);

    // Refresh and send all hand over the replicated connections only (the first and the second),
    // send all then the flush.
    ClusterRecorder::messages().clear();
    const auto second = key_of(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(VpnFastPathReplicaRefresh(*second), 0u);
    EXPECT_EQ(VpnFastPathReplicaRefresh({2, (second->bucket + 1) % kFastPathConnectionBuckets}), 1u);
    VpnFastPathReplicaSendAll();
    EXPECT_EQ(cluster.codes(),
              (std::vector<std::uint32_t>{cluster_message::FastPath, cluster_message::FastPath,
                                          cluster_message::FastPath, cluster_message::Flush}));

    ClusterRecorder::messages().clear();
    ASSERT_EQ(VpnFastPathDelete(*second), 0u);
    ASSERT_EQ(cluster.codes(), std::vector<std::uint32_t>{cluster_message::FastPath});
    const auto removal = *wire::load<FastPathReplica>(ClusterRecorder::messages()[0].bytes, 0);
    EXPECT_EQ(removal.kind, 2u);
    EXPECT_EQ(removal.initiator_port, 40001);
    g_callout.clustering = 0;
}

TEST_F(FastPath, OnAClusterNodeTheResponderSideTakesAnAddressAndPortThatHashToThisNode) {
    ClusterNode cluster(2);
    // Toward the responder's port 80, 192.0.2.20:33000 hashes to node 1 and 192.0.2.21:33000 here.
    constexpr std::uint32_t kOther = ip4(192, 0, 2, 20), kHere = ip4(192, 0, 2, 21);
    const IfAddressPair addresses[] = {{kProxy, 0xFFFFFF00}, {kOther, 0xFFFFFF00}, {kHere, 0xFFFFFF00}};
    IfSetAddresses(lan, addresses);
    const auto responder_side = [&](std::uint32_t source, std::uint16_t initiator_port) {
        auto r = rule(fastpath_flag::Create);
        r.responder_source = source;
        r.responder_source_port = 33000;
        EXPECT_EQ(VpnFastPathAddRule(r), 0u);
        EXPECT_EQ(segment(kInitiator, kProxy, initiator_port, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
        const auto& syn = g_out.back();
        const auto address = ip_info(syn)->source;
        const auto port = u16_at(syn, 20);
        EXPECT_EQ(ClusterRecorder::adjustment(address, kResponder, port, 80, kIpProtocolTcp), 0) << port;
        return std::pair{address, port};
    };
    // Without a source of its own the rule's connection takes the first secondary address on
    // which its port hashes here; once that is taken, the second address with a drawn port.
    EXPECT_EQ(responder_side(0, 40000), std::pair(kHere, std::uint16_t{33000}));
    EXPECT_EQ(responder_side(0, 40001).first, kOther);
    // A taken port steps by the node count.
    EXPECT_EQ(responder_side(kHere, 40002), std::pair(kHere, std::uint16_t{33002}));
}

// With tight spacing a connection holds its responder-side source toward the responder's port,
// whichever responder that is, until the connection ends, however it ends.
enum class Ending { Deleted, Reset, Collected, Replaced };
class FastPathTightSpacing : public FastPath, public ::testing::WithParamInterface<Ending> {};

TEST_P(FastPathTightSpacing, AResponderSideSourceIsTakenUntilItsConnectionEnds) {
    constexpr std::uint32_t kOtherResponder = ip4(203, 0, 113, 10);
    constexpr std::uint16_t kSource = 33000;
    g_global.tight_address_spacing = 1;
    // Two rules whose connections leave from the proxy's port 33000 toward port 80 of two
    // responders.
    auto first_rule = rule(fastpath_flag::Create);
    first_rule.responder_source_port = kSource;
    auto second_rule = first_rule;
    second_rule.proxy_port = 8081;
    second_rule.responder_address = kOtherResponder;
    ASSERT_EQ(VpnFastPathAddRule(first_rule), 0u);
    ASSERT_EQ(VpnFastPathAddRule(second_rule), 0u);
    // The SYN a connection's opening sends on toward its responder.
    const auto open = [&](std::uint16_t initiator_port, std::uint16_t proxy_port) {
        g_out.clear();
        EXPECT_EQ(segment(kInitiator, kProxy, initiator_port, proxy_port, 1000, 0, tcp::kSyn),
                  Verdict::Taken);
        return g_out.empty() ? std::vector<std::uint8_t>(40) : g_out.back();
    };
    const auto first = open(40000, 8080);
    ASSERT_EQ(u16_at(first, 20), kSource);
    EXPECT_EQ(u16_at(open(40001, 8081), 20), kSource + 1);

    std::vector<std::uint8_t> next;
    switch (GetParam()) {
        case Ending::Deleted:
            ASSERT_EQ(VpnFastPathDelete(*key_of(1)), 0u);
            break;
        case Ending::Reset:  // ended once the reset has been sent on
            ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1001, 0, tcp::kRst), Verdict::Taken);
            break;
        case Ending::Collected:  // never established: the next segment runs the due collection first
            host.advance_seconds(61);
            break;
        case Ending::Replaced:  // an answered connection gives way to a new SYN of its initiator
            ASSERT_EQ(
                segment(kResponder, kProxy, 80, kSource, 5000, u32_at(first, 24) + 1, tcp::kSyn | tcp::kAck),
                Verdict::Taken);
            next = open(40000, 8080);
            break;
    }
    if (next.empty())
        next = open(40002, 8080);
    EXPECT_EQ(u16_at(next, 20), kSource);
}

std::string ending_name(const ::testing::TestParamInfo<Ending>& info) {
    constexpr const char* kNames[] = {"Deleted", "Reset", "Collected", "Replaced"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, FastPathTightSpacing,
                         ::testing::Values(Ending::Deleted, Ending::Reset, Ending::Collected,
                                           Ending::Replaced),
                         ending_name);

// A connection that holds no spacing entry, made before tight spacing was switched on, still
// keeps its four-tuple to itself.
TEST_F(FastPath, TightSpacingStepsPastAConnectionWithoutAnEntry) {
    auto r = rule(fastpath_flag::Create);
    r.responder_source_port = 33000;
    ASSERT_EQ(VpnFastPathAddRule(r), 0u);
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    g_global.tight_address_spacing = 1;
    ASSERT_EQ(segment(kInitiator, kProxy, 40001, 8080, 1000, 0, tcp::kSyn), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(u16_at(g_out[0], 20), 33000);
    EXPECT_EQ(u16_at(g_out[1], 20), 33001);
}

TEST_F(FastPath, APeersConnectionIsAFailoverRecordUntilItCarriesTrafficHere) {
    EXPECT_EQ(VpnFastPathReplicaApply(std::vector<std::uint8_t>(sizeof(FastPathReplica) - 1)), 1u);
    EXPECT_EQ(VpnFastPathReplicaApply(peer_message(FastPathReplicaKind::Remove)), 1u);
    ASSERT_EQ(VpnFastPathReplicaApply(peer_message(FastPathReplicaKind::Apply)), 0u);
    ASSERT_EQ(VpnFastPathReplicaApply(peer_message(FastPathReplicaKind::Apply)), 0u);  // a refresh
    EXPECT_EQ(VpnFastPathConnectionCount(), 1u);
    EXPECT_TRUE(says(dump(), "Failover records      : 1"));
    EXPECT_TRUE(says(dump(), "Failover enabled      : 0"));

    // Its first segment here goes on in the peer's numbers and makes it this node's connection.
    ASSERT_EQ(segment(kInitiator, kProxy, 40000, 8080, 1001, 700, tcp::kAck | tcp::kPsh, 10), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(ip_info(g_out[0])->destination, kResponder);
    EXPECT_EQ(u16_at(g_out[0], 20), 33000);
    EXPECT_EQ(u32_at(g_out[0], 24), 6001u);
    EXPECT_EQ(u32_at(g_out[0], 28), 600u);
    EXPECT_TRUE(transport_checksum_ok(g_out[0]));
    EXPECT_TRUE(says(dump(), "Failover records      : 0"));
    EXPECT_TRUE(says(dump(), "Failover enabled      : 1"));
    EXPECT_TRUE(says(dump(), "Connected records     : 1"));
    // Now the peer can neither remove nor overwrite it.
    EXPECT_EQ(VpnFastPathReplicaRemove(peer_message(FastPathReplicaKind::Remove)), 1u);
    EXPECT_EQ(VpnFastPathReplicaApply(peer_message(FastPathReplicaKind::Apply)), 1u);
    EXPECT_EQ(VpnFastPathConnectionCount(), 1u);
}

TEST_F(FastPath, APeersRecordsCarryOnlyWhatAConnectionCanHaveAndCannotFillTheTable) {
    const auto with = [](std::uint8_t state, std::uint16_t port) {
        auto bytes = peer_message(FastPathReplicaKind::Apply);
        auto r = *wire::load<FastPathReplica>(bytes, 0);
        r.state = state;
        r.initiator_port = port;
        r.responder_source_port = port;
        r.flags = r.flags | 0x8000 | 0x100 | fastpath_flag::Failover;
        wire::store(bytes, 0, r);
        return bytes;
    };
    // No opening state, a reset, bits no state has: refused, nothing made.
    for (const std::uint8_t state : {0, 8, 32, 4 | 32, 64, 128})
        EXPECT_EQ(VpnFastPathReplicaApply(with(state, 1000)), 1u) << int{state};
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
    for (const std::uint8_t state : {1, 2, 4, 4 | 8, 4 | 24})
        EXPECT_EQ(VpnFastPathReplicaApply(with(state, 1000)), 0u) << int{state};
    // Unknown bits are not taken over; the record is a failover record, not a replicated one.
    std::array<char, 4096> text{};
    const std::string verbose(text.data(), VpnFastPathDump(true, text));
    EXPECT_TRUE(says(verbose, "S:1c, F:0441")) << verbose;

    // A peer's records fill the table up to 8192 connections; a refresh still goes through.
    for (std::uint16_t port = 1001; VpnFastPathConnectionCount() < 8192; ++port)
        ASSERT_EQ(VpnFastPathReplicaApply(with(4, port)), 0u);
    EXPECT_EQ(VpnFastPathReplicaApply(with(4, 20000)), 1u);
    EXPECT_EQ(VpnFastPathReplicaApply(with(4, 1000)), 0u);
    EXPECT_EQ(VpnFastPathConnectionCount(), 8192u);
    VpnFastPathReplicaPurge();
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
}

TEST_F(FastPath, APeersRecordsGoWhenItRemovesThemOrLeaves) {
    VpnLogPurge();
    auto other = peer_message(FastPathReplicaKind::Apply);
    auto replica = *wire::load<FastPathReplica>(other, 0);
    replica.initiator_port = 40001;
    replica.responder_source_port = 33001;
    replica.flags = replica.flags | fastpath_flag::LogEnd;
    wire::store(other, 0, replica);
    ASSERT_EQ(VpnFastPathReplicaApply(peer_message(FastPathReplicaKind::Apply)), 0u);
    ASSERT_EQ(VpnFastPathReplicaApply(other), 0u);
    ASSERT_EQ(VpnFastPathConnectionCount(), 2u);
    EXPECT_EQ(VpnFastPathReplicaRemove(peer_message(FastPathReplicaKind::Remove)), 0u);
    EXPECT_EQ(VpnFastPathReplicaRemove(peer_message(FastPathReplicaKind::Remove)), 1u);
    EXPECT_EQ(VpnFastPathConnectionCount(), 1u);
    VpnFastPathReplicaPurge();
    EXPECT_EQ(VpnFastPathConnectionCount(), 0u);
    // The node that carried them logs and resets them, not this one.
    std::vector<std::uint8_t> buffer(1 << 16);
    EXPECT_EQ(VpnLogRead(buffer), 0u);
    EXPECT_TRUE(host.to_mac.empty() && host.to_ip.empty() && g_out.empty());
}

}  // namespace
}  // namespace korvell::engine::iptest
