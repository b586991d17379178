#include "driver/common/filter.h"

#include <gtest/gtest.h>

#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

FilterRecord rule(std::uint8_t action, std::uint8_t protocol = 0, std::uint16_t set = 1) {
    FilterRecord r{};
    r.set = set;
    r.protocol = protocol;
    r.action = action;
    return r;
}

class FilterDatabase : public EngineTest {
  protected:
    void TearDown() override {
        FilterFlush();
        GroupFlush();
        EngineTest::TearDown();
    }
    VpnPacket* tcp(std::uint8_t flags, std::uint16_t destination_port = 80) {
        Datagram d;
        d.payload = tcp_segment(40000, destination_port, 1, 1, flags);
        return packet(d);
    }
    std::uint8_t match(VpnPacket* p, std::uint32_t set = 1) {
        const auto action = FilterMatchPacket(*p, set);
        SysPacketFree(p);
        return action;
    }
};

TEST_F(FilterDatabase, SetZeroPassesEverythingAndAnEmptySetNothing) {
    EXPECT_EQ(match(tcp(tcp::kSyn), 0), 1);
    EXPECT_EQ(match(tcp(tcp::kSyn), 5), 0);
    EXPECT_EQ(FilterAdd(rule(1, 0, 300)), FilterResult::Refused);
    EXPECT_EQ(match(tcp(tcp::kSyn), 300), 0);
}

TEST_F(FilterDatabase, MatchesRulesInOrderOnPortsFlagsAndIcmpType) {
    auto ack_only = rule(1, kIpProtocolTcp);
    ack_only.extra = 1;
    FilterAdd(ack_only);
    auto web = rule(0, kIpProtocolTcp);
    web.destination_port_first = 80;
    web.destination_port_last = 80;
    FilterAdd(web);
    auto icmp_any = rule(1, kIpProtocolIcmp);
    icmp_any.extra = 255;
    FilterAdd(icmp_any);
    auto rest = rule(1, kIpProtocolTcp);  // ports 0..0: every port
    FilterAdd(rest);

    EXPECT_EQ(match(tcp(tcp::kAck)), 1);
    EXPECT_EQ(match(tcp(tcp::kSyn)), 0);      // the ACK rule does not match a SYN; port 80 denies
    EXPECT_EQ(match(tcp(tcp::kSyn, 81)), 1);  // the last rule takes every other port
    EXPECT_EQ(match(tcp(tcp::kRst)), 1);      // RST counts as ACK while the switch is on
    FilterSetResetMatchesAck(false);
    EXPECT_EQ(match(tcp(tcp::kRst)), 0);

    Datagram ping;
    ping.protocol = kIpProtocolIcmp;
    ping.payload = icmp_message(13, 0, 0);
    EXPECT_EQ(match(packet(ping)), 1);
}

TEST_F(FilterDatabase, ADenyRuleNeverMatchesALaterFragment) {
    FilterAdd(rule(0, kIpProtocolUdp));
    FilterAdd(rule(1, kIpProtocolUdp));
    Datagram later;
    later.protocol = kIpProtocolUdp;
    later.flags_offset = 10;
    later.payload.assign(16, 0);
    EXPECT_EQ(match(packet(later)), 1);
    FilterSetFragments(false);
    EXPECT_EQ(match(packet(later)), 0);
}

TEST_F(FilterDatabase, NamesAnAddressGroupInPlaceOfAnAddress) {
    GroupRecord g{};
    g.address = ip4(198, 51, 100, 0);
    g.mask = 0xFFFFFF00;
    g.group = 4;
    EXPECT_EQ(GroupAdd(g), FilterResult::Done);
    g.group = 256;
    EXPECT_EQ(GroupAdd(g), FilterResult::Refused);
    auto from_group = rule(1);
    from_group.source_kind = 1;
    from_group.source_group = 4;
    FilterAdd(from_group);
    EXPECT_EQ(match(tcp(tcp::kSyn)), 1);  // from 198.51.100.7
    EXPECT_FALSE(GroupContains(4, ip4(198, 51, 101, 7)));
}

TEST_F(FilterDatabase, TheInputHandlerDropsWhatTheInterfaceSetRefuses) {
    lan.input_filter_set = 2;
    FilterAdd(rule(1, kIpProtocolUdp, 2));
    EXPECT_EQ(run(FilterInputHandler, tcp(tcp::kSyn)), std::nullopt);
    EXPECT_EQ(lan.packets_received.get(), 1u);
}

BpfInstruction op(std::uint16_t code, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
    return {code, jt, jf, k};
}

constexpr std::uint16_t kRetA = 0x16, kRetK = 0x06, kLdAbsB = 0x30, kLdMem = 0x60, kJa = 0x05, kJeqK = 0x15,
                        kDivX = 0x3C, kDivK = 0x34, kSt = 0x02;

TEST_F(FilterDatabase, RunsCapturePrograms) {
    Datagram d;
    d.payload = tcp_segment(40000, 80, 1, 1, tcp::kAck);
    VpnPacket* p = packet(d);
    const BpfInstruction return_a[] = {op(kRetA, 0)};
    EXPECT_EQ(BpfRun(return_a, *p), 0x0800u);
    EXPECT_EQ(BpfRun({}, *p), 0xFFFFFFFFu);
    // The protocol byte: 6 is TCP.
    const BpfInstruction is_tcp[] = {op(kLdAbsB, 9), op(kJeqK, 6, 0, 1), op(kRetK, 1), op(kRetK, 0)};
    EXPECT_TRUE(BpfValidate(is_tcp));
    EXPECT_EQ(BpfRun(is_tcp, *p), 1u);
    // Loads are bounded by the packet, scratch memory starts at 0, a zero divisor answers 0.
    const BpfInstruction past_end[] = {op(kLdAbsB, p->length), op(kRetK, 1)};
    EXPECT_EQ(BpfRun(past_end, *p), 0u);
    const BpfInstruction fresh_memory[] = {op(kLdMem, 3), op(kRetA, 0)};
    EXPECT_EQ(BpfRun(fresh_memory, *p), 0u);
    const BpfInstruction divide_by_x[] = {op(kDivX, 0), op(kRetA, 0)};
    EXPECT_EQ(BpfRun(divide_by_x, *p), 0u);
    SysPacketFree(p);
}

TEST_F(FilterDatabase, ValidatesJumpsScratchWordsAndDivisors) {
    const BpfInstruction wrapping_jump[] = {op(kJa, 0xFFFFFFFF), op(kRetK, 1)};
    EXPECT_FALSE(BpfValidate(wrapping_jump));
    const BpfInstruction bad_word[] = {op(kSt, 16), op(kRetK, 1)};
    EXPECT_FALSE(BpfValidate(bad_word));
    const BpfInstruction zero_divisor[] = {op(kDivK, 0), op(kRetK, 1)};
    EXPECT_FALSE(BpfValidate(zero_divisor));
    const BpfInstruction no_return[] = {op(kLdAbsB, 0)};
    EXPECT_FALSE(BpfValidate(no_return));
    EXPECT_FALSE(BpfValidate({}));
}

}  // namespace
}  // namespace korvell::engine::iptest
