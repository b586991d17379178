#include "lib/libuser/stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "messages/catalogue.h"
#include "test_install.h"

namespace korvell::user {
namespace {

// Each sent report as name -> rendered value (texts as they are, numbers in decimal).
std::vector<std::multimap<std::uint32_t, std::string>> g_sent;

int capture(std::uint32_t msgid, ParamList params, std::uint32_t /*facility*/) {
    EXPECT_EQ(msgid, msg::event::StatisticsReport);
    std::multimap<std::uint32_t, std::string> report;
    for (const auto& param : params) {
        if (param.type == static_cast<std::uint32_t>(ParamType::String))
            report.emplace(param.name, reinterpret_cast<const char*>(param.value));
        else
            report.emplace(param.name, std::to_string(param.value));
    }
    g_sent.push_back(report);
    return 1;
}

class StatsRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        test::remove_file(test::in_install("stats.cf"));
        test::remove_file(test::in_install("tunname.cf"));
        stats_reset();
        stats_module().send = capture;
        g_sent.clear();
        test::set_time(1'000'000);
    }
    void TearDown() override { stats_end_all(false); }
};

TEST_F(StatsRecords, HourlyInterimReportsWithoutStatsCfAndOnlyWhenBytesMoved) {
    auto record = stats_alloc();
    record->service = "http";
    stats_begin(*record);
    EXPECT_EQ(stats_report_due(*record, false), 3600);
    record->counter_a = 100;
    test::advance_time(3599);
    EXPECT_EQ(stats_report_due(*record, false), 1);
    EXPECT_TRUE(g_sent.empty());
    test::advance_time(1);
    EXPECT_EQ(stats_report_due(*record, false), 3600);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].find(msg::param::BytesOut)->second, "100");
    // Unchanged counters: the next interim report is not sent; the final one always is.
    test::advance_time(3600);
    stats_report_due(*record, false);
    EXPECT_EQ(g_sent.size(), 1u);
    stats_end(*record, true);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].find(msg::param::DurationTotal)->second, "7200.00 ");
}

TEST_F(StatsRecords, TheTotalIsASixtyFourBitSum) {
    auto record = stats_alloc();
    stats_begin(*record);
    record->counter_a = 0x1'0000'0005ULL;
    record->counter_c = 0x2'0000'0007ULL;
    stats_end(*record, true);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].find(msg::param::Bytes)->second, std::to_string(0x3'0000'000CULL));
}

TEST_F(StatsRecords, ANegativeFirstValueSilencesItsServices) {
    test::write_file(test::in_install("stats.cf"), "-1:0:ftp\n10:20\n");
    auto ftp = stats_alloc();
    ftp->service = "ftp";
    ftp->counter_a = 5;
    stats_begin(*ftp);
    stats_end(*ftp, true);
    EXPECT_TRUE(g_sent.empty());
    // Unless it carries the parenthesised text.
    auto kept = stats_alloc();
    kept->service = "ftp";
    kept->text187 = "why";
    stats_begin(*kept);
    stats_end(*kept, true);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].find(msg::param::Parenthesised)->second, "(why)");
    // Another service takes the next line.
    auto other = stats_alloc();
    other->service = "smtp";
    stats_begin(*other);
    EXPECT_EQ(stats_report_due(*other, false), 10);
}

// The files lie where the group may write: a link in place of stats.cf reads as no file.
TEST_F(StatsRecords, AStatsCfThatIsALinkIsNotFollowed) {
    const auto target = test::in_install("stats-target.cf");
    test::write_file(target, "-1:0:ftp\n");
    std::filesystem::create_symlink(target, test::in_install("stats.cf"));
    auto ftp = stats_alloc();
    ftp->service = "ftp";
    ftp->counter_a = 5;
    stats_begin(*ftp);
    stats_end(*ftp, true);
    EXPECT_EQ(g_sent.size(), 1u) << "the linked file's silencing line was read";
    test::remove_file(target);
}

TEST(StatsText, BaseSixtyTwoAndDurations) {
    EXPECT_EQ(stats_base62(61), "Z");
    EXPECT_EQ(stats_base62(62), "10");
    EXPECT_EQ(stats_base62(0), "0");
    EXPECT_EQ(stats_duration(2'500'000, 3), "2.500 ");
    EXPECT_EQ(stats_duration(2'500'000, 0), "2");
    EXPECT_EQ(stats_duration(1'234'567, 6), "1.234567 ");
}

TEST(StatsText, TunnelNamesFile) {
    const auto names = parse_tunname_cf("0x10 office  \n17\tlab\nbad line\n0x10 home\n");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at(16), "home");
    EXPECT_EQ(names.at(17), "lab");
}

}  // namespace
}  // namespace korvell::user
