#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "engine_fixture.h"
#include "messages/catalogue.h"

namespace korvell::engine::test {
namespace {

using LogTest = EngineTest;

std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    wire::ByteReader reader(bytes);
    reader.seek(offset);
    return reader.le_u32().value_or(0xDEAD);
}

TEST_F(LogTest, AMessageRecordCarriesItsSlotsAndStrings) {
    DrainLog();
    VpnLogEvent(4630999, {LogArg::D(1), LogArg::D(2), LogArg::S("ab"), LogArg::T({7, 8, 9})});
    const auto records = DrainLog();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.type, 4630999u);
    EXPECT_EQ(record.payload_length, 3u);
    EXPECT_EQ(record.length, 0xFFFFFFFFu);
    EXPECT_EQ(Word(record.bytes, 28), 7u);  // the triple
    EXPECT_EQ(Word(record.bytes, 36), 9u);
    EXPECT_EQ(Word(record.bytes, 40), 1u);  // slots
    EXPECT_EQ(Word(record.bytes, 44), 2u);
    EXPECT_EQ(Word(record.bytes, 48), 0u);  // the string at payload offset 0
    EXPECT_EQ(Word(record.bytes, 52), 0u);  // a triple's slot stays 0
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record.bytes[68]), 3), std::string("ab\0", 3));
}

TEST_F(LogTest, APacketRecordHoldsTheFirst128BytesAndThePacketLength) {
    DrainLog();
    auto* packet = MakeIpPacket(1500, kIpProtocolUdp);
    packet->inbound_tag = {0x11, {0x22, 0x33}, 0};
    VpnLogPacketSimple(DropReason::FilterInput, packet);
    VpnLogPacketArgs(DropReason::CantRoute, packet, std::array<std::uint32_t, 2>{5, 6});
    g_global.dont_log_packets = 1;
    VpnLogPacketSimple(DropReason::FilterInput, packet);
    VpnLogEvent(4630998);
    g_global.dont_log_packets = 0;
    VpnLogPacketSimple(static_cast<DropReason>(87), packet);  // not a packet reason: nothing
    SysPacketFree(packet);

    const auto records = DrainLog();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, 7u);
    EXPECT_EQ(records[0].payload_length, 128u);
    EXPECT_EQ(records[0].length, 1500u);
    EXPECT_EQ(records[0].bytes.size(), 68u + 128u);
    EXPECT_EQ(records[0].bytes[68], 0x45);
    EXPECT_EQ(Word(records[0].bytes, 28), 0x11u);
    EXPECT_EQ(Word(records[0].bytes, 32), 0x22u);
    EXPECT_EQ(Word(records[1].bytes, 40), 5u);
    EXPECT_EQ(Word(records[1].bytes, 44), 6u);
    EXPECT_EQ(records[2].type, 4630998u);
    EXPECT_EQ(records[1].sequence, records[0].sequence + 1);
    EXPECT_EQ(VpnLogReasonCount(DropReason::FilterInput), 1u);
}

TEST_F(LogTest, LogStatsShowEachReasonUnderItsDisplayName) {
    auto* packet = MakeIpPacket(40, kIpProtocolUdp);
    VpnLogPacketSimple(DropReason::BadIpHeader, packet);
    VpnLogPacketSimple(DropReason::BadIpHeader, packet);
    SysPacketFree(packet);
    VpnLogEvent(4630993);
    Housekeep();
    std::array<std::uint8_t, 4> value{};
    StatsRequest request{"LogStats/Bad Ip Header", value};
    ASSERT_EQ(VpnStatsGetValues(request), StatsResult::Ok);
    EXPECT_EQ(wire::ByteReader(value).le_u32(), 2u);
    StatsRequest text{"LogStats/Text", value};
    EXPECT_EQ(VpnStatsGetValues(text), StatsResult::Ok);
    StatsRequest unused{"LogStats/Portscan", value};
    EXPECT_EQ(VpnStatsGetValues(unused), StatsResult::NotFound);
}

// A record of exactly `size` bytes: a message with one string argument.
void QueueRecordOfSize(std::size_t size) {
    const std::string text(size - kLogFixedPart - 1, 'x');
    VpnLogEvent(4630997, {LogArg::S(text)});
}

TEST_F(LogTest, AReadKeepsARecordThatOnlyMissesTheRestOfItsBuffer) {
    DrainLog();
    QueueRecordOfSize(150);
    QueueRecordOfSize(120);
    std::array<std::uint8_t, 200> buffer{};
    EXPECT_EQ(VpnLogRead(buffer), 150u);
    EXPECT_EQ(VpnLogRead(buffer), 120u);  // not dropped by the first read
    EXPECT_TRUE(VpnLogEmpty());
}

TEST_F(LogTest, ARecordThatNoEmptyBufferHoldsIsDroppedAndReported) {
    DrainLog();
    QueueRecordOfSize(300);
    QueueRecordOfSize(250);
    QueueRecordOfSize(180);
    std::array<std::uint8_t, 200> buffer{};
    EXPECT_EQ(VpnLogRead(buffer), 180u);
    const auto records = DrainLog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, msg::event::EngineLogRecordDropped);
    EXPECT_EQ(Word(records[0].bytes, 40), 300u);
    EXPECT_EQ(Word(records[1].bytes, 40), 250u);
}

