#include "driver/common/fastpath.h"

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

}  // namespace
}  // namespace korvell::engine::iptest
