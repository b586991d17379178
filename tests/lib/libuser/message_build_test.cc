#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/libuser/event.h"
#include "test_install.h"

namespace korvell::user {
namespace {

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::vector<std::uint8_t> build(std::uint32_t msgid, ParamList params, ParamList extra = {},
                                std::uint32_t facility = 4600027) {
    BuildBuffer buffer;
    auto heap = qovl_build_message(msgid, buffer, params, extra, facility);
    const auto bytes = message_bytes(buffer, heap);
    return {bytes.begin(), bytes.end()};
}

TEST(EventBuild, AnEmptyListGivesTheBareHeader) {
    test::set_time(1234567890);
    const auto message = build(4630516, {});
    ASSERT_EQ(message.size(), 44u);
    EXPECT_EQ(word_at(message, 0), 44u);
    EXPECT_EQ(word_at(message, 12), 0u);  // record number
    EXPECT_EQ(word_at(message, 16), 3016u);
    EXPECT_EQ(word_at(message, 20), 30160202u);
    EXPECT_EQ(word_at(message, 24), 0u);  // host address
    EXPECT_EQ(word_at(message, 28), 4600027u);
    EXPECT_EQ(word_at(message, 32), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(word_at(message, 36), 4630516u);
    EXPECT_EQ(word_at(message, 40), 0u);
    EXPECT_EQ(word_at(message, 4), 1234567890u);  // from the library clock
    EXPECT_EQ(word_at(message, 8), 0u);
}

struct PayloadCase {
    const char* what;
    qovl_param param;
    std::vector<std::uint8_t> payload;
};

TEST(EventBuild, EachTypeCarriesItsPayloadPaddedToFourBytes) {
    static const char16_t two[] = u"hi";
    const PayloadCase cases[] = {
        {"integer", arg::integer(4606011, -2), {0xFE, 0xFF, 0xFF, 0xFF}},
        {"short text", arg::text(4606101, "abc"), {'a', 'b', 'c', 0}},
        {"text of four", arg::text(4606101, "abcd"), {'a', 'b', 'c', 'd'}},
        {"text of five", arg::text(4606101, "abcde"), {'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
        {"null text", arg::text(4606101, static_cast<const char*>(nullptr)), {}},
        {"utf-16", arg::wide(4606101, two), {'h', 0, 'i', 0, 0, 0, 0, 0}},
        {"address", arg::address(4606019, 0x0100007F), {127, 0, 0, 1}},
        {"character", arg::character(4606101, 'x'), {'x', 0, 0, 0}},
        {"zero character", arg::character(4606101, '\0'), {}},
        {"unknown type", {4606101, 4608099, 77}, {}},
        {"hex", arg::hex(4606101, 0xA1B2C3D4), {0xD4, 0xC3, 0xB2, 0xA1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qovl_param list[] = {c.param};
        const auto message = build(4610001, list);
        ASSERT_EQ(message.size(), 44 + 12 + c.payload.size());
        EXPECT_EQ(word_at(message, 0), message.size());
        EXPECT_EQ(word_at(message, 40), 1u);
        EXPECT_EQ(word_at(message, 44), c.payload.size());
        EXPECT_EQ(word_at(message, 48), c.param.name);
        EXPECT_EQ(word_at(message, 52), c.param.type);
        EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + 56, message.end()), c.payload);
    }
}

TEST(EventBuild, AZeroNameEndsTheListAndExtrasFollow) {
    const qovl_param params[] = {arg::integer(4606011, 1), {0, 0, 0}, arg::integer(4606048, 2)};
    const qovl_param extra[] = {arg::integer(4606010, 3)};
    const auto message = build(4610001, params, extra);
    ASSERT_EQ(word_at(message, 40), 2u);
    EXPECT_EQ(word_at(message, 48), 4606011u);
    EXPECT_EQ(word_at(message, 48 + 16), 4606010u);
    EXPECT_EQ(word_at(message, 56 + 16), 3u);
}

TEST(EventBuild, AMessagePastTheBufferIsBuiltWholeOnTheHeap) {
    const std::string long_text(700, 'q');
    const qovl_param params[] = {arg::text(4606101, long_text), arg::text(4606026, long_text),
                                 arg::integer(4606011, 9)};
    BuildBuffer buffer;
    const auto heap = qovl_build_message(4610001, buffer, params, {}, 0);
    ASSERT_EQ(heap.size(), 44u + 2 * (12 + 700) + 16);
    EXPECT_EQ(word_at(heap, 0), heap.size());
    EXPECT_EQ(word_at(heap, 40), 3u);
    EXPECT_EQ(heap[44 + 12], 'q');
    EXPECT_EQ(word_at(heap, heap.size() - 4), 9u);
}

TEST(EventBuild, AMessageStaysBelowWhatTheLogServiceReadsAtOnce) {
    const std::string huge(20000, 'z');
    const qovl_param params[] = {arg::integer(4606011, 1), arg::text(4606101, huge),
                                 arg::integer(4606048, 2)};
    const auto message = build(4610001, params);
    EXPECT_LT(message.size(), kLogReceiveBufferSize);
    EXPECT_EQ(word_at(message, 0), message.size());
    // The text is cut to what fits; the integer after it no longer fits.
    EXPECT_EQ(word_at(message, 40), 2u);
    const auto view = MessageView::parse(message);
    ASSERT_TRUE(view);
    const auto stored = view->params();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].payload.size(), message.size() - 44 - 16 - 12);
}

TEST(MessageView, ReadsNoFurtherThanTheMessageOrItsCount) {
    const qovl_param params[] = {arg::integer(4606011, 1), arg::text(4606101, "abcdefgh")};
    auto message = build(4610001, params);
    ASSERT_EQ(MessageView::parse(message)->params().size(), 2u);

    // A count above what the message holds stops at its end.
    message[40] = 9;
    EXPECT_EQ(MessageView::parse(message)->params().size(), 2u);
    // A parameter size past the message's end ends the list there.
    message[44 + 16] = 0xF0;
    EXPECT_EQ(MessageView::parse(message)->params().size(), 1u);
    // A length below the header or beyond the bytes is no message.
    message[0] = 40;
    EXPECT_FALSE(MessageView::parse(message));
    message[0] = static_cast<std::uint8_t>(message.size() + 4);
    EXPECT_FALSE(MessageView::parse(message));
    EXPECT_FALSE(MessageView::parse(std::span(message).first(20)));
}

}  // namespace
}  // namespace korvell::user