TEST_F(LogTest, AFullQueueLosesRecordsAndLeavesAGapInTheSequence) {
    DrainLog();
    g_global.max_user_queue_memory = 1000;
    VpnLogEvent(1);
    const auto first = DrainLog().at(0).sequence;
    for (int index = 0; index < 20; ++index)
        VpnLogEvent(2);
    g_global.max_user_queue_memory = 0x400000;
    VpnLogEvent(3);
    const auto records = DrainLog();
    ASSERT_LT(records.size(), 21u);
    EXPECT_EQ(records.back().type, 3u);
    EXPECT_EQ(records.back().sequence, first + 21);
}

TEST_F(LogTest, TheLogDeviceAnswersADescriptorWhileMapped) {
    std::vector<std::uint8_t> shared(kLogBufferSize);
    SysLogSetBuffer(shared);
    DrainLog();
    ASSERT_EQ(SysLogMap(), NtStatus::Success);
    std::array<std::uint8_t, 12> answer{};
    EXPECT_EQ(SysLogRead(std::span(answer).first(11)).status, NtStatus::InfoLengthMismatch);
    auto result = SysLogRead(answer);
    EXPECT_EQ(result.status, NtStatus::Success);
    EXPECT_EQ(result.transferred, 12u);
    wire::ByteReader reader(answer);
    EXPECT_EQ(reader.le_u32(), kLogBlockMagic);
    EXPECT_EQ(reader.le_u32(), MemoryHost::kMappedAddress);
    EXPECT_EQ(reader.le_u32(), 0u);

    VpnLogEvent(4630996);
    EXPECT_TRUE(host.events[static_cast<int>(NamedEvent::Logging)]);
    result = SysLogRead(answer);
    EXPECT_EQ(wire::ByteReader(std::span(answer).subspan(8)).le_u32(), 68u);
    EXPECT_EQ(wire::ByteReader(shared).le_u32(), 4630996u);
    EXPECT_FALSE(host.events[static_cast<int>(NamedEvent::Logging)]);

    SysLogUnmap();
    VpnLogEvent(4630995);
    std::vector<std::uint8_t> direct(4096);
    result = SysLogRead(direct);
    EXPECT_EQ(result.transferred, 68u);
    SysLogSetBuffer({});
}

TEST_F(LogTest, AReaderThatStopsReadingLosesItsQueueToTheIdlePurge) {
    std::array<std::uint8_t, 64> buffer{};
    SysLogRead(buffer);  // the reader is active
    for (int index = 0; index < 600; ++index)
        VpnLogEvent(4630994);  // about 48 KB, above Min_User_Queue_Memory
    SysLogIdlePurge();
    EXPECT_FALSE(VpnLogEmpty());
    SysLogIdlePurge();
    EXPECT_TRUE(VpnLogEmpty());
}

std::string Format(const char* format, ...) {
    std::array<char, 128> buffer{};
    va_list arguments;
    va_start(arguments, format);
    VpnVsprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    return buffer.data();
}

TEST(KernelFormatter, FormatsLikePrintfWithoutFloatingPoint) {
    EXPECT_EQ(Format("%d|%i|%u|%x|%X|%o", -42, 7, 3000000000u, 0xbeef, 0xbeef, 8),
              "-42|7|3000000000|beef|BEEF|10");
    EXPECT_EQ(Format("[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42), "[   42][42   ][00042][+42][ 42]");
    EXPECT_EQ(Format("[%.3d][%8.3d][%#x][%#o][%#x]", 5, 5, 255, 8, 0), "[005][     005][0xff][010][0]");
    EXPECT_EQ(Format("[%*d][%-*d][%.*s]", 4, 1, 3, 2, 2, "abc"), "[   1][2  ][ab]");
    EXPECT_EQ(Format("%ld|%lld|%qd|%lu|%hd|%hu", -1L, LLONG_MIN, 5LL, ULONG_MAX, 70000, 70000),
              "-1|-9223372036854775808|5|18446744073709551615|4464|4464");
    EXPECT_EQ(Format("%s|%5s|%-5s|%.2s|%c|%%|%y", "ab", "ab", "ab", "abc", 'z'), "ab|   ab|ab   |ab|z|%|y");
    EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(Format("%p", reinterpret_cast<void*>(0xabc)), "0xabc");
    EXPECT_EQ(Format("%D|%U|%O", -3L, 4UL, 9UL), "-3|4|11");
    int count = 0;
    EXPECT_EQ(Format("abc%n", &count), "abc");
    EXPECT_EQ(count, 3);
}

TEST(KernelFormatter, WritesAtMostTheBufferAndTellsTheWholeLength) {
    std::array<char, 8> buffer;
    buffer.fill('#');
    EXPECT_EQ(VpnSprintf(buffer.data(), 5, "%s-%d", "abcdef", 12345), 12);
    EXPECT_EQ(std::string(buffer.data()), "abcd");
    EXPECT_EQ(buffer[5], '#');
    EXPECT_EQ(VpnSprintf(buffer.data(), 0, "%d", 1), 1);
    EXPECT_EQ(buffer[0], 'a');
}

}  // namespace
}  // namespace korvell::engine::test
