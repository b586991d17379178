#include "kits/lzs/lzs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvell::lzs {
namespace {

struct Run {
    unsigned result;
    std::vector<std::uint8_t> output;
};

Run expand(const std::vector<std::uint8_t>& input, std::size_t room = 65536) {
    Scratch scratch;
    std::vector<std::uint8_t> output(room);
    Stream stream{input.data(), input.size(), output.data(), output.size()};
    const unsigned result = decompress(scratch, stream, SourceFlush);
    output.resize(room - stream.destination_count);
    return {result, output};
}

Run squeeze(const std::vector<std::uint8_t>& input, std::size_t room = 65536) {
    Scratch scratch;
    init_history(scratch);
    std::vector<std::uint8_t> output(room);
    Stream stream{input.data(), input.size(), output.data(), output.size()};
    const unsigned result = compress(scratch, stream, SourceFlush | DestinationFlush, 8);
    output.resize(room - stream.destination_count);
    return {result, output};
}

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Streams written out bit by bit: literal A, literal B, string (7-bit offset 2, length 6 as
// 1101), end marker; and literal a, string (offset 1, length 20 as 1111 1100), end marker.
TEST(Lzs, ExpandsStreamsWrittenOutByHand) {
    const struct {
        std::vector<std::uint8_t> stream;
        std::string text;
    } cases[] = {
        {{0x20, 0x90, 0xB0, 0x5B, 0x80}, "ABABABAB"},
        {{0x30, 0xE0, 0x7F, 0x30, 0x00}, std::string(21, 'a')},
    };
    for (const auto& c : cases) {
        const auto run = expand(c.stream);
        EXPECT_EQ(run.result, SourceExhausted | Flushed);
        EXPECT_EQ(std::string(run.output.begin(), run.output.end()), c.text);
    }
}

TEST(Lzs, CompressesToTheSameTokensAsWrittenByHand) {
    const auto run = squeeze(bytes("ABABABAB"));
    EXPECT_EQ(run.result, SourceExhausted | Flushed);
    EXPECT_EQ(run.output, (std::vector<std::uint8_t>{0x20, 0x90, 0xB0, 0x5B, 0x80}));
}

TEST(Lzs, RoundTripsShortAndLongOffsetsAndLongStrings) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> input;
    for (int i = 0; i < 3000; ++i)
        input.push_back(static_cast<std::uint8_t>(random() % 251));
    // Repeats at offsets of the 7-bit and the 11-bit form, and a long run.
    input.insert(input.end(), input.begin() + 2900, input.begin() + 2990);
    input.insert(input.end(), input.begin() + 1500, input.begin() + 1700);
    input.insert(input.end(), 700, 0x55);
    const auto packed = squeeze(input);
    ASSERT_EQ(packed.result, SourceExhausted | Flushed);
    EXPECT_LT(packed.output.size(), input.size());
    const auto unpacked = expand(packed.output);
    EXPECT_EQ(unpacked.result, SourceExhausted | Flushed);
    EXPECT_EQ(unpacked.output, input);
}

TEST(Lzs, RefusesDamagedStreamsAndFullOutputs) {
    // A string reaching before the first byte, a cut stream, and no end marker.
    EXPECT_FALSE(expand({0xC0, 0x80}).result & Flushed);        // string with offset 1 at the start
    EXPECT_FALSE(expand({0x20, 0x90, 0xB0}).result & Flushed);  // cut inside the string token
    EXPECT_FALSE(expand({0x20, 0x80}).result & Flushed);        // one literal, then nothing
    EXPECT_TRUE(expand({0x30, 0xE0, 0x7F, 0x30, 0x00}, 10).result & DestinationExhausted);

    const auto run = squeeze(std::vector<std::uint8_t>(100, 1), 2);
    EXPECT_TRUE(run.result & DestinationExhausted);
    EXPECT_FALSE(run.result & Flushed);
}

}  // namespace
}  // namespace korvell::lzs
