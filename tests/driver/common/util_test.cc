#include <gtest/gtest.h>

#include <set>

#include "engine_fixture.h"

namespace korvell::engine::test {
namespace {

using UtilTest = EngineTest;

Interface* FakeInterface() {
    static int token;
    return reinterpret_cast<Interface*>(&token);
}

TEST(Checksum, MatchesTheRfc1071ExampleAndAKnownIpHeader) {
    // RFC 1071, section 3: the bytes 00 01 f2 03 f4 f5 f6 f7 sum to ddf2; the checksum is its complement.
    const std::array<std::uint8_t, 8> rfc{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(VpnChecksum(rfc), static_cast<std::uint16_t>(~0xddf2));
    // A captured IPv4 header whose stored checksum is b861.
    std::array<std::uint8_t, 20> header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(VpnChecksum(header), 0xb861);
    header[10] = 0xb8;
    header[11] = 0x61;
    EXPECT_EQ(VpnChecksum(header), 0);
    // An odd length pads with a zero byte.
    const std::array<std::uint8_t, 3> odd{0x01, 0x02, 0x03};
    EXPECT_EQ(VpnChecksum(odd), static_cast<std::uint16_t>(~(0x0102 + 0x0300)));
}

TEST(Checksum, IncrementalUpdatesAgreeWithARecomputation) {
    std::array<std::uint8_t, 20> header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    const auto updated16 = VpnChecksumUpdate16(0xb861, 0x4011, 0x3f11);  // TTL 64 -> 63
    header[8] = 0x3f;
    header[10] = header[11] = 0;
    EXPECT_EQ(updated16, VpnChecksum(header));
    const auto updated32 = VpnChecksumUpdate32(updated16, 0xc0a800c7, 0x0a000001);  // a new destination
    header[16] = 0x0a, header[17] = 0x00, header[18] = 0x00, header[19] = 0x01;
    EXPECT_EQ(updated32, VpnChecksum(header));
}

TEST_F(UtilTest, HeaderValidationDropsWhatAStageCouldNotRead) {
    struct Case {
        const char* what;
        std::uint32_t length;
        std::uint8_t protocol;
        std::uint16_t fragment;
        bool passes;
        DropReason reason;
    };
    const Case cases[] = {
        {"19 bytes", 19, kIpProtocolUdp, 0, false, DropReason::BadIpPacket},
        {"ICMP without its 8 bytes", 27, kIpProtocolIcmp, 0, false, DropReason::BadIpPacketIncomplete},
        {"ICMP with its header", 28, kIpProtocolIcmp, 0, true, DropReason::NoErr},
        {"TCP first fragment without 20", 39, kIpProtocolTcp, kIpMoreFragments, false,
         DropReason::BadIpPacketSize},
        {"TCP with its header", 40, kIpProtocolTcp, 0, true, DropReason::NoErr},
        {"UDP without its header", 27, kIpProtocolUdp, 0, false, DropReason::BadIpPacketSize},
        {"a later fragment", 21, kIpProtocolTcp, 100, true, DropReason::NoErr},
    };
    for (const auto& c : cases) {
        VpnPacket* packet = nullptr;
        if (c.length < 20) {
            packet = SysPacketAllocate(c.length);
            packet->checked_length = 0;
        } else {
            packet = MakeIpPacket(c.length, c.protocol, c.fragment);
        }
        const auto before = VpnLogReasonCount(c.reason);
        const bool passed = VpnPacketCheckHeaders(packet);
        EXPECT_EQ(passed, c.passes) << c.what;
        if (passed) {
            EXPECT_GE(packet->checked_length, 20u) << c.what;
            SysPacketFree(packet);
        } else {
            EXPECT_EQ(VpnLogReasonCount(c.reason), before + 1) << c.what;
        }
    }
}

TEST_F(UtilTest, AnIcmpPacketIsPulledUpOverItsQuotedHeader) {
    auto* packet = MakeIpPacket(200, kIpProtocolIcmp);
    ASSERT_TRUE(VpnPacketCheckHeaders(packet));
    EXPECT_EQ(packet->checked_length, 96u);
    SysPacketFree(packet);
}

TEST_F(UtilTest, TtlOfOneOrZeroExpiresWithTimeExceeded) {
    static std::vector<std::pair<std::uint8_t, std::uint8_t>> sent;
    sent.clear();
    VpnServices().icmp_send = [](VpnPacket*, std::uint8_t type, std::uint8_t code, std::uint32_t, bool) {
        sent.emplace_back(type, code);
    };
    for (std::uint8_t ttl : {1, 0}) {
        auto* packet = MakeIpPacket(40, kIpProtocolTcp, 0, ttl);
        packet->checked_length = 40;  // as the header check leaves it
        EXPECT_FALSE(VpnPacketDecrementTtl(packet)) << int{ttl};
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(kIcmpTimeExceeded, kIcmpTtlExceededInTransit));

    auto* packet = MakeIpPacket(40, kIpProtocolTcp, 0, 2);
    packet->checked_length = 40;
    ASSERT_TRUE(VpnPacketDecrementTtl(packet));
    EXPECT_EQ(packet->data[8], 1);
    EXPECT_EQ(VpnChecksum(std::span<const std::uint8_t>(packet->data, 20)), 0);
    ASSERT_TRUE(VpnPacketSetTtl(packet, 200));
    EXPECT_EQ(packet->data[8], 200);
    EXPECT_EQ(VpnChecksum(std::span<const std::uint8_t>(packet->data, 20)), 0);
    SysPacketFree(packet);
}

TEST_F(UtilTest, IpIdentificationsSkipZeroAndSpareFragments) {
    auto* packet = MakeIpPacket(40, kIpProtocolUdp, kIpDontFragment);
    packet->checked_length = 40;
    std::set<std::uint16_t> seen;
    for (int index = 0; index < 70000; ++index) {
        VpnPacketNewIpId(*packet);
        const auto id = static_cast<std::uint16_t>(packet->data[4] << 8 | packet->data[5]);
        ASSERT_NE(id, 0);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 65535u);
    EXPECT_EQ(VpnChecksum(std::span<const std::uint8_t>(packet->data, 20)), 0);
    SysPacketFree(packet);

    auto* fragment = MakeIpPacket(40, kIpProtocolUdp, kIpMoreFragments);
    fragment->checked_length = 40;
    const std::uint16_t before = fragment->data[4] << 8 | fragment->data[5];
    VpnPacketNewIpId(*fragment);
    EXPECT_EQ(fragment->data[4] << 8 | fragment->data[5], before);
    SysPacketFree(fragment);
}

TEST_F(UtilTest, BuiltSegmentsCarryValidChecksumsAndTheirInterface) {
    EXPECT_EQ(VpnBuildTcpPacket(nullptr, 1, 2, 3, 4, 5, 6, 7, tcp::kRst), nullptr);
    auto* packet = VpnBuildTcpPacket(FakeInterface(), 0x0A000001, 0x0A000002, 1025, 80, 1000, 2000, 512,
                                     tcp::kRst | tcp::kAck);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->length, 40u);
    const std::array<std::uint8_t, 12> ip_start{0x45, 0, 0, 40, 0, 1, 0, 0, 32, 6};
    EXPECT_TRUE(std::equal(ip_start.begin(), ip_start.begin() + 10, packet->data));
    EXPECT_EQ(VpnChecksum(std::span<const std::uint8_t>(packet->data, 20)), 0);
    EXPECT_EQ(VpnTransportChecksum(packet->bytes()), 0);  // a valid segment sums to 0
    EXPECT_EQ(packet->data[32], 0x50);
    EXPECT_EQ(packet->data[33], tcp::kRst | tcp::kAck);
    EXPECT_TRUE(packet->locally_originated);
    EXPECT_EQ(packet->required_interface, FakeInterface());
    SysPacketFree(packet);

    const std::array<std::uint8_t, 5> payload{'h', 'e', 'l', 'l', 'o'};
    auto* udp = VpnBuildUdpPacket(FakeInterface(), 0x0A000001, 0xFFFFFFFF, 68, 67, payload);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->length, 33u);
    EXPECT_EQ(udp->data[8], 1);    // TTL 1
    EXPECT_EQ(udp->data[25], 13);  // UDP length n + 8
    EXPECT_TRUE(udp->broadcast);
    EXPECT_EQ(udp->data[32], 'o');
    SysPacketFree(udp);

