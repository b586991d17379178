// The ones'-complement sum reads eight bytes at a time in the host's order; each case is checked
// against a plain RFC 1071 sum, one big-endian word at a time, at every start address within a
// word, so that lengths, alignments and carries that the wide loop handles apart all meet it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "lib/libvpn/ip.h"

namespace korvell::vpn::ip {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t plain_sum(std::span<const std::uint8_t> b, std::uint64_t sum = 0) {
    for (std::size_t i = 0; i < b.size(); i += 2)
        sum += std::uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

enum class Fill { Zero, Ones, Counting, Random, NegativeZero };

Bytes filled(Fill fill, std::size_t length) {
    Bytes bytes(length);
    std::mt19937 random(static_cast<unsigned>(length));
    for (std::size_t i = 0; i < length; ++i) {
        switch (fill) {
            case Fill::Zero:
                bytes[i] = 0;
                break;
            case Fill::Ones:
                bytes[i] = 0xFF;
                break;
            case Fill::Counting:
                bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
                break;
            case Fill::Random:
                bytes[i] = static_cast<std::uint8_t>(random());
                break;
            // 0x8000 and 0x7FFF in turn: each pair sums to 0xFFFF, the other zero of the sum.
            case Fill::NegativeZero:
                bytes[i] = i % 4 == 0 ? 0x80 : i % 4 == 2 ? 0x7F : i % 4 == 3 ? 0xFF : 0;
                break;
        }
    }
    return bytes;
}

struct SumCase {
    Fill fill;
    std::size_t length;
    std::uint32_t initial;
};

constexpr SumCase kSumCases[] = {
    {Fill::Zero, 0, 0},         {Fill::Zero, 0, 0xFFFF},          {Fill::Zero, 1500, 0},
    {Fill::Ones, 1, 0},         {Fill::Ones, 2, 0xFFFF},          {Fill::Ones, 3, 0},
    {Fill::Ones, 31, 0},        {Fill::Ones, 32, 0xFFFFFFFF},     {Fill::Ones, 65535, 0x1FFFE},
    {Fill::Counting, 5, 0},     {Fill::Counting, 7, 17},          {Fill::Counting, 33, 0},
    {Fill::Counting, 63, 6},    {Fill::Counting, 1499, 0x2C5A3},  {Fill::Random, 9, 0},
    {Fill::Random, 41, 0},      {Fill::Random, 1460, 0xFFFF},     {Fill::Random, 65535, 0},
    {Fill::NegativeZero, 4, 0}, {Fill::NegativeZero, 36, 0xFFFF}, {Fill::NegativeZero, 4096, 1},
};

TEST(OnesSum, MatchesAPlainWordByWordSumAtEveryLengthAlignmentAndCarry) {
    for (const auto& c : kSumCases) {
        const Bytes data = filled(c.fill, c.length);
        for (std::size_t offset = 0; offset < 8; ++offset) {
            Bytes shifted(offset, 0xA5);
            shifted.insert(shifted.end(), data.begin(), data.end());
            const auto bytes = std::span<const std::uint8_t>(shifted).subspan(offset);
            const auto expected = plain_sum(bytes, c.initial);
            SCOPED_TRACE(::testing::Message()
                         << "fill " << static_cast<int>(c.fill) << ", length " << c.length << ", offset "
                         << offset << ", initial " << c.initial);
            EXPECT_EQ(ones_sum(bytes, c.initial), expected);
            EXPECT_EQ(internet_checksum(bytes, c.initial), static_cast<std::uint16_t>(~expected));
        }
    }
}

TEST(OnesSum, GivesTheWorkedExampleOfRfc1071) {
    const Bytes example = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(ones_sum(example), 0xDDF2);
    // A header whose checksum is written sums to zero.
    Bytes header = {0x45, 0, 0, 0x54, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0, 192, 0, 2, 2, 192, 0, 2, 3};
    const auto expected = static_cast<std::uint16_t>(~plain_sum(header));
    set_header_checksum(header);
    EXPECT_EQ(get16(header, kChecksumAt), expected);
    EXPECT_EQ(internet_checksum(header), 0);
}

TEST(PseudoHeaderSum, IsThePlainSumOfTheTwelveBytesItStandsFor) {
    struct Case {
        std::uint32_t source, destination;
        std::uint8_t protocol;
        std::uint32_t length;
    };
    constexpr Case kCases[] = {
        {0xC0000202, 0xC0000203, 6, 20},    {0xFFFFFFFF, 0xFFFFFFFF, 17, 0xFFFF}, {0, 0, 0, 0},
        {0xFFFF0001, 0x0001FFFF, 6, 65515}, {0x0A000001, 0xC0A80101, 17, 8},
    };
    for (const auto& c : kCases) {
        const Bytes pseudo = {static_cast<std::uint8_t>(c.source >> 24),
                              static_cast<std::uint8_t>(c.source >> 16),
                              static_cast<std::uint8_t>(c.source >> 8),
                              static_cast<std::uint8_t>(c.source),
                              static_cast<std::uint8_t>(c.destination >> 24),
                              static_cast<std::uint8_t>(c.destination >> 16),
                              static_cast<std::uint8_t>(c.destination >> 8),
                              static_cast<std::uint8_t>(c.destination),
                              0,
                              c.protocol,
                              static_cast<std::uint8_t>(c.length >> 8),
                              static_cast<std::uint8_t>(c.length)};
        SCOPED_TRACE(::testing::Message() << std::hex << c.source << " " << c.destination);
        EXPECT_EQ(pseudo_header_sum(c.source, c.destination, c.protocol, c.length), plain_sum(pseudo));
    }
}

TEST(MtuPlateaus, TheOneBelowADatagramIsTheHighestUnderItsLength) {
    const std::pair<std::uint16_t, std::optional<std::uint16_t>> cases[] = {
        {0, std::nullopt}, {68, std::nullopt}, {69, 68},       {1006, 508},
        {1500, 1492},      {4353, 4352},       {65535, 32000},
    };
    for (const auto& [length, plateau] : cases)
        EXPECT_EQ(plateau_below(length), plateau) << length;
}

}  // namespace
}  // namespace korvell::vpn::ip
