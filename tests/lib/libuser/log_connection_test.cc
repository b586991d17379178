#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/report.h"
#include "log_sink.h"
#include "test_install.h"

namespace korvell::user {
namespace {

using testing::LogSink;
using namespace std::chrono_literals;

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

struct ParamSeen {
    std::uint32_t name;
    std::uint32_t type;
    std::uint32_t size;
};

std::vector<ParamSeen> params_of(const std::vector<std::uint8_t>& message) {
    std::vector<ParamSeen> out;
    const auto view = MessageView::parse(message);
    for (const auto& p : view->params())
        out.push_back({p.name, p.type, static_cast<std::uint32_t>(p.payload.size())});
    return out;
}

// qovl_init attaches the shared resource strings and reports when there are none: give it a
// table, so that the sink sees only what each test sends.
class WithResources : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(run_dir());
        Dictionary empty;
        const auto table = resource_table_build(empty);
        std::ofstream(resource_map_path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
        translate_detach();
        ASSERT_TRUE(translate_attach_resources());
    }
};
class LogConnection : public WithResources {};
class ErrorCalls : public WithResources {};

TEST_F(LogConnection, AnEventArrivesWholeWithTheProcessFacility) {
    LogSink sink;
    qovl_init(4600027);
    EXPECT_EQ(qovl_event(4610001, {arg::integer(4606011, 5)}), 44 + 16);
    const auto message = sink.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->size(), 60u);
    EXPECT_EQ(word_at(*message, 28), 4600027u);
    EXPECT_EQ(word_at(*message, 36), 4610001u);

    qovl_event_from(4610002, {}, 4600005);
    EXPECT_EQ(word_at(*sink.next(), 28), 4600005u);

    const EventStamp stamp{1000000000, 42};
    qovl_event_at(4610003, {}, &stamp, 4600051);
    const auto stamped = sink.next();
    EXPECT_EQ(word_at(*stamped, 4), 1000000000u);
    EXPECT_EQ(word_at(*stamped, 8), 42u);
}

TEST_F(LogConnection, TheFirstFacilityStaysUntilItIsSetOutright) {
    LogSink sink;
    qovl_init(4600013);
    qovl_init(4600025);
    qovl_event(4610001);
    EXPECT_EQ(word_at(*sink.next(), 28), 4600013u);
    qovl_set_facility(4600063);
    qovl_event(4610001);
    EXPECT_EQ(word_at(*sink.next(), 28), 4600063u);
}

TEST_F(LogConnection, WithoutALogServiceAnEventIsDroppedAndTheNextTriesAgain) {
    LogSink sink;
    const int port = sink.port();
    sink.stop();
    EXPECT_EQ(qovl_init(4600027), -1);
    EXPECT_EQ(qovl_event(4610001), 0);

    // The service comes back on the same port: the next event connects.
    platform::UniqueFd listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), htons(port)}, 4);
    ASSERT_TRUE(listener);
    EXPECT_EQ(qovl_event(4610001), 44);
}

TEST_F(LogConnection, ABrokenConnectionIsOpenedOnceMoreAndTheEventResent) {
    LogSink sink;
    qovl_init(4600027);
    qovl_event(4610001);
    ASSERT_TRUE(sink.next());
    sink.drop_peer();
    // The first send after the peer went may still succeed into the socket buffer; keep sending
    // until the break is noticed and a second connection arrives.
    std::optional<std::vector<std::uint8_t>> message;
    for (int i = 0; i < 50 && !message; ++i) {
        qovl_event(4610009);
        message = sink.next(100ms);
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(word_at(*message, 36), 4610009u);
}

TEST_F(ErrorCalls, TheStandardFiveComeFirstInTheirOrderAndExtrasAfter) {
    LogSink sink;
    qovl_init(4600027);
    EXPECT_EQ(qovl_error(4640001, 4600044, 4605014, nullptr, -1, 4604002), 120);
    const auto plain = sink.next();
    ASSERT_EQ(plain->size(), 120u);
    const auto seen = params_of(*plain);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
        {4606013, 4608011}, {4606100, 4608009}, {4606101, 4608002}, {4606102, 4608010}, {4606060, 4608012}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].name, expected[i].first);
        EXPECT_EQ(seen[i].type, expected[i].second);
    }
    EXPECT_EQ(seen[2].size, 0u);

    qovl_error(4640001, 4600044, 4605014, "open", 2, 4604002,
               {arg::integer(4606131, 1), arg::text(4606132, "x")});
    const auto extra = params_of(*sink.next());
    ASSERT_EQ(extra.size(), 7u);
    EXPECT_EQ(extra[5].name, 4606131u);
    EXPECT_EQ(extra[6].name, 4606132u);
}

