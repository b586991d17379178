#include "driver/common/vpnsyn.h"

#include "driver/common/ifparms.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

std::vector<std::vector<std::uint8_t>> g_forwarded;

Verdict keep_forwarded(VpnPacket* packet) {
    const auto bytes = packet->bytes();
    g_forwarded.emplace_back(bytes.begin(), bytes.end());
    SysPacketFree(packet);
    return Verdict::Taken;
}

class SynFlood : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_forwarded.clear();
        saved_forward_ = VpnServices().forward_input;
        VpnServices().forward_input = keep_forwarded;
        protect(true);
    }
    void TearDown() override {
        protect(false);
        VpnServices().forward_input = saved_forward_;
        g_forwarded.clear();
        EngineTest::TearDown();
    }
    void protect(bool on) {
        IfParms parms{};
        parms.head.switches = on ? if_switch::SynFlood : 0;
        const IfAddressPair address{ip4(192, 0, 2, 2), 0xFFFFFF00};
        parms.addresses = std::span(&address, 1);
        IfApplyParms(parms);
    }
    VpnPacket* segment(std::uint32_t client, std::uint16_t client_port, std::uint16_t server_port,
                       std::uint32_t sequence, std::uint32_t ack, std::uint8_t flags) {
        Datagram datagram;
        datagram.source = client;
        datagram.payload = tcp_segment(client_port, server_port, sequence, ack, flags);
        return packet(datagram);
    }
    // The handler's verdict; a packet that passes is freed here.
    Verdict run(Verdict (*handler)(VpnPacket*), VpnPacket* p) {
        const auto verdict = handler(p);
        if (verdict != Verdict::Taken)
            SysPacketFree(p);
        return verdict;
    }

    Verdict (*saved_forward_)(VpnPacket*) = nullptr;
};

TEST_F(SynFlood, AChallengedSourceThatAnswersWithItsResetGetsIn) {
    g_callout.syn_flood_alg = 2;
    const std::uint32_t client = ip4(198, 51, 100, 7);
    EXPECT_EQ(run(SynFloodReceive2, segment(client, 40000, 80, 5000, 0, tcp::kSyn)), Verdict::Taken);
    ASSERT_EQ(g_forwarded.size(), 1u);
    const auto& challenge = g_forwarded[0];
    const auto ip = ip_info(challenge);
    EXPECT_EQ(ip->source, ip4(192, 0, 2, 2));
    EXPECT_EQ(ip->destination, client);
    EXPECT_EQ(challenge[20 + l4off::kTcpFlags], tcp::kAck);
    EXPECT_EQ(wire::load<wire::be32>(challenge, 20 + l4off::kTcpAck)->get(), 5000u + 1000000u);
    EXPECT_TRUE(transport_checksum_ok(challenge));

    // A reset with other low bits verifies nothing; the one the client's stack sends does.
    EXPECT_EQ(run(SynFloodReceive2, segment(client, 40000, 80, 5000 + 1000001, 0, tcp::kRst)), Verdict::Pass);
    EXPECT_EQ(run(SynFloodReceive2, segment(client, 40000, 80, 5000 + 1000000, 0, tcp::kRst)),
              Verdict::Taken);
    EXPECT_EQ(run(SynFloodReceive2, segment(client, 40000, 80, 5001, 0, tcp::kSyn)), Verdict::Pass);
    EXPECT_EQ(g_forwarded.size(), 1u);
}

TEST_F(SynFlood, AnUnchallengedResetWithZeroLowBitsVerifiesNothing) {
    g_callout.syn_flood_alg = 2;
    const std::uint32_t spoofer = ip4(198, 51, 100, 9);
    EXPECT_EQ(run(SynFloodReceive2, segment(spoofer, 1234, 80, 0x12340000, 0, tcp::kRst)), Verdict::Pass);
    EXPECT_EQ(run(SynFloodReceive2, segment(spoofer, 1234, 80, 1, 0, tcp::kSyn)), Verdict::Taken);
    EXPECT_EQ(g_forwarded.size(), 1u);
}

TEST_F(SynFlood, WithoutAProtectedInterfaceBothAlgorithmsPassEverything) {
    protect(false);
    for (const std::uint32_t algorithm : {1u, 2u}) {
        g_callout.syn_flood_alg = algorithm;
        EXPECT_EQ(run(SynFloodReceive2, segment(ip4(198, 51, 100, 7), 1, 80, 1, 0, tcp::kSyn)),
                  Verdict::Pass);
        EXPECT_EQ(run(SynFloodReceive, segment(ip4(198, 51, 100, 7), 1, 80, 1, 0, tcp::kSyn)), Verdict::Pass);
    }
    EXPECT_EQ(SynFloodHalfOpenCount(), 0u);
}

TEST_F(SynFlood, AFullBucketEvictsAnUntrustedRequestOrDropsWhenAllAreTrusted) {
    g_callout.syn_flood_alg = 1;
    for (std::uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(run(SynFloodReceive, segment(ip4(198, 51, 100, 10 + i), 2000, 80, 100 + i, 0, tcp::kSyn)),
                  Verdict::Pass);
    host.to_ip.clear();
    EXPECT_EQ(run(SynFloodReceive, segment(ip4(198, 51, 100, 99), 2000, 80, 7, 0, tcp::kSyn)), Verdict::Pass);
    EXPECT_EQ(SynFloodHalfOpenCount(), 32u);
    ASSERT_EQ(host.to_ip.size(), 1u);  // the evicted request's server got its reset
    EXPECT_EQ(host.to_ip[0].bytes[20 + l4off::kTcpFlags], tcp::kRst);

    // Requests from good hosts (those that completed a handshake) are never evicted.
    SynFloodProtectOff();
    for (std::uint32_t i = 0; i < 32; ++i) {
        const auto client = ip4(198, 51, 101, 10 + i);
        run(SynFloodReceive, segment(client, 3000, 80, 1, 1, tcp::kAck));
        ASSERT_EQ(run(SynFloodReceive, segment(client, 2000, 80, 100, 0, tcp::kSyn)), Verdict::Pass);
    }
    EXPECT_EQ(run(SynFloodReceive, segment(ip4(198, 51, 100, 99), 2000, 80, 7, 0, tcp::kSyn)),
              Verdict::Taken);
}

TEST_F(SynFlood, ARetransmittedSynPassesAndASecondPortOfAnUntrustedClientWaits) {
    g_callout.syn_flood_alg = 1;
    const auto client = ip4(198, 51, 100, 7);
    EXPECT_EQ(run(SynFloodReceive, segment(client, 2000, 80, 100, 0, tcp::kSyn)), Verdict::Pass);
    EXPECT_EQ(run(SynFloodReceive, segment(client, 2000, 80, 100, 0, tcp::kSyn)), Verdict::Pass);
    EXPECT_EQ(run(SynFloodReceive, segment(client, 2001, 80, 100, 0, tcp::kSyn)), Verdict::Taken);
    EXPECT_EQ(SynFloodHalfOpenCount(), 1u);
    host.advance_seconds(47);
    EXPECT_EQ(run(SynFloodReceive, segment(client, 2001, 80, 100, 0, tcp::kSyn)), Verdict::Pass);
    EXPECT_EQ(SynFloodHalfOpenCount(), 1u);  // the old record expired on the way
}

}  // namespace
}  // namespace korvell::engine::iptest
