#include "lib/libfilterexpr/filterexpr.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/common/filter.h"
#include "driver/common/vpnpacket.h"

namespace korvell::filterexpr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Datagrams written out by hand: TCP 10.0.0.1:1234 -> 10.0.0.2:80 (SYN), UDP 10.0.0.3:53 ->
// 10.0.0.1:5353, and an ARP request from 10.0.0.9 for 10.0.0.1.
const Bytes kTcp = {0x45, 0,    0, 40, 0, 1, 0, 0, 64, 6, 0, 0, 10,   0,    0,    1, 10, 0, 0, 2,
                    0x04, 0xD2, 0, 80, 0, 0, 0, 1, 0,  0, 0, 0, 0x50, 0x02, 0x20, 0, 0,  0, 0, 0};
const Bytes kUdp = {0x45, 0, 0,  28, 0, 2, 0, 0,  64,   17,   0, 0, 10, 0,
                    0,    3, 10, 0,  0, 1, 0, 53, 0x14, 0xE9, 0, 8, 0,  0};
const Bytes kArp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 9, 10, 0, 0, 9, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};

constexpr std::uint32_t kIp = 0x0800, kArpType = 0x0806;

// Whether the engine's filter machine accepts the datagram, as the driver runs a program.
bool driver_accepts(const std::vector<Instruction>& program, const Bytes& datagram,
                    std::uint16_t ether_type) {
    std::vector<engine::BpfInstruction> in;
    for (const auto& i : program)
        in.push_back({i.code, i.jt, i.jf, i.k});
    EXPECT_TRUE(engine::BpfValidate(in));
    engine::VpnPacket packet;
    Bytes copy = datagram;
    packet.data = copy.data();
    packet.length = static_cast<std::uint32_t>(copy.size());
    packet.ether_type = ether_type;
    return engine::BpfRun(in, packet) != 0;
}

TEST(FilterExpression, HostPortProtocolAndArpExpressionsMatchBareDatagrams) {
    struct Case {
        const char* expression;
        bool tcp, udp, arp;
    } cases[] = {
        {"host 10.0.0.2", true, false, false},
        {"src host 10.0.0.1", true, false, false},
        {"host 10.0.0.1", true, true, true},
        {"tcp port 80", true, false, false},
        {"udp src port 53", false, true, false},
        {"port 5353", false, true, false},
        {"tcp", true, false, false},
        {"icmp", false, false, false},
        {"arp", false, false, true},
        {"ip", true, true, false},
        {"net 10.0.0.0/8 and not udp", true, false, true},  // net also matches ARP
        {"tcp[tcpflags] & tcp-syn != 0", true, false, false},
        {"", true, true, true},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto program = compile(c.expression, true, 0xFFFFFF00, error);
        ASSERT_TRUE(program) << c.expression << ": " << error;
        EXPECT_EQ(run(*program, kIp, kTcp) != 0, c.tcp) << c.expression;
        EXPECT_EQ(run(*program, kIp, kUdp) != 0, c.udp) << c.expression;
        EXPECT_EQ(run(*program, kArpType, kArp) != 0, c.arp) << c.expression;
        EXPECT_EQ(driver_accepts(*program, kTcp, kIp), c.tcp) << c.expression;
        EXPECT_EQ(driver_accepts(*program, kArp, kArpType), c.arp) << c.expression;
    }
}

TEST(FilterExpression, TheEtherTypeLoadReadsTheKeptAccumulatorAndOtherLoadsLoseTheLinkHeader) {
    const std::vector<Instruction> ethernet = {
        {0x28, 0, 0, 12}, {0x15, 0, 1, 0x800}, {0x30, 0, 0, 23}, {0x06, 0, 0, 65535}};
    std::string error;
    const auto moved = for_datagrams(ethernet, error);
    ASSERT_TRUE(moved);
    const std::vector<Instruction> expected = {
        {0x02, 0, 0, 15}, {0x60, 0, 0, 15}, {0x15, 0, 1, 0x800}, {0x30, 0, 0, 9}, {0x06, 0, 0, 65535}};
    EXPECT_EQ(*moved, expected);
}

TEST(FilterExpression, LengthExpressionsCountTheFrameAsTheyWouldOnEthernet) {
    // The TCP datagram is 40 bytes, 54 as an Ethernet frame; the UDP one 28 (42).
    struct Case {
        const char* expression;
        bool tcp, udp;
    } cases[] = {
        {"greater 54", true, false},        {"greater 55", false, false},
        {"less 42", false, true},           {"less 41", false, false},
        {"tcp or greater 50", true, false}, {"(less 45 and udp) or (greater 54 and tcp)", true, true},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto program = compile(c.expression, true, 0xFFFFFF00, error);
        ASSERT_TRUE(program) << c.expression << ": " << error;
        EXPECT_EQ(run(*program, kIp, kTcp) != 0, c.tcp) << c.expression;
        EXPECT_EQ(run(*program, kIp, kUdp) != 0, c.udp) << c.expression;
        EXPECT_EQ(driver_accepts(*program, kTcp, kIp), c.tcp) << c.expression;
        EXPECT_EQ(driver_accepts(*program, kUdp, kIp), c.udp) << c.expression;
    }
}

TEST(FilterExpression, LinkHeaderExpressionsAndSyntaxErrorsDoNotCompile) {
    for (const char* expression :
         {"ether host 00:11:22:33:44:55", "ether src 02:00:00:00:00:01", "tcp port", "host 999.1.1.1"}) {
        std::string error;
        EXPECT_FALSE(compile(expression, true, 0xFFFFFF00, error)) << expression;
        EXPECT_FALSE(error.empty()) << expression;
    }
}

TEST(FilterExpression, ProgramsTravelAsEightLittleEndianBytesAnInstruction) {
    const std::vector<Instruction> program = {{0x15, 1, 2, 0x0A000001}};
    EXPECT_EQ(to_bytes(program), (Bytes{0x15, 0, 1, 2, 1, 0, 0, 0x0A}));
}

}  // namespace
}  // namespace korvell::filterexpr
