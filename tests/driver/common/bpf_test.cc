#include "driver/common/filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/common/vpnpacket.h"

namespace korvell::engine {
namespace {

// A filter compiled by libpcap for raw IP, in the driver's form and in libpcap's.
struct Compiled {
    bpf_program native{};
    std::vector<BpfInstruction> ours;
    ~Compiled() { pcap_freecode(&native); }
};

void compile(const char* expression, Compiled& out) {
    pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
    ASSERT_NE(dead, nullptr);
    ASSERT_EQ(pcap_compile(dead, &out.native, expression, 1, PCAP_NETMASK_UNKNOWN), 0) << expression;
    pcap_close(dead);
    for (unsigned i = 0; i < out.native.bf_len; ++i) {
        const bpf_insn& in = out.native.bf_insns[i];
        out.ours.push_back({in.code, in.jt, in.jf, in.k});
    }
}

std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::uint16_t sport, std::uint16_t dport,
                               std::size_t payload = 12, std::uint16_t fragment = 0) {
    const std::size_t transport = protocol == 6 ? 20 : 8;
    std::vector<std::uint8_t> p(20 + transport + payload, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[6] = static_cast<std::uint8_t>(fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fragment);
    p[8] = 64;
    p[9] = protocol;
    const std::uint8_t addresses[] = {192, 0, 2, 2, 198, 51, 100, 1};
    std::memcpy(&p[12], addresses, sizeof addresses);
    p[20] = static_cast<std::uint8_t>(sport >> 8);
    p[21] = static_cast<std::uint8_t>(sport);
    p[22] = static_cast<std::uint8_t>(dport >> 8);
    p[23] = static_cast<std::uint8_t>(dport);
    if (protocol == 6)
        p[32] = 0x50;
    return p;
}

using Program = std::vector<BpfInstruction>;
constexpr std::uint32_t kBpfAcceptAll = 0xFFFFFFFF;

// The machine over a datagram without link header, as the capture path hands it a packet.
std::uint32_t bpf_run(std::span<const BpfInstruction> program, std::span<const std::uint8_t> bytes,
                      std::uint16_t ether_type) {
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    VpnPacket packet;
    packet.data = copy.data();
    packet.length = static_cast<std::uint32_t>(copy.size());
    packet.ether_type = ether_type;
    return BpfRun(program, packet);
}
bool bpf_validate(std::span<const BpfInstruction> program) {
    return BpfValidate(program);
}
constexpr std::uint16_t kLdAbsByte = 0x30, kLdAbsWord = 0x20, kLdxImm = 0x01, kDivX = 0x3C, kDivK = 0x34;
constexpr std::uint16_t kRetK = 0x06, kRetA = 0x16, kJa = 0x05, kJeqK = 0x15, kStore = 0x02, kLdMem = 0x60;

// libpcap's own interpreter is the reference: the two must agree on every compiled filter.
TEST(Bpf, AgreesWithLibpcapOnCompiledFilters) {
    const char* filters[] = {"tcp port 80",
                             "udp and dst port 53",
                             "host 198.51.100.1",
                             "net 192.0.2.0/24 and not icmp",
                             "icmp",
                             "ip[9] = 17",
                             "len > 100",
                             "tcp[13] & 2 != 0",
                             "ip[6:2] & 0x1fff = 0 and src host 192.0.2.2",
                             "tcp[tcpflags] & tcp-syn != 0 or udp portrange 5000-6000"};
    auto syn = ipv4(6, 1234, 80);
    syn[33] = 0x02;
    const std::vector<std::vector<std::uint8_t>> packets = {
        ipv4(6, 1234, 80),         ipv4(6, 80, 4444),       syn,
        ipv4(17, 5353, 53),        ipv4(17, 53, 5500, 200), ipv4(1, 0, 0),
        ipv4(17, 1, 2, 0, 0x2001), ipv4(6, 7, 80, 0)};
    for (const char* filter : filters) {
        Compiled c;
        compile(filter, c);
        ASSERT_TRUE(bpf_validate(c.ours)) << filter;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto& p = packets[i];
            const auto size = static_cast<unsigned>(p.size());
            EXPECT_EQ(bpf_run(c.ours, p, 0x0800), bpf_filter(c.native.bf_insns, p.data(), size, size))
                << filter << ", packet " << i;
        }
    }
}

TEST(Bpf, StartsWithTheEtherTypeAndAcceptsAllWithoutAProgram) {
    const Program return_a = {{kRetA, 0, 0, 0}};
    const auto p = ipv4(17, 1, 2);
    EXPECT_EQ(bpf_run(return_a, p, 0x0800), 0x0800U);
    EXPECT_EQ(bpf_run(return_a, p, 0x0806), 0x0806U);
    EXPECT_EQ(bpf_run({}, p, 0x0800), kBpfAcceptAll);
}

TEST(Bpf, RefusesLoadsPastThePacketDivisionByZeroAndUnknownOpcodes) {
    const auto p = ipv4(17, 1, 2, 4);  // 32 bytes
    const std::span<const std::uint8_t> shorter(p.data(), 20);
    const Program last_byte = {{kLdAbsByte, 0, 0, 31}, {kRetK, 0, 0, 1}};
    EXPECT_EQ(bpf_run(last_byte, p, 0x0800), 1U);
    EXPECT_EQ(bpf_run(last_byte, shorter, 0x0800), 0U);  // bounded by the packet, not its buffer
    const Program word_at_edge = {{kLdAbsWord, 0, 0, 29}, {kRetK, 0, 0, 1}};
    EXPECT_EQ(bpf_run(word_at_edge, p, 0x0800), 0U);
    const Program huge_offset = {{kLdAbsWord, 0, 0, 0xFFFFFFFE}, {kRetK, 0, 0, 1}};
    EXPECT_EQ(bpf_run(huge_offset, p, 0x0800), 0U);
    const Program divide_by_x = {{kLdxImm, 0, 0, 0}, {kDivX, 0, 0, 0}, {kRetK, 0, 0, 1}};
    EXPECT_EQ(bpf_run(divide_by_x, p, 0x0800), 0U);
    const Program unknown = {{0xE4, 0, 0, 0}, {kRetK, 0, 0, 1}};
    EXPECT_EQ(bpf_run(unknown, p, 0x0800), 0U);
    const Program scratch = {{kStore, 0, 0, 3}, {kLdMem, 0, 0, 4}, {kRetA, 0, 0, 0}};
    EXPECT_EQ(bpf_run(scratch, p, 0x0800), 0U);  // scratch words start at 0
}

TEST(Bpf, ValidatesOnlyProgramsThatStayInsideThemselves) {
    const struct {
        const char* what;
        Program program;
        bool valid;
    } cases[] = {
        {"a return", {{kRetK, 0, 0, 0}}, true},
        {"empty", {}, false},
        {"no return at the end", {{kLdAbsByte, 0, 0, 0}}, false},
        {"jump to the last instruction", {{kJa, 0, 0, 0}, {kRetK, 0, 0, 0}}, true},
        {"jump past the end", {{kJa, 0, 0, 1}, {kRetK, 0, 0, 0}}, false},
        {"jump that wraps in 32 bits", {{kJa, 0, 0, 0xFFFFFFFF}, {kRetK, 0, 0, 0}}, false},
        {"conditional jump past the end", {{kJeqK, 0, 1, 0}, {kRetK, 0, 0, 0}}, false},
        {"scratch word 15", {{kStore, 0, 0, 15}, {kRetK, 0, 0, 0}}, true},
        {"scratch word 16", {{kStore, 0, 0, 16}, {kRetK, 0, 0, 0}}, false},
        {"scratch load 16", {{kLdMem, 0, 0, 16}, {kRetK, 0, 0, 0}}, false},
        {"division by the constant 0", {{kDivK, 0, 0, 0}, {kRetK, 0, 0, 0}}, false},
        {"division by the constant 2", {{kDivK, 0, 0, 2}, {kRetK, 0, 0, 0}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bpf_validate(c.program), c.valid) << c.what;
}

}  // namespace
}  // namespace korvell::engine
