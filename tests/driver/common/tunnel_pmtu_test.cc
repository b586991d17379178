// A don't-fragment TCP segment too large for its tunnel is answered with fragmentation needed,
// and the host accepts that answer only when the quoted header is what its socket sent: the
// transparency engine's sequence shift (applied earlier on the transmit path) must be undone.
// The client is 192.0.2.1, its gateway 192.0.2.2, the network behind it 198.51.100.0/24.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/common/crypto_handoff.h"
#include "driver/common/transp.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpntunnel.h"
#include "tunnel_fixture.h"

namespace korvell::engine::iptest {
namespace {

constexpr std::uint16_t kClientPort = 40000;
constexpr std::uint16_t kRemotePort = 80;
constexpr std::uint32_t kHostIsn = 1000;
constexpr std::uint32_t kPeerIsn = 7000;
constexpr std::size_t kSegmentData = 1500 - 40;

class TunnelPmtu : public ::testing::Test {
  protected:
    MemoryHost host;
    Interface lan;
    std::vector<std::uint8_t> area = std::vector<std::uint8_t>(sizeof(vpn::CryptoArea));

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
        VpnKcryptSetArea(area);
        VpnKcryptSetEventsReady(true);
        VpnSetEngineReady(true);
        ASSERT_EQ(VpnTunnelIoctlAddOne(record()), TunnelResult::Ok);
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

    VpnPacket* segment(bool outward, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                       std::size_t data = 0, std::uint16_t flags_offset = 0) {
        Datagram d;
        d.source = outward ? kClient : kRemoteHost;
        d.destination = outward ? kRemoteHost : kClient;
        d.flags_offset = flags_offset;
        d.payload = outward ? tcp_segment(kClientPort, kRemotePort, seq, ack, flags, 8192, {}, data)
                            : tcp_segment(kRemotePort, kClientPort, seq, ack, flags);
        auto* p = SysPacketFromBuffer(d.bytes());
        p->interface = &lan;
        if (!outward)
            p->destination_interface = &lan;
        return p;
    }
    // The host's handshake through the transparency engine; answers the ISN put on the wire.
    std::uint32_t open() {
        const auto syn = run(VpnTranspTransmit, segment(true, kHostIsn, 0, tcp::kSyn));
        EXPECT_TRUE(syn);
        const auto wire_isn = wire::load<wire::be32>(*syn, 20 + l4off::kTcpSequence).value_or(0);
        EXPECT_TRUE(run(VpnTranspReceive, segment(false, kPeerIsn, wire_isn + 1, tcp::kSyn | tcp::kAck)));
        EXPECT_TRUE(run(VpnTranspTransmit, segment(true, kHostIsn + 1, kPeerIsn + 1, tcp::kAck)));
        return wire_isn;
    }
};

TEST_F(TunnelPmtu, FragmentationNeededQuotesTheSegmentAsTheHostSentIt) {
    const auto wire_isn = open();
    ASSERT_NE(wire_isn, kHostIsn);  // the engine shifts the numbers, so the undo is observable

    // Transmit order: the transparency engine shifts the sequence number, then the tunnel path
    // finds the segment too large for MTU 1500 less 64 bytes of tunnel headers.
    VpnPacket* big = segment(true, kHostIsn + 1, kPeerIsn + 1, tcp::kAck, kSegmentData, kIpDontFragment);
    ASSERT_EQ(VpnTranspTransmit(big), Verdict::Pass);
    ASSERT_EQ(wire::load<wire::be32>(big->bytes(), 20 + l4off::kTcpSequence), wire_isn + 1);
    EXPECT_EQ(VpnTunnelEncapsulate(big), Verdict::Taken);

    ASSERT_EQ(host.to_ip.size(), 1u);
    const auto& icmp = host.to_ip.front().bytes;
    ASSERT_EQ(icmp.size(), 20u + 8 + 20 + 8);
    // ICMP header: type 3 code 4, unused 0, next-hop MTU 1436 (0x059C).
    const std::vector<std::uint8_t> header(icmp.begin() + 20, icmp.begin() + 28);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0x03, 0x04, header[2], header[3], 0x00, 0x00, 0x05, 0x9C}));
    EXPECT_EQ(internet_checksum(wire::Bytes(icmp).subspan(20)), 0);
    // The quoted IP header: source the client, destination the remote host, DF, checksum sound.
    const auto quoted_ip = wire::Bytes(icmp).subspan(28, 20);
    EXPECT_EQ(quoted_ip[0], 0x45);
    EXPECT_EQ(quoted_ip[6] & 0x40, 0x40);
    EXPECT_EQ((std::vector<std::uint8_t>(quoted_ip.begin() + 12, quoted_ip.end())),
              (std::vector<std::uint8_t>{192, 0, 2, 1, 198, 51, 100, 7}));
    EXPECT_EQ(internet_checksum(quoted_ip), 0);
    // The first 8 TCP bytes: ports 40000 -> 80 and the host's own sequence number 1001.
    const std::vector<std::uint8_t> quoted_tcp(icmp.begin() + 48, icmp.end());
    EXPECT_EQ(quoted_tcp, (std::vector<std::uint8_t>{0x9C, 0x40, 0x00, 0x50, 0x00, 0x00, 0x03, 0xE9}));
}

}  // namespace
}  // namespace korvell::engine::iptest
