#include "driver/common/vpnarp.h"

#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

constexpr std::array<std::uint8_t, 6> kOther = {0x02, 0, 0, 0, 0, 0x77};

// An Ethernet ARP packet of an operation.
std::vector<std::uint8_t> arp(std::uint16_t operation, const std::array<std::uint8_t, 6>& sender_hw,
                              std::uint32_t sender, std::uint32_t target) {
    std::vector<std::uint8_t> out(28, 0);
    FieldView a(out);
    a.set_u16(0, 1);
    a.set_u16(2, 0x0800);
    a.set_u8(4, 6);
    a.set_u8(5, 4);
    a.set_u16(6, operation);
    std::copy(sender_hw.begin(), sender_hw.end(), out.begin() + 8);
    a.set_u32(14, sender);
    a.set_u32(24, target);
    return out;
}

class ProxyArp : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_global.firewall_up = 1;
    }
    Verdict offer(const std::vector<std::uint8_t>& bytes) {
        VpnPacket* p = packet_from(bytes);
        p->ether_type = kEtherTypeArp;
        const auto verdict = ArpCheck(p);
        if (verdict != Verdict::Taken)
            SysPacketFree(p);
        return verdict;
    }
    void add(std::uint32_t mode, std::uint32_t first, std::uint32_t last) {
        ASSERT_EQ(ProxyArpAdd({mode, first, last}), ProxyArpResult::Done);
    }
};

TEST_F(ProxyArp, AHostClaimingThisHostsAddressIsDroppedAsADuplicate) {
    const auto before = VpnLogReasonCount(DropReason::DuplicateIp);
    EXPECT_EQ(offer(arp(1, kOther, ip4(192, 0, 2, 2), ip4(192, 0, 2, 1))), Verdict::Taken);
    EXPECT_EQ(VpnLogReasonCount(DropReason::DuplicateIp), before + 1);
    EXPECT_EQ(offer(arp(1, kOther, ip4(192, 0, 2, 9), ip4(192, 0, 2, 1))), Verdict::Pass);
}

TEST_F(ProxyArp, ACommittedRangeIsAnsweredWithThisInterfacesAddress) {
    add(1, ip4(192, 0, 2, 100), ip4(192, 0, 2, 103));
    host.advance(1000);  // the probes go out: one request a free address
    EXPECT_EQ(host.to_mac.size(), 4u);
    ASSERT_EQ(ProxyArpQuery(), kProxyArpCommitted);
    EXPECT_TRUE(ProxyArpCovers(ip4(192, 0, 2, 101)));
    EXPECT_FALSE(ProxyArpCovers(ip4(192, 0, 2, 104)));
    host.to_mac.clear();
    EXPECT_EQ(offer(arp(1, kOther, ip4(192, 0, 2, 9), ip4(192, 0, 2, 102))), Verdict::Taken);
    ASSERT_EQ(host.to_mac.size(), 1u);
    const auto& reply = host.to_mac[0].bytes;
    EXPECT_EQ(reply[7], 2);  // a reply
    EXPECT_TRUE(std::equal(lan.hardware_address.begin(), lan.hardware_address.end(), reply.begin() + 8));
    EXPECT_EQ(wire::load<wire::be32>(reply, 14)->get(), ip4(192, 0, 2, 102));
    EXPECT_TRUE(std::equal(kOther.begin(), kOther.end(), reply.begin() + 18));
    EXPECT_EQ(wire::load<wire::be32>(reply, 24)->get(), ip4(192, 0, 2, 9));
    // A host of the proxied range that speaks for itself is an active host: dropped.
    EXPECT_EQ(offer(arp(1, kOther, ip4(192, 0, 2, 101), ip4(192, 0, 2, 9))), Verdict::Taken);

    std::array<char, 256> text{};
    ProxyArpDump(false, text);
    EXPECT_NE(std::string(text.data()).find("base: c0000264, limit: c0000267, stats: 0"), std::string::npos);
    ProxyArpMarkAll();
    ProxyArpPurgeMarked();
    EXPECT_FALSE(ProxyArpCovers(ip4(192, 0, 2, 101)));
}

TEST_F(ProxyArp, ARangeWithAnAddressInUseIsLeftOutAtCommit) {
    add(1, ip4(192, 0, 2, 100), ip4(192, 0, 2, 101));
    host.advance(1000);
    EXPECT_EQ(offer(arp(2, kOther, ip4(192, 0, 2, 101), ip4(192, 0, 2, 2))), Verdict::Pass);
    EXPECT_EQ(ProxyArpQuery(), kProxyArpNoneCommitted);
    EXPECT_FALSE(ProxyArpCovers(ip4(192, 0, 2, 100)));
    // A range holding this host's own address is in use without any reply.
    add(1, ip4(192, 0, 2, 1), ip4(192, 0, 2, 3));
    host.advance(1000);
    EXPECT_EQ(ProxyArpQuery(), kProxyArpNoneCommitted);
}

TEST_F(ProxyArp, ARangeWhoseProbeCannotBeScheduledIsNeverCommitted) {
    VpnMemPurge();
    const auto budget = g_global.max_memory.get();
    g_global.max_memory = g_global.current_memory.get();  // the range fits, its probe timer does not
    EXPECT_EQ(ProxyArpAdd({1, ip4(192, 0, 2, 100), ip4(192, 0, 2, 101)}), ProxyArpResult::NoMemory);
    g_global.max_memory = budget;
    host.advance(1000);
    EXPECT_EQ(ProxyArpQuery(), kProxyArpNoneCommitted);
    EXPECT_FALSE(ProxyArpCovers(ip4(192, 0, 2, 100)));
}

TEST_F(ProxyArp, SwitchedOffEveryFramePassesUntouched) {
    g_callout.proxy_arp = 0;
    EXPECT_EQ(offer(arp(1, kOther, ip4(192, 0, 2, 2), ip4(192, 0, 2, 1))), Verdict::Pass);
}

}  // namespace
}  // namespace korvell::engine::iptest
