#include "lib/libuser/statsd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/stats.h"
#include "messages/catalogue.h"
#include "platform/shared_area.h"
#include "platform/socket.h"
#include "test_install.h"

namespace korvell::user {
namespace {

void set_config(const std::string& contents) {
    test::write_file(path_config_cf(), contents);
    config_cache_flush();
}

TEST(StatsdReply, IsMatchedToItsRequestAndSplitIntoAnswerAndRest) {
    struct Case {
        std::string datagram;
        bool matches, yes;
        std::string rest;
    } cases[] = {
        {"7 Y ok", true, true, "ok"},
        {"7 Yes", true, true, ""},
        {"7\tN\r\nbusy now\n", true, false, "\nbusy now\n"},
        {"  7  Y  two", true, true, " two"},  // the rest starts behind one separator
        {"6 Y ok", false, false, ""},
        {"7", false, false, ""},
        {"7 maybe", false, false, ""},
        {"x7 Y", false, false, ""},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        const auto reply = parse_statsd_reply(c.datagram, 7);
        ASSERT_EQ(reply.has_value(), c.matches) << c.datagram;
        if (reply) {
            EXPECT_EQ(reply->yes, c.yes) << c.datagram;
            EXPECT_EQ(reply->rest, c.rest) << c.datagram;
        }
    }
}

// A stand-in statistics daemon: it answers each request, maps each registered block as an
// outside process would, and gives the first block its range of connection ids.
class StandInDaemon {
  public:
    static constexpr std::uint32_t kFirstId = 5000;

    // `first_id` 0: the daemon never gives the first block its range.
    explicit StandInDaemon(bool answer_yes = true, std::uint32_t first_id = kFirstId)
        : answer_yes_(answer_yes), first_id_(first_id) {
        socket_ = platform::udp_bind({htonl(platform::kLoopbackAddress), 0});
        EXPECT_TRUE(socket_);
        port_ = ntohs(platform::local_endpoint(socket_.get())->port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInDaemon() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The block that the daemon mapped for a registration.
    std::span<std::uint8_t> block(std::size_t index) {
        std::lock_guard lock(mutex_);
        return areas_.at(index).writable_bytes();
    }

  private:
    void serve() {
        while (!stop_) {
            if (platform::wait_readable(socket_.get(), std::chrono::milliseconds(20)) !=
                platform::Readiness::Ready)
                continue;
            std::array<std::uint8_t, 600> buffer{};
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const auto count = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &from_size);
            if (count <= 0)
                continue;
            const std::string request(reinterpret_cast<const char*>(buffer.data()),
                                      static_cast<std::size_t>(count));
            const auto blank = request.find(' ');
            const std::string sequence = request.substr(0, blank);
            const std::string text = request.substr(blank + 1);
            bool yes = answer_yes_;
            if (yes && text.starts_with("M ")) {
                const std::string name = text.substr(2, text.find(' ', 2) - 2);
                auto fd = platform::open_named_area(name);
                auto area = fd ? platform::MappedArea::map_readwrite(fd.get()) : std::nullopt;
                yes = area.has_value();
                if (area) {
                    std::lock_guard lock(mutex_);
                    if (areas_.empty() && first_id_ != 0)
                        wire::store(area->writable_bytes(), offsetof(statsd_header, first_id),
                                    wire::le32(first_id_));
                    areas_.push_back(std::move(*area));
                }
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(text);
            }
            const std::string reply = sequence + (yes ? " Y registered" : " N");
            ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_size);
        }
    }

    bool answer_yes_;
    std::uint32_t first_id_;
    platform::UniqueFd socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<platform::MappedArea> areas_;
    std::thread thread_;
};

class StatisticsDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        statsd_reset();
        stats_reset();
        stats_module().send = [](std::uint32_t, ParamList, std::uint32_t) { return 1; };
    }
    void TearDown() override {
        stats_end_all(false);
        set_config("");
        statsd_reset();
    }
    static void use_daemon(std::uint16_t port, const std::string& more = "") {
        set_config("statsd=1\nport.tervane-statsd=" + std::to_string(port) + "\n" + more);
    }
    static std::string text_at(std::span<const std::uint8_t> slot, std::size_t field) {
        const auto offset = wire::load<wire::le32>(slot, field)->get();
        if (offset == 0)
            return "<none>";
        return reinterpret_cast<const char*>(slot.data() + offset);
    }
};

TEST_F(StatisticsDaemon, IsOffByDefaultAndThenRecordsStayOnTheHeapWithoutARequest) {
    StandInDaemon daemon;
    set_config("port.tervane-statsd=" + std::to_string(daemon.port()) + "\n");
    auto record = stats_alloc();
    EXPECT_EQ(record->slot, nullptr);
    EXPECT_EQ(record->connection_id, 0u);
    record->service = "ftp";
    stats_begin(*record);
    statsd_publish_names(*record);
    stats_end(*record, true);
    EXPECT_EQ(statsd_release(*record), 0);
    EXPECT_TRUE(daemon.requests().empty());
    EXPECT_EQ(statsd_next_id(), 0u);
}