TEST_F(ErrorCalls, EachMemberLaysItsOwnFixedOrder) {
    LogSink sink;
    qovl_init(4600063);
    auto names = [&] {
        std::vector<std::uint32_t> out;
        for (const auto& p : params_of(*sink.next()))
            out.push_back(p.name);
        return out;
    };
    qovl_error_ids(4640002, 4608101, 4608201, 4600063, "a", "b", 4605010);
    EXPECT_EQ(names(), (std::vector<std::uint32_t>{4606114, 4606083, 4606013, 4606116, 4606117, 4606100}));
    qovl_error_text(4640003, "key", 4605012, 1, 2);
    EXPECT_EQ(names(), (std::vector<std::uint32_t>{4606026, 4606100, 4606011, 4606048}));
    qovl_error_cfg(4640004, "t1", "t2", 4605010, "t4", "t5");
    EXPECT_EQ(names(), (std::vector<std::uint32_t>{4606003, 4606230, 4606160, 4606100, 4606231}));
    qovl_error_source(4640005, "peer", 0x0100007F, 500, "host");
    EXPECT_EQ(names(), (std::vector<std::uint32_t>{4606057, 4606003, 4606019, 4606041, 4606179}));
}

// A port lookup that reports, as a configuration lookup may while the log port is opened.
std::atomic<int> g_nested_result{99};
int reporting_source(const char* key, int fallback) {
    g_nested_result = qovl_event(4630517, {arg::text(4606087, key)});
    return testing::sink_port_source(key, fallback);
}

TEST_F(LogConnection, AReportMadeWhileOpeningTheLogPortIsDropped) {
    LogSink sink;
    msgIPC_set_port_source(reporting_source);
    EXPECT_EQ(qovl_event(4610001), 44);
    EXPECT_EQ(g_nested_result, 0);
    EXPECT_EQ(word_at(*sink.next(), 36), 4610001u);
    EXPECT_TRUE(sink.quiet(50ms));
    EXPECT_FALSE(qovl_in_report());
}

// Holds the logging mutex from another thread, as a report stuck on a full socket would.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_holding = false;
bool g_release = false;
int holding_source(const char* key, int fallback) {
    std::unique_lock lock(g_hold_mutex);
    g_holding = true;
    g_hold_cv.notify_all();
    g_hold_cv.wait(lock, [] { return g_release; });
    return testing::sink_port_source(key, fallback);
}

TEST_F(LogConnection, TheFatalPathDoesNotWaitForABusyLoggingMutex) {
    LogSink sink;
    qovl_init(4600027);
    qovl_event(4610000);
    ASSERT_TRUE(sink.next());
    qovl_close();  // the busy thread will have to open the port, under the mutex
    sink.drop_peer();
    msgIPC_set_port_source(holding_source);
    std::thread busy([] { qovl_event(4610001); });
    {
        std::unique_lock lock(g_hold_mutex);
        g_hold_cv.wait(lock, [] { return g_holding; });
    }
    EXPECT_EQ(qovl_event_fatal(4670001, {}), 44);
    {
        std::lock_guard lock(g_hold_mutex);
        g_release = true;
    }
    g_hold_cv.notify_all();
    busy.join();
    const auto first = sink.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(word_at(*first, 36), 4670001u);
}