    std::array<std::uint8_t, 20> bad{0x44};  // header length under 20
    EXPECT_EQ(VpnTransportChecksum(bad), 0xFFFF);
}

TEST_F(UtilTest, AResetTowardTheHostTakesTheReturnPathToTheHostStack) {
    VpnSendTcpSegment(FakeInterface(), SegmentDirection::TowardHost, 1, 2, 3, 4, 5, 6, tcp::kRst);
    ASSERT_EQ(host.delivered.size(), 1u);
    EXPECT_EQ(host.delivered[0]->destination_interface, FakeInterface());
    EXPECT_EQ(host.delivered[0]->data[34], 0);  // window 0
}

TEST_F(UtilTest, FlowRandomValuesDependOnEveryInput) {
    const auto base = VpnFlowRandom(1, 2, 3, 4);
    EXPECT_EQ(VpnFlowRandom(1, 2, 3, 4), base);  // same random source and second
    EXPECT_NE(VpnFlowRandom(9, 2, 3, 4), base);
    EXPECT_NE(VpnFlowRandom(1, 2, 3, 5), base);
    std::array<std::uint32_t, 3> block{0, 0, 0};
    VpnBlockTeaEncipher(block, {0, 0, 0, 0});
    EXPECT_NE(block, (std::array<std::uint32_t, 3>{0, 0, 0}));
}

std::vector<std::uint8_t> ShortLivedRequest(std::uint32_t version, std::uint32_t count, std::uint32_t bytes,
                                            std::initializer_list<std::uint16_t> ports) {
    std::vector<std::uint8_t> request(12 + 2 * ports.size());
    wire::ByteWriter out(request);
    out.le_u32(version);
    out.le_u32(count);
    out.le_u32(bytes);
    for (auto port : ports)
        out.be_u16(port);
    return request;
}

std::uint16_t NetworkPort(std::uint16_t port) {
    std::uint16_t value;
    const wire::be16 field(port);
    std::memcpy(&value, &field, sizeof(value));
    return value;
}

TEST_F(UtilTest, ShortLivedPortsAreSetClearedAndNeverReadBeyondTheRequest) {
    EXPECT_EQ(VpnShortLivedPortsRequest(ShortLivedRequest(1, 2, 4, {25, 110})), 0u);
    EXPECT_TRUE(VpnShortLivedPortCheck(NetworkPort(110)));
    EXPECT_FALSE(VpnShortLivedPortCheck(NetworkPort(80)));
    std::array<char, 64> dump{};
    const auto used = VpnShortLivedPortsDump(dump);
    EXPECT_EQ(std::string_view(dump.data(), used), "ShortLivedPortCount = 2\n1900\n6e00\n");

    struct Case {
        const char* what;
        std::vector<std::uint8_t> request;
    };
    const Case refused[] = {
        {"17 ports",
         ShortLivedRequest(1, 17, 34, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})},
        {"version 2", ShortLivedRequest(2, 1, 2, {80})},
        {"no bytes", ShortLivedRequest(1, 1, 0, {80})},
        {"count beyond n", ShortLivedRequest(1, 2, 2, {80, 81})},
        {"count beyond the input", ShortLivedRequest(1, 2, 4, {80})},
        {"no header", {1, 0, 0}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(VpnShortLivedPortsRequest(c.request), 1u) << c.what;
        EXPECT_TRUE(VpnShortLivedPortCheck(NetworkPort(110))) << c.what;
    }
    EXPECT_EQ(VpnShortLivedPortsRequest(ShortLivedRequest(1, 1, 2, {0})), 0u);
    EXPECT_FALSE(VpnShortLivedPortCheck(NetworkPort(110)));
}

TEST_F(UtilTest, TheConfigurationBlockIsStoredOnlyWhole) {
    std::vector<std::uint8_t> block(kConfigBlockSize, 0xA5);
    EXPECT_EQ(VpnConfigBlockSet(std::span(block).first(471)), NtStatus::InfoLengthMismatch);
    EXPECT_EQ(VpnConfigBlock()[0], 0);
    EXPECT_EQ(VpnConfigBlockSet(block), NtStatus::Success);
    EXPECT_EQ(VpnConfigBlock()[471], 0xA5);
    block.push_back(0);
    EXPECT_EQ(VpnConfigBlockSet(block), NtStatus::InfoLengthMismatch);
}

}  // namespace
}  // namespace korvell::engine::test
