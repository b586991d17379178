#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace korvell::engine::test {
namespace {

using StatsTest = EngineTest;

StatsResult Set(std::string_view path, std::vector<std::uint8_t> bytes, std::uint32_t* used = nullptr) {
    StatsRequest request{path, bytes, static_cast<std::uint32_t>(bytes.size())};
    const auto result = VpnStatsSetValues(request);
    if (used != nullptr)
        *used = request.bytes_used;
    return result;
}

std::vector<std::uint8_t> Le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::string> Describe(std::string_view path, std::size_t size,
                                  StatsResult expect = StatsResult::Ok) {
    std::vector<std::uint8_t> buffer(size + 16, 0xEE);  // a guard after the caller's bytes
    StatsRequest request{path, std::span(buffer).first(size)};
    EXPECT_EQ(VpnStatsDescribe(request), expect);
    for (std::size_t index = size; index < buffer.size(); ++index)
        EXPECT_EQ(buffer[index], 0xEE) << "written beyond the buffer at " << index;
    std::vector<std::string> entries;
    wire::ByteReader reader{std::span(buffer).first(request.bytes_used)};
    while (auto type = reader.u8()) {
        if (*type == 0)
            break;
        auto name = reader.cstring(64);
        EXPECT_TRUE(name.has_value());
        entries.push_back(std::string(1, static_cast<char>(*type)) + std::string(name.value_or("")));
    }
    return entries;
}

// Threads that each set and clear their own bit of one mask never lose another's change.
TEST(Param, BitsSetAndClearedByManyThreadsAtOnceAreNeverLost) {
    Param32 mask;
    constexpr int kThreads = 8;
    std::vector<int> lost(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::uint32_t bit = 1u << t;
            for (int i = 0; i < 20000; ++i) {
                mask.set_bits(bit);
                lost[t] += (mask.get() & bit) == 0;
                mask.clear_bits(bit);
                lost[t] += (mask.get() & bit) != 0;
            }
            mask.set_bits(bit);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mask.get(), (1u << kThreads) - 1);
    EXPECT_EQ(lost, std::vector<int>(kThreads, 0));
}

TEST_F(StatsTest, PathsCompareLettersWithoutCase) {
    EXPECT_EQ(VpnStatsLookup("global/firewalltype", false), VpnStatsLookup("Global/FirewallType", false));
    EXPECT_NE(VpnStatsLookup("Global/FirewallType", false), nullptr);
    EXPECT_EQ(VpnStatsLookup("Global/FirewallTyp", false), nullptr);
    EXPECT_EQ(VpnStatsLookup("Global/FirewallType/x", false), nullptr);
    EXPECT_EQ(VpnStatsLookup("Globa/FirewallType", false), nullptr);
}

TEST_F(StatsTest, DescribeListsASectionInReverseRegistrationOrder) {
    const auto entries = Describe("Callout", 4096);
    ASSERT_EQ(entries.size(), 16u);
    EXPECT_EQ(entries.front(), "BClustering");
    EXPECT_EQ(entries.back(), "ISyn_Flood_Alg (0-2)");
    Describe("Global/Max_Memory", 4096, StatsResult::NotFound);
    Describe("Nothing", 4096, StatsResult::NotFound);
}

TEST_F(StatsTest, DescribeNeverWritesBeyondASmallBuffer) {
    for (std::size_t size : {0u, 1u, 10u, 63u, 64u, 70u, 80u, 100u}) {
        const auto entries = Describe("Global", size);
        if (size < 64)
            EXPECT_TRUE(entries.empty()) << size;
        else
            EXPECT_FALSE(entries.empty()) << size;
    }
}

TEST_F(StatsTest, FirewallTypeTakesItsFirstNonzeroValueOnly) {
    EXPECT_EQ(Set("Global/FirewallType", {0}), StatsResult::Ok);
    EXPECT_EQ(Set("Global/FirewallType", {'M'}), StatsResult::Ok);
    EXPECT_EQ(g_global.firewall_type.get(), 'M');
    EXPECT_EQ(Set("Global/FirewallType", {'M'}), StatsResult::Ok);
    EXPECT_EQ(Set("Global/FirewallType", {'F'}), StatsResult::Refused);
    EXPECT_EQ(g_global.firewall_type.get(), 'M');
}

TEST_F(StatsTest, ReadOnlyValuesAcceptOnlyTheirCurrentValue) {
    g_global.current_memory.get();
    const std::uint32_t errors = g_global.internal_error_count;
    EXPECT_EQ(Set("Global/InternalErrorCount", Le32(errors)), StatsResult::Ok);
    EXPECT_EQ(Set("Global/InternalErrorCount", Le32(errors + 1)), StatsResult::Refused);
    EXPECT_EQ(Set("Global/Firewall_Up", {7}), StatsResult::Refused);  // a bool: 7 is true, the value false
    EXPECT_EQ(Set("Global/Firewall_Up", {0}), StatsResult::Ok);
    EXPECT_EQ(Set("Global/Dont_Log_Packets", {9}), StatsResult::Ok);
    EXPECT_EQ(g_global.dont_log_packets.get(), 1);
    EXPECT_EQ(Set("Global/Max_Memory", Le32(0x1000000)), StatsResult::Ok);
    EXPECT_EQ(g_global.max_memory.get(), 0x1000000u);
    EXPECT_EQ(Set("Global/Nothing", Le32(1)), StatsResult::NotFound);
    EXPECT_EQ(Set("Memory", {}), StatsResult::Refused);  // its children are nodes
}

TEST_F(StatsTest, AGetLeavesOutWhatDoesNotFitAndSucceeds) {
    // Fragmentation holds ten 4-byte values; 10 bytes take two of them.
    g_fragmentation.packets_reassembled = 77;
    std::vector<std::uint8_t> buffer(10, 0xEE);
    StatsRequest request{"Fragmentation", buffer};
    EXPECT_EQ(VpnStatsGetValues(request), StatsResult::Ok);
    EXPECT_EQ(request.bytes_used, 8u);
    EXPECT_EQ(buffer[0], 77);  // listed first: registered last
    EXPECT_EQ(buffer[8], 0xEE);

    std::vector<std::uint8_t> whole(400);
    StatsRequest global{"Global", whole};
    EXPECT_EQ(VpnStatsGetValues(global), StatsResult::Ok);
    EXPECT_GT(global.bytes_used, 200u);
    EXPECT_LE(global.bytes_used, 400u);
}

TEST_F(StatsTest, AStringGetIsBoundedByTheBuffer) {
    static StatRow row = StatString("Version", "1.2.3-long-version-text");
    auto* node = VpnStatsLookup("Test", true);
    VpnStatsAddChild(*node, row);
    std::vector<std::uint8_t> buffer(8, 0xEE);
    StatsRequest request{"Test/Version", std::span(buffer).first(5)};
    EXPECT_EQ(VpnStatsGetValues(request), StatsResult::Ok);
    EXPECT_EQ(request.bytes_used, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), "1.2.");
    EXPECT_EQ(buffer[5], 0xEE);
    EXPECT_EQ(Set("Test/Version", {'x', 0}), StatsResult::Refused);
    VpnStatsRemoveChild(*node, row);
}

