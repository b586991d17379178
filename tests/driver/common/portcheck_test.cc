#include "driver/common/portcheck.h"

#include <gtest/gtest.h>

#include "driver/common/vpnlog.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

PortControlRecord rule(PortMode mode, std::uint8_t protocol, std::uint16_t port,
                       std::uint32_t scope = kScopeGlobal) {
    PortControlRecord record{};
    record.mode = static_cast<std::uint32_t>(mode);
    record.protocol = protocol;
    record.port = port;
    record.scope = scope;
    return record;
}

class PortCheck : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        lan.port_scan_detection = 1;
    }
    VpnPacket* syn_to(std::uint16_t port, bool tunnelled = false) {
        Datagram d;
        d.payload = tcp_segment(40000, port, 5000, 0, tcp::kSyn);
        VpnPacket* p = packet(d);
        if (tunnelled)
            p->inbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
        return p;
    }
    VpnPacket* udp_to(std::uint16_t port) {
        Datagram d;
        d.protocol = kIpProtocolUdp;
        d.payload = udp_datagram(53, port, {1, 2, 3});
        return packet(d);
    }
};

TEST_F(PortCheck, CountUsesAndStickAtTheirLimits) {
    PortTable tcp;
    EXPECT_EQ(port_control_tcp(tcp, 80, PortMode::Open), PortResult::Done);
    EXPECT_EQ(port_control_tcp(tcp, 80, PortMode::Open), PortResult::Done);
    EXPECT_EQ(port_control_tcp(tcp, 80, PortMode::Release), PortResult::Done);
    EXPECT_NE(tcp.get(80), 0);
    EXPECT_EQ(port_control_tcp(tcp, 80, PortMode::Release), PortResult::Done);
    EXPECT_EQ(tcp.get(80), 0);
    EXPECT_FALSE(tcp.page_present(0));
    EXPECT_EQ(port_control_tcp(tcp, 80, PortMode::Release), PortResult::NothingToRelease);

    for (int i = 0; i < 8; ++i)
        port_control_tcp(tcp, 443, PortMode::Open);
    EXPECT_EQ(tcp.get(443), 7);
    for (int i = 0; i < 10; ++i)
        port_control_tcp(tcp, 443, PortMode::Release);
    EXPECT_EQ(tcp.get(443), 7);

    PortTable udp;
    port_open_for_reply(udp, 1025);
    EXPECT_EQ(udp.get(1025), kUdpCountdown | kUdpSendCountdown);
    EXPECT_EQ(port_control_udp(udp, 1025, PortMode::ReleaseToCountdown), PortResult::Done);
    EXPECT_EQ(udp.get(1025), kUdpCountdown | kUdpReleaseCountdown);

    std::array<std::uint8_t, 256> ip{};
    EXPECT_EQ(port_control_ip(ip, 47, PortMode::Open), PortResult::Done);
    EXPECT_EQ(port_control_ip(ip, 47, PortMode::OpenTransparent), PortResult::Refused);
    EXPECT_EQ(ip[47], kIpTransparent | 1);  // the bit sticks although the request was refused
}

TEST(PortControlEntries, AgeEightCountdownsOfAWordAtOnce) {
    // Nibbles from the lowest: countdown 3, countdown 0, permanent 2, closed, countdown 1,
    // permanent 7 with its transparent bit clear, closed, closed.
    EXPECT_EQ(age_countdown_word(0x0079028BU), 0x0078020AU);
    EXPECT_EQ(age_countdown_word(0x88888888U), 0U);
    EXPECT_EQ(age_countdown_word(0x77777777U), 0x77777777U);
}

TEST_F(PortCheck, ResetsASynToAClosedPortAndAdmitsItOnceThePortIsOpened) {
    EXPECT_EQ(run(PortCheckReceive, syn_to(8080)), std::nullopt);
    EXPECT_EQ(VpnLogReasonCount(DropReason::SendTcpReset), 1u);
    EXPECT_EQ(VpnLogReasonCount(DropReason::Portscan), 0u);  // above PortScan_Max_Port
    EXPECT_EQ(PortControlRequest(rule(PortMode::Open, kIpProtocolTcp, 8080)), PortResult::Done);
    EXPECT_NE(run(PortCheckReceive, syn_to(8080)), std::nullopt);
}

TEST_F(PortCheck, ReportsAPortScanOnlyForAClosedPrivilegedPort) {
    EXPECT_EQ(run(PortCheckReceive, syn_to(139)), std::nullopt);
    EXPECT_EQ(VpnLogReasonCount(DropReason::Portscan), 1u);
    VpnMobileSetup();  // opens 137-139
    EXPECT_NE(run(PortCheckReceive, syn_to(139)), std::nullopt);
}

TEST_F(PortCheck, RefusesTheApiListenerPortFromTheNetworkButNotThroughATunnel) {
    PortControlRequest(rule(PortMode::Open, kIpProtocolTcp, kApiListenerPort));
    EXPECT_EQ(run(PortCheckReceive, syn_to(kApiListenerPort)), std::nullopt);
    EXPECT_NE(run(PortCheckReceive, syn_to(kApiListenerPort, true)), std::nullopt);
}

