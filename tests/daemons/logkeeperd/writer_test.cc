// The write thread's batching and size trigger, the notify outlet, and the settings' limits.
#include "daemons/logkeeperd/writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "daemons/logkeeperd/notify.h"
#include "fixture.h"

namespace korvell::logkeeper {
namespace {

using test::Bytes;
using test::get32;

constexpr std::uint32_t kHost = 0x0100007F;

class WriterTest : public ::testing::Test {
  protected:
    WriterTest()
        : files(LogPaths::beside(dir / "logfile"), [](std::uint32_t, std::span<const user::qovl_param>) {}) {}

    LogWriter make_writer() {
        return LogWriter(settings, files, RolloverShared{lock, requested},
                         LogWriter::Links{input, output, [] { return kHost; },
                                          [this] {
                                              ++requests;
                                              return request_arrives;
                                          },
                                          [this] { ++rolls_now; }});
    }

    test::ScratchDir dir;
    Settings settings;
    LogFiles files;
    std::recursive_mutex lock;
    std::atomic<bool> requested{false};
    BatchQueue input, output;
    int requests = 0;
    int rolls_now = 0;
    bool request_arrives = true;
};

TEST_F(WriterTest, ElementsArePackedUpToTheBatchBufferAndALargeOneGoesAlone) {
    for (int i = 0; i < 3; ++i)
        input.push(test::sized_message(4610100, 8000));
    input.push(test::sized_message(4610101, 30000));
    auto writer = make_writer();
    writer.drain();

    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output.try_pop()->size(), 16000u);  // 8 + 16000 fits 20000, a third would not
    EXPECT_EQ(output.try_pop()->size(), 8000u);
    const auto large = *output.try_pop();
    EXPECT_EQ(large.size(), 30000u);
    EXPECT_EQ(get32(large, 12), 3u);  // numbered on from the packed ones
    EXPECT_EQ(get32(large, 24), kHost);
    EXPECT_EQ(test::read_file(files.paths().log).size(), 24u + 54000);
}

TEST_F(WriterTest, AFileOverItsLimitAsksForOneRolloverUntilItHappens) {
    settings.max_log_size_kb = 1;
    auto writer = make_writer();
    input.push(test::sized_message(4610100, 1000));
    writer.drain();
    EXPECT_EQ(requests, 0);  // 1024 bytes are not above one kilobyte
    input.push(test::sized_message(4610100, 1000));
    writer.drain();
    input.push(test::sized_message(4610100, 1000));
    writer.drain();
    EXPECT_EQ(requests, 1);
    requested = false;  // the rollover has run (and left the file as large, for this test)
    request_arrives = false;
    writer.drain();
    writer.drain();
    EXPECT_EQ(requests, 3);  // a request that did not arrive is asked again at the next turn
    EXPECT_FALSE(requested);
}

TEST_F(WriterTest, ABatchThatWouldPassFourGigabytesRollsOverFirst) {
    EXPECT_LT(rollover_size_kb(kMaxLogSizeKb), 4194304u);
    Bytes first = test::message(4610100);
    files.write_batch(first, kHost);
    std::filesystem::resize_file(files.paths().log, 0xFFFFFFF0u);
    input.push(test::message(4610101));
    auto writer = LogWriter(settings, files, RolloverShared{lock, requested},
                            LogWriter::Links{input, output, [] { return kHost; }, [] { return true; },
                                             [this] {
                                                 std::filesystem::rename(files.paths().log, dir / "rolled");
                                                 files.reset_counters();
                                             }});
    writer.drain();
    const auto log = test::read_file(files.paths().log);
    ASSERT_EQ(log.size(), 24u + 44);
    EXPECT_EQ(get32(log, 24 + 36), 4610101u);
    EXPECT_EQ(get32(log, 24 + 12), 0u);
}

TEST(Notify, AClientThatCannotTakeABatchIsDroppedAndTheOthersGoOn) {
    Settings settings;
    NotifyHub hub;
    BatchQueue input, text;
    std::vector<Bytes> received;
    bool closed = false;
    hub.add({[&](wire::Bytes batch) {
                 received.emplace_back(batch.begin(), batch.end());
                 return true;
             },
             {}});
    hub.add({[](wire::Bytes) { return false; }, [&] { closed = true; }});
    NotifySender sender(settings, {input, hub, [&](Batch batch) { text.push(std::move(batch)); }, {}});

    const Bytes batch = test::message(4610100);
    sender.handle(batch);
    sender.handle(batch);
    EXPECT_EQ(received, (std::vector<Bytes>{batch, batch}));
    EXPECT_TRUE(closed);
    EXPECT_EQ(hub.size(), 1u);
    EXPECT_EQ(text.size(), 2u);  // every batch also goes on to the text log
}

TEST(Notify, BatchesGoToTheTextLogOrTheSystemLogAsSet) {
    Settings settings;
    NotifyHub hub;
    BatchQueue input, text;
    int system = 0;
    NotifySender sender(settings, {input, hub, [&](Batch batch) { text.push(std::move(batch)); },
                                   [&](const Batch&) { ++system; }});
    settings.log_text = false;
    sender.handle(test::message(4610100));
    EXPECT_EQ(text.size() + system, 0u);
    settings.log_system = true;
    sender.handle(test::message(4610100));
    EXPECT_EQ(system, 1);
    EXPECT_EQ(text.size(), 0u);
}

TEST(Notify, TheSetTakesSixtyThreeClientsBesideItsListener) {
    NotifyHub hub;
    for (std::size_t i = 0; i < kMaxNotifyClients; ++i)
        EXPECT_NE(hub.add({[](wire::Bytes) { return true; }, {}}), 0u);
    EXPECT_EQ(hub.add({[](wire::Bytes) { return true; }, {}}), 0u);
}

TEST(Settings, ValuesOutsideTheirLimitsAreTakenAsTheLimitOrTheDefault) {
    std::map<std::string, int> numbers = {
        {"log.max_log_size", 6000000},        {"logkeeperd.maxcache", 100},
        {"logkeeperd.monitorRetryCount", 20}, {"logkeeperd.monitorRetryTimer", 500},
        {"log.max_old_log_files", 3},
    };
    const ConfigReader config{
        [&](std::string_view key, int fallback) {
            const auto found = numbers.find(std::string(key));
            return found == numbers.end() ? fallback : found->second;
        },
        [](std::string_view key, bool fallback) { return key == "logkeeperd.logtext" ? false : fallback; },
        [](std::string_view, std::string_view) { return std::string(100, 'x'); },
    };
    auto values = read_settings(config);
    EXPECT_EQ(values.max_log_size_kb, 5242880u);
    EXPECT_EQ(values.max_cache, 20000u);
    EXPECT_EQ(values.retry_count, 4u);
    EXPECT_EQ(values.retry_timer_us, 250000u);
    EXPECT_EQ(values.max_old_log_files, 3u);
    EXPECT_EQ(values.window_seconds, 5u);
    EXPECT_FALSE(values.log_text);
    EXPECT_EQ(values.language.size(), 63u);

    numbers = {{"logkeeperd.monitorRetryCount", -1}, {"logkeeperd.monitorRetryTimer", 30000000}};
    values = read_settings(config);
    EXPECT_EQ(values.retry_count, 4u);
    EXPECT_EQ(values.retry_timer_us, 30000000u);
}

}  // namespace
}  // namespace korvell::logkeeper