TEST_F(StatsTest, TheReplayWindowTakesMultiplesOf32UpTo512) {
    EXPECT_EQ(Set("Crypto/Replay Window Size", Le32(100)), StatsResult::NotFound);
    EXPECT_EQ(g_crypto.replay_window_size.get(), 256u);
    EXPECT_EQ(Set("Crypto/Replay Window Size", Le32(544)), StatsResult::NotFound);
    EXPECT_EQ(Set("Crypto/Replay Window Size", Le32(512)), StatsResult::Ok);
    EXPECT_EQ(g_crypto.replay_window_size.get(), 512u);
    EXPECT_EQ(g_crypto.replay_window_words.get(), 16u);
    // Two bytes cannot hold a value: nothing is read beyond them, nothing changes.
    std::uint32_t used = 99;
    EXPECT_EQ(Set("Crypto/Replay Window Size", {0x40, 0x00}, &used), StatsResult::Ok);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(g_crypto.replay_window_words.get(), 16u);
}

TEST_F(StatsTest, RatesAreByteSumsPerSecondSinceTheLastRead) {
    std::array<std::uint8_t, 4> value{};
    auto rate = [&] {
        StatsRequest request{"Global/Transmit_Rate", value};
        EXPECT_EQ(VpnStatsGetValues(request), StatsResult::Ok);
        return wire::ByteReader(value).le_u32().value_or(0);
    };
    auto* packet = MakeIpPacket(1000, kIpProtocolUdp);
    for (int index = 0; index < 4; ++index)
        VpnStatsCountSent(*packet);
    SysPacketFree(packet);
    Tick(2);
    EXPECT_EQ(rate(), 2000u);
    EXPECT_EQ(rate(), 2000u);  // the same second: unchanged
    Tick(1);
    EXPECT_EQ(rate(), 0u);
}