TEST(Ports, TheLogPortIsReadFromTheConfigurationAtEveryOpen) {
    LogSink sink;
    test::write_file(path_config_cf(), "logkeeperd.logPort=" + std::to_string(sink.port()) + "\n");
    config_cache_flush();
    msgIPC_set_port_source(nullptr);
    EXPECT_EQ(msgIPC_port_number(ipc::kLogPort), sink.port());
    EXPECT_EQ(qovl_event(4610001), 44);
    EXPECT_TRUE(sink.next());
    test::write_file(path_config_cf(), "");
    config_cache_flush();
}

TEST(Ports, TheLastFlagPresentChoosesThePort) {
    msgIPC_set_port_source(nullptr);
    EXPECT_EQ(msgIPC_port_number(ipc::kLogPort), 6869);
    EXPECT_EQ(msgIPC_port_number(ipc::kNotifyPort), 6868);
    EXPECT_EQ(msgIPC_port_number(ipc::kTranslatePort), 6867);
    EXPECT_EQ(msgIPC_port_number(ipc::kRolloverPort), 6866);
    EXPECT_EQ(msgIPC_port_number(ipc::kNotifyPort | ipc::kRolloverPort), 6866);
    EXPECT_EQ(msgIPC_port_number(ipc::kNotifyPort | ipc::kTranslatePort), 6867);
    EXPECT_EQ(msgIPC_port_number(ipc::kListen), 6869);
}

TEST(Ports, ARolloverRequestIsEightBytesOnItsOwnConnection) {
    LogSink sink;
    EXPECT_EQ(qovl_send_rollover(kRolloverIfNotToday), 0);
    const auto request = sink.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (std::vector<std::uint8_t>{8, 0, 0, 0, 100, 0, 0, 0}));
    sink.stop();
    EXPECT_EQ(qovl_request_rollover(), -1);
}

TEST(Ports, AListenerAcceptsOnlyTheLoopbackAddress) {
    LogSink sink;  // gives a free port number through the port source
    sink.stop();
    auto listener = msgIPC_open(ipc::kLogPort | ipc::kListen);
    ASSERT_TRUE(listener);

    auto local = msgIPC_open(ipc::kLogPort);
    ASSERT_TRUE(local);
    auto accepted = msgIPC_accept(*listener);
    ASSERT_TRUE(accepted);
    const std::uint8_t hello[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(msgIPC_send(*local, hello, sizeof hello), 5);
    std::uint8_t got[5] = {};
    EXPECT_EQ(msgIPC_recv(*accepted, got, sizeof got), 5u);
    EXPECT_EQ(got[4], 5);

    // Another loopback address is not this host's log client.
    platform::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(platform::kLoopbackAddress);
    to.sin_port = htons(static_cast<std::uint16_t>(sink.port()));
    ASSERT_EQ(::connect(other.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_FALSE(msgIPC_accept(*listener));

    // At the end of the stream a receive gives 0.
    local.reset();
    EXPECT_EQ(msgIPC_recv(*accepted, got, sizeof got), 0u);
}

TEST(Ports, ASenderToAPeerThatDoesNotReadGivesUpAfterItsStalls) {
    LogSink sink;
    sink.stop();
    auto listener = msgIPC_open(ipc::kLogPort | ipc::kListen);
    auto sender = msgIPC_open(ipc::kLogPort);
    auto reader = msgIPC_accept(*listener);
    ASSERT_TRUE(sender && reader);
    ASSERT_TRUE(platform::set_nonblocking(sender->socket, true));
    msgIPC_set_send_retry(2, 1000);
    const std::vector<std::uint8_t> lot(64 << 20);
    EXPECT_EQ(msgIPC_send(*sender, lot.data(), lot.size()), -1);
    EXPECT_GE(sender->stall_count, 2u);
    msgIPC_set_send_retry(4, 250000);
}

}  // namespace
}  // namespace korvell::user