TEST_F(StatisticsDaemon, ReadsTheRecordsThatAProcessPublishes) {
    StandInDaemon daemon;
    use_daemon(daemon.port(), "stats.connection_blocks=10\nstats.connection_ids=100\n");
    auto record = stats_alloc();
    ASSERT_NE(record->slot, nullptr);
    EXPECT_EQ(record->connection_id, StandInDaemon::kFirstId);
    ASSERT_EQ(daemon.requests().size(), 1u);
    const std::string name = "stats-" + std::to_string(::getpid()) + "-0.tmp";
    EXPECT_EQ(daemon.requests()[0], "M " + name + " " + std::to_string(::getpid()));

    // The header as the daemon sees it.
    const auto block = daemon.block(0);
    ASSERT_EQ(block.size(), 17u * kStatsdPage);  // 10 slots rounded up to 16
    const auto header = *wire::load<statsd_header>(block, 0);
    EXPECT_EQ(std::string(header.magic, 4), "STAT");
    EXPECT_EQ(header.version.get(), 1u);
    EXPECT_EQ(header.process.get(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(header.id_count.get(), 100u);
    EXPECT_EQ(header.slots.get(), 16u);
    EXPECT_EQ(header.strings_offset.get(), kStatsdStrings);
    EXPECT_EQ(statsd_slot_state(block, 0), slot_state::Allocated);

    record->service = "http";
    record->text100 = "Closed";
    record->counter_a = 1234;
    record->source = {htonl(0x0A000001), htons(80)};
    stats_begin(*record);
    const auto slot = block.subspan(kStatsdPage, kStatsdPage);
    EXPECT_EQ(statsd_slot_state(block, 0), slot_state::Accounted);
    EXPECT_EQ(text_at(slot, 764), "http");
    EXPECT_EQ(text_at(slot, 784), "Closed");
    EXPECT_EQ(text_at(slot, 760), "<none>");
    EXPECT_EQ(wire::load<wire::le64>(slot, 120)->get(), 1234u);
    EXPECT_EQ(wire::load<wire::le32>(slot, 184)->get(), StandInDaemon::kFirstId);
    EXPECT_EQ(slot[18] * 256 + slot[19], 80);  // the port in network order
    EXPECT_EQ(wire::load<wire::be32>(slot, 20)->get(), 0x0A000001u);

    // Unchanged texts stay where they were; a changed one and those behind it move.
    const auto service_at = wire::load<wire::le32>(slot, 764)->get();
    const auto closed_at = wire::load<wire::le32>(slot, 784)->get();
    statsd_publish_names(*record);
    EXPECT_EQ(wire::load<wire::le32>(slot, 764)->get(), service_at);
    EXPECT_EQ(wire::load<wire::le32>(slot, 784)->get(), closed_at);
    record->service = "https";
    statsd_publish_names(*record);
    EXPECT_EQ(text_at(slot, 764), "https");
    EXPECT_EQ(text_at(slot, 784), "Closed");
    EXPECT_NE(wire::load<wire::le32>(slot, 784)->get(), closed_at);

    // Ended: the slot waits for the daemon, which marks it taken; then it comes free.
    auto* own = statsd_block_of(record->slot);
    ASSERT_NE(own, nullptr);
    test::advance_time(5);
    stats_end(*record, true);
    const auto ended = wire::load<wire::le32>(slot, kSlotEndSeconds)->get();
    EXPECT_NE(ended, 0u);
    stats_free(std::move(record));
    EXPECT_EQ(statsd_slot_state(block, 0), slot_state::Ended);
    EXPECT_EQ(wire::load<wire::le32>(slot, kSlotEndSeconds)->get(), ended);
    EXPECT_EQ(statsd_reclaim(*own), 0);
    slot[kSlotTaken] = 1;
    EXPECT_EQ(statsd_reclaim(*own), 1);
    EXPECT_EQ(statsd_slot_state(block, 0), slot_state::Free);

    // A further record takes a slot of the same block without asking again.
    auto second = stats_alloc();
    ASSERT_NE(second->slot, nullptr);
    EXPECT_EQ(second->connection_id, StandInDaemon::kFirstId + 1);
    EXPECT_EQ(daemon.requests().size(), 1u);

    // At the end of the process the header no longer names it.
    statsd_reset();
    EXPECT_EQ(wire::load<statsd_header>(block, 0)->process.get(), 0u);
    second->slot = nullptr;  // its block is gone with the reset
}

TEST_F(StatisticsDaemon, ABlockWhoseRangeTheDaemonHasNotSetHandsOutNoConnectionId) {
    StandInDaemon daemon(true, 0);
    use_daemon(daemon.port());
    auto record = stats_alloc();
    ASSERT_NE(record->slot, nullptr);
    EXPECT_EQ(record->connection_id, 0u);
    EXPECT_EQ(statsd_next_id(), 0u);
    stats_end(*record, true);
}

// A daemon's stop ends the process by the quick end: the blocks must still drop its id there,
// and their names, so that restarts leave no blocks behind; the daemon keeps what it mapped.
TEST_F(StatisticsDaemon, TheProcessEndClearsTheProcessIdOfItsBlocksAndRemovesThem) {
    StandInDaemon daemon;
    use_daemon(daemon.port());
    auto* first = statsd_attach();
    auto* second = statsd_attach();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<std::string> names{first->name, second->name};
    for (const auto& name : names)
        EXPECT_TRUE(platform::open_named_area(name)) << name;
    const auto bytes = daemon.block(1);
    ASSERT_EQ(wire::load<statsd_header>(bytes, 0)->process.get(), static_cast<std::uint32_t>(::getpid()));
    // Forked without a new image, so that the child ends with this process's blocks and handler.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(end_process(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(wire::load<statsd_header>(bytes, 0)->process.get(), 0u);
    EXPECT_EQ(std::string(wire::load<statsd_header>(bytes, 0)->magic, 4), "STAT");
    for (const auto& name : names)
        EXPECT_FALSE(platform::open_named_area(name)) << name;
}

TEST_F(StatisticsDaemon, ABlockHoldsNoMoreSlotsThanItsHeaderHasStatesFor) {
    StandInDaemon daemon;
    use_daemon(daemon.port(), "stats.connection_blocks=5000\n");
    auto* block = statsd_attach();
    ASSERT_NE(block, nullptr);
    const auto bytes = daemon.block(0);
    EXPECT_EQ(wire::load<statsd_header>(bytes, 0)->slots.get(), 3904u);
    EXPECT_EQ(bytes.size(), 3905u * kStatsdPage);
    // The last slot's state is the header's last word, not the first slot's record.
    std::uint32_t taken = 0;
    while (statsd_alloc_slot(false) != nullptr && ++taken < 3904) {
    }
    EXPECT_EQ(taken, 3904u);
    EXPECT_EQ(statsd_slot_state(bytes, 3903), slot_state::Allocated);
    EXPECT_EQ(wire::load<wire::le32>(bytes, kStatsdPage - 4)->get(), 0x55555555u);
    EXPECT_EQ(wire::load<wire::le32>(bytes, kStatsdPage)->get(), 0u);
}

TEST_F(StatisticsDaemon, ARefusedRegistrationLeavesRecordsOnTheHeapAndAsksNoMore) {
    StandInDaemon daemon(false);
    use_daemon(daemon.port());
    const int no_slot = test::reports().count(msg::event::StatsdNoSlot);
    auto first = stats_alloc();
    EXPECT_EQ(first->slot, nullptr);
    auto second = stats_alloc();
    EXPECT_EQ(second->slot, nullptr);
    EXPECT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(test::reports().count(msg::event::StatsdNoSlot), no_slot + 1);
}

// Each further block holds one more first block's worth of slots and ids; a process shares at
// most sixteen.
TEST_F(StatisticsDaemon, BlocksGrowWithTheirNumberUpToSixteen) {
    StandInDaemon daemon;
    use_daemon(daemon.port());
    ASSERT_NE(statsd_attach(), nullptr);
    ASSERT_NE(statsd_attach(), nullptr);
    const struct { std::uint32_t slots, ids; } sizes[] = {{208, 8192}, {400, 16384}};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const auto header = *wire::load<statsd_header>(daemon.block(i), 0);
        EXPECT_EQ(header.slots.get(), sizes[i].slots) << i;
        EXPECT_EQ(header.id_count.get(), sizes[i].ids) << i;
        EXPECT_EQ(daemon.block(i).size(), (sizes[i].slots + 1) * kStatsdPage) << i;
    }

    // Small blocks for the rest, so that sixteen stay light.
    use_daemon(daemon.port(), "stats.connection_blocks=1\n");
    for (int n = 3; n <= 16; ++n)
        ASSERT_NE(statsd_attach(), nullptr) << n;
    const int too_many = test::reports().count(msg::event::StatsdTooManyBlocks);
    EXPECT_EQ(statsd_attach(), nullptr);
    EXPECT_EQ(test::reports().count(msg::event::StatsdTooManyBlocks), too_many + 1);
    EXPECT_EQ(daemon.requests().size(), 16u);
}

TEST_F(StatisticsDaemon, RequestsAreBoundedAndAnUnansweredOneGivesNo) {
    StandInDaemon daemon;
    use_daemon(daemon.port());
    const int too_long = test::reports().count(msg::event::StatsdRequestTooLong);
    EXPECT_EQ(statsd_send(std::string(493, 'a'), 1), 0);
    EXPECT_EQ(test::reports().count(msg::event::StatsdRequestTooLong), too_long + 1);
    std::array<char, 64> reply{};
    EXPECT_EQ(statsd_request(reply, std::string(492, 'a'), 1), 1);
    EXPECT_STREQ(reply.data(), "registered");
    EXPECT_EQ(daemon.requests().size(), 1u);

    // Nothing listens on the port: five tries end at once with "no".
    statsd_reset();
    auto closed = platform::udp_bind({htonl(platform::kLoopbackAddress), 0});
    const auto port = ntohs(platform::local_endpoint(closed.get())->port);
    closed.reset();
    use_daemon(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(statsd_send("Q", 5), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace korvell::user