TEST_F(StatsTest, TheEngineDefaultsAreInPlace) {
    struct Case {
        const char* path;
        std::uint32_t value;
        std::size_t size;
    };
    for (const auto& c :
         {Case{"Global/Max_Memory", 0x2000000, 4}, Case{"Global/Max_User_Queue_Memory", 0x400000, 4},
          Case{"Global/Min_User_Queue_Memory", 32768, 4}, Case{"Global/Tcp_Idle_Timeout", 64800, 4},
          Case{"Global/ShortLived_Tcp_Idle_Timeout", 119, 4}, Case{"Global/Firewall_Up", 0, 1},
          Case{"Global/Force_Forward_Icmp", 1, 1}, Case{"Callout/Syn_Flood_Alg (0-2)", 2, 4},
          Case{"Callout/Connection_Database", 0, 1}, Case{"Callout/Port_Control", 1, 1},
          Case{"Crypto/Compression Skip Count", 5, 4}}) {
        std::array<std::uint8_t, 8> value{};
        StatsRequest request{c.path, value};
        ASSERT_EQ(VpnStatsGetValues(request), StatsResult::Ok) << c.path;
        EXPECT_EQ(request.bytes_used, c.size) << c.path;
        std::uint32_t got = 0;
        std::memcpy(&got, value.data(), c.size);
        EXPECT_EQ(got, c.value) << c.path;
    }
}

}  // namespace
}  // namespace korvell::engine::test

namespace korvell::engine::test {
namespace {

// A system buffer holding a request head for `path` and then `value_bytes` bytes.
std::vector<std::uint8_t> ControlBuffer(std::string_view path, std::uint32_t used, std::uint32_t size,
                                        std::size_t value_bytes) {
    std::vector<std::uint8_t> buffer(sizeof(DrvParamReq) + value_bytes);
    DrvParamReq head{};
    std::copy_n(path.begin(), std::min(path.size(), head.name.size()), head.name.begin());
    head.bytes_used = used;
    head.buffer_size = size;
    std::memcpy(buffer.data(), &head, sizeof(head));
    return buffer;
}

using StatsControlTest = EngineTest;

TEST_F(StatsControlTest, LengthsAreCheckedAgainstTheHeadWithoutWrap) {
    struct Case {
        const char* what;
        StatsOperation operation;
        std::uint32_t used, size, input, output;
        std::size_t value_bytes;
    };
    const Case cases[] = {
        {"no head", StatsOperation::Get, 0, 0, 75, 75, 0},
        {"output not 76 + size", StatsOperation::Get, 0, 8, 76, 83, 8},
        {"size wrapping 76 + size to 0", StatsOperation::Get, 0, 0xFFFFFFB4, 76, 0, 0},
        {"input not 76 + used", StatsOperation::Set, 4, 0, 79, 0, 3},
        {"used wrapping 76 + used", StatsOperation::Set, 0xFFFFFFB8, 0, 80, 0, 4},
        {"lengths beyond the buffer", StatsOperation::Describe, 0, 200, 76, 276, 0},
    };
    for (const auto& c : cases) {
        auto buffer = ControlBuffer("Global/Max_Memory", c.used, c.size, c.value_bytes);
        const auto answer = VpnStatsControl(c.operation, buffer, c.input, c.output);
        EXPECT_EQ(answer.status, NtStatus::InfoLengthMismatch) << c.what;
        EXPECT_EQ(answer.transferred, 0u) << c.what;
    }
    EXPECT_EQ(g_global.max_memory.get(), 0x2000000u);
}

TEST_F(StatsControlTest, AGetAnswersTheHeadAndTheBytesUsed) {
    auto buffer = ControlBuffer("Global/Max_Memory", 0, 16, 16);
    const auto answer = VpnStatsControl(StatsOperation::Get, buffer, 92, 92);
    ASSERT_EQ(answer.status, NtStatus::Success);
    EXPECT_EQ(answer.transferred, 80u);
    wire::ByteReader reader(buffer);
    reader.seek(64);
    EXPECT_EQ(reader.le_u32(), 4u);
    reader.seek(76);
    EXPECT_EQ(reader.le_u32(), 0x2000000u);

    auto missing = ControlBuffer("Global/Nothing", 0, 16, 16);
    EXPECT_EQ(VpnStatsControl(StatsOperation::Get, missing, 92, 92).status, NtStatus::Unsuccessful);
    // A name that fills its 64 bytes without a NUL is cut there, not read on.
    auto unterminated = ControlBuffer(std::string(64, 'G'), 0, 16, 16);
    EXPECT_EQ(VpnStatsControl(StatsOperation::Describe, unterminated, 92, 92).status, NtStatus::Unsuccessful);
}

TEST_F(StatsControlTest, ASetTakesTheValueBehindTheHead) {
    auto buffer = ControlBuffer("Global/Max_Memory", 4, 0, 4);
    buffer[76 + 2] = 0x10;  // 0x100000
    EXPECT_EQ(VpnStatsControl(StatsOperation::Set, buffer, 80, 0).status, NtStatus::Success);
    EXPECT_EQ(g_global.max_memory.get(), 0x100000u);

    auto ignored = ControlBuffer("Interface/eth0/loopbackmacmulticast", 1, 0, 1);
    EXPECT_EQ(VpnStatsControl(StatsOperation::Set, ignored, 77, 0, true).status, NtStatus::Success);
    EXPECT_EQ(VpnStatsControl(StatsOperation::Set, ignored, 77, 0, false).status, NtStatus::Unsuccessful);
}

}  // namespace
}  // namespace korvell::engine::test
