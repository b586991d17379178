#include "platform/wire.h"

#include <gtest/gtest.h>

#include <array>

namespace korvell::wire {
namespace {

struct Header {
    be32 spi;
    be32 sequence;
    le16 little;
};
static_assert(sizeof(Header) == 10);

TEST(ByteOrder, FieldsStoreTheirOwnOrderWhateverTheHost) {
    Header header{};
    header.spi = 0x01020304;
    header.little = 0x0A0B;
    std::array<std::uint8_t, sizeof(Header)> bytes{};
    std::memcpy(bytes.data(), &header, sizeof header);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[3], 0x04);
    EXPECT_EQ(bytes[8], 0x0B);
    EXPECT_EQ(bytes[9], 0x0A);
    EXPECT_EQ(header.spi, 0x01020304u);
}

TEST(ByteReader, AFailedReadConsumesNothing) {
    const std::array<std::uint8_t, 6> data{0, 0, 0, 1, 0xAA, 0xBB};
    ByteReader in(data);
    EXPECT_EQ(in.be_u32(), 1u);
    EXPECT_FALSE(in.be_u32().has_value());
    EXPECT_EQ(in.remaining(), 2u);
    EXPECT_FALSE(in.take(3).has_value());
    EXPECT_EQ(in.be_u16(), 0xAABBu);
    EXPECT_TRUE(in.empty());
}

TEST(ByteReader, TextsMustEndWithinTheirLimit) {
    const std::array<std::uint8_t, 6> data{'a', 'b', 0, 'c', 'd', 'e'};
    ByteReader in(data);
    EXPECT_FALSE(in.cstring(2).has_value());
    EXPECT_EQ(in.cstring(3), "ab");
    EXPECT_FALSE(in.cstring(64).has_value());
    EXPECT_EQ(in.position(), 3u);
}

TEST(ByteWriter, AnOverflowFailsTheWholeWrite) {
    std::array<std::uint8_t, 5> buffer{};
    ByteWriter out(buffer);
    EXPECT_TRUE(out.be_u32(0xDEADBEEF));
    EXPECT_FALSE(out.be_u16(1));
    EXPECT_FALSE(out.u8(1));
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(buffer[0], 0xDE);
}

}  // namespace
}  // namespace korvell::wire