TEST_F(PortCheck, ChangesOnlyTheScopeThatTheRequestNames) {
    EXPECT_EQ(PortControlRequest(rule(PortMode::Open, kIpProtocolTcp, 22, kScopeTunnel)), PortResult::Done);
    EXPECT_EQ(run(PortCheckReceive, syn_to(22)), std::nullopt);
    EXPECT_NE(run(PortCheckReceive, syn_to(22, true)), std::nullopt);
    EXPECT_EQ(PortControlRequest(rule(PortMode::Open, kIpProtocolTcp, 23, ip4(192, 0, 2, 2))),
              PortResult::Done);
    EXPECT_NE(run(PortCheckReceive, syn_to(23)), std::nullopt);
    EXPECT_EQ(PortControlRequest(rule(PortMode::Open, kIpProtocolTcp, 23, ip4(10, 1, 1, 1))),
              PortResult::Refused);
    EXPECT_EQ(PortControlRequest(rule(PortMode::Open, 47, 23)), PortResult::Refused);
}

TEST_F(PortCheck, OpensAUdpSourcePortForItsReplyForTheCleanupPeriodsOnly) {
    Datagram query;
    query.source = ip4(192, 0, 2, 2);
    query.destination = ip4(198, 51, 100, 7);
    query.protocol = kIpProtocolUdp;
    query.payload = udp_datagram(1025, 53, {1});
    EXPECT_NE(run(PortCheckTransmit, packet(query)), std::nullopt);
    EXPECT_NE(run(PortCheckReceive, udp_to(1025)), std::nullopt);
    for (int period = 0; period < 5; ++period) {
        host.advance_seconds(15);
        PortControlCleanupIfDue(false);
    }
    EXPECT_EQ(run(PortCheckReceive, udp_to(1025)), std::nullopt);
}

TEST_F(PortCheck, LetsARecentlyContactedHostInUntilItsTimeRunsOut) {
    g_global.allow_packets_from_recent_hosts = 1;
    Datagram out;
    out.source = ip4(192, 0, 2, 2);
    out.destination = ip4(198, 51, 100, 7);
    out.payload = tcp_segment(40000, 80, 1, 0, tcp::kSyn);
    EXPECT_NE(run(PortCheckTransmit, packet(out)), std::nullopt);
    EXPECT_NE(run(PortCheckReceive, syn_to(8081)), std::nullopt);
    char text[64] = {};
    PortControlRecentText(text);
    EXPECT_STREQ(text, "198.51.100.7");
    host.advance_seconds(121);
    EXPECT_EQ(run(PortCheckReceive, syn_to(8081)), std::nullopt);
}

TEST_F(PortCheck, AdmitsAnEchoReplyOnlyWithin30SecondsOfARequest) {
    Datagram request;
    request.source = ip4(192, 0, 2, 2);
    request.destination = ip4(198, 51, 100, 7);
    request.protocol = kIpProtocolIcmp;
    request.payload = icmp_message(kIcmpEchoRequest, 0, 1);
    Datagram reply;
    reply.protocol = kIpProtocolIcmp;
    reply.payload = icmp_message(kIcmpEchoReply, 0, 1);
    EXPECT_NE(run(PortCheckTransmit, packet(request)), std::nullopt);
    EXPECT_NE(run(PortCheckReceive, packet(reply)), std::nullopt);
    host.advance_seconds(40);
    EXPECT_EQ(run(PortCheckReceive, packet(reply)), std::nullopt);
    EXPECT_EQ(VpnLogReasonCount(DropReason::UnsolicitedIcmp), 1u);
}

TEST_F(PortCheck, ListsOpenPortsOfEveryScope) {
    PortControlRequest(rule(PortMode::Open, kIpProtocolTcp, 80));
    PortControlRequest(rule(PortMode::OpenTransparent, kIpProtocolTcp, 81, kScopeTunnel));
    PortControlRequest(rule(PortMode::Open, kIpProtocolTcp, 82, ip4(192, 0, 2, 2)));
    char text[128] = {};
    PortControlText(kIpProtocolTcp, text);
    EXPECT_STREQ(text, "80=1G 81*1T 82=1IF-eth0 ");

    // The parameter tree renders the same text on each read.
    std::array<std::uint8_t, 512> out{};
    StatsRequest request{"Portcontrol/tcp", out};
    ASSERT_EQ(VpnStatsGetValues(request), StatsResult::Ok);
    const std::string_view shown(reinterpret_cast<const char*>(out.data()), request.bytes_used);
    EXPECT_NE(shown.find("80=1G 81*1T 82=1IF-eth0"), std::string_view::npos);
}

}  // namespace
}  // namespace korvell::engine::iptest

namespace korvell::engine::iptest {
namespace {

TEST(PortControlStop, FreesThePagesOfInterfacesStillBound) {
    MemoryHost host;
    SysSetHost(&host);
    VpnEngineStart();
    IfTableReset();
    VpnIpPathStart();
    Interface lan;
    const IfAddressPair address{ip4(192, 0, 2, 2), 0xFFFFFF00};
    IfSetAddresses(lan, std::span(&address, 1));
    PortControlRecord record{};
    record.mode = static_cast<std::uint32_t>(PortMode::Open);
    record.protocol = kIpProtocolTcp;
    record.port = 8080;
    record.scope = ip4(192, 0, 2, 2);
    ASSERT_EQ(PortControlRequest(record), PortResult::Done);
    record.protocol = kIpProtocolUdp;
    ASSERT_EQ(PortControlRequest(record), PortResult::Done);
    ASSERT_TRUE(lan.ports.tcp.page_present(8080 / PortTable::kPortsPerPage));

    VpnIpPathStop();
    EXPECT_FALSE(lan.ports.tcp.page_present(8080 / PortTable::kPortsPerPage));
    EXPECT_FALSE(lan.ports.udp.page_present(8080 / PortTable::kPortsPerPage));
    IfTableReset();
    VpnEngineStop();
    SysSetHost(nullptr);
}

}  // namespace
}  // namespace korvell::engine::iptest
