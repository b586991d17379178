// The IKE dispatcher over real UDP sockets on a loopback address: datagrams reach the slot of
// their peer, what does not fit is dropped, a slot whose worker cannot start is freed, and idle
// threads sleep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemons/ikehostd/dispatcher.h"
#include "daemons/ikehostd/dispatcher_host.h"
#include "daemons/ikehostd/report_sink.h"
#include "platform/socket.h"

namespace korvell::ikehostd {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLocal = 0x7F000002;  // 127.0.0.2, host order

// A daemon that has the one loopback address.
DispatcherHost loopback_host() {
    return testing::stand_in_dispatcher_host(
        [] { return std::optional(std::vector<std::uint32_t>{kLocal}); });
}

struct Fixture : ::testing::Test {
    std::mutex lock;
    std::vector<int> started;
    std::atomic<bool> worker_starts{true};
    std::atomic<bool> serving{false};   // a request of the daemon's is being served
    std::atomic<int> serving_asked{0};  // how often a datagram that opened a slot asked whether one is
    std::unique_ptr<Dispatcher> d;
    std::uint16_t port = 0;
    platform::UniqueFd peer = platform::udp_bind({htonl(kLocal), 0});

    void SetUp() override {
        DispatcherHost host = loopback_host();
        host.start_worker = [this](int slot) {
            std::lock_guard guard(lock);
            started.push_back(slot);
            return worker_starts.load();
        };
        host.serving_request = [this] {
            const bool now = serving.load();
            ++serving_asked;
            return now;
        };
        d = std::make_unique<Dispatcher>(4, std::move(host));
        ASSERT_EQ(d->open_sockets(false, port), 0);
        ASSERT_GE(port, kAutoPortFirst);
    }

    void send(std::size_t size, std::uint8_t fill = 1) {
        std::vector<std::uint8_t> data(size, fill);
        platform::send_to(peer.get(), data, {htonl(kLocal), htons(port)});
    }
    std::size_t workers() {
        std::lock_guard guard(lock);
        return started.size();
    }
    // Waits up to two seconds for `done`.
    static bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i)
            std::this_thread::sleep_for(10ms);
        return done();
    }
    bool wait_for_workers(std::size_t n) {
        return until([&] { return workers() >= n; });
    }
};

TEST_F(Fixture, DatagramsOfOnePeerQueueInItsSlotAndWhatDoesNotFitIsDropped) {
    send(1, kNatKeepAlive);  // a NAT keep-alive never reaches a worker
    send(kDatagramMax + 1);  // too long
    send(kDatagramMax, 2);
    ASSERT_TRUE(wait_for_workers(1));
    const int slot = started[0];
    send(10, 3);
    send(11, 4);  // both buffers are full: dropped
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(workers(), 1u) << "later datagrams of the peer go to the same slot";

    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    EXPECT_EQ(d->read(slot, 1, buffer), static_cast<int>(kDatagramMax));
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(d->read(slot, 1, buffer), 10) << "the older datagram is read first";
    EXPECT_EQ(d->select_read(slot, 0), 0);

    std::uint32_t local = 0, address = 0;
    std::uint16_t peer_port = 0;
    ASSERT_EQ(d->slot_addresses(slot, local, address, peer_port), 0);
    EXPECT_EQ(local, kLocal);
    EXPECT_EQ(address, kLocal);
    EXPECT_EQ(peer_port, ntohs(platform::local_endpoint(peer.get())->port));

    // An answer goes back to the peer through the slot's socket.
    const std::uint8_t answer[] = {9, 8, 7};
    EXPECT_EQ(d->send(slot, 1, answer), 3);
    ASSERT_EQ(platform::wait_readable(peer.get(), 2000ms), platform::Readiness::Ready);
    std::uint8_t got[16] = {};
    EXPECT_EQ(::recv(peer.get(), got, sizeof(got), 0), 3);
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(d->release(slot, false), 1);
}

TEST_F(Fixture, ASlotWhoseWorkerCannotStartIsFreedForTheNextDatagram) {
    worker_starts = false;
    send(20);
    ASSERT_TRUE(wait_for_workers(1));
    send(20);
    ASSERT_TRUE(wait_for_workers(2)) << "the peer's slot was freed, so its next datagram opens one again";
}

// What no worker can take is dropped where it arrives: a datagram from a new peer while every
// slot is busy, and one that opens a slot while a request is being served, whose slot is freed
// again at once. Neither waits anywhere, so the gateway's resend is read alone.
TEST_F(Fixture, WhatNoWorkerCanTakeIsDroppedAndTheResendIsReadAlone) {
    std::mutex reports_lock;
    std::vector<std::uint32_t> reports;
    const testing::ScopedReportSink sink([&](std::uint32_t id, auto) {
        std::lock_guard guard(reports_lock);
        reports.push_back(id);
    });
    auto reported = [&](msg::Id id) {
        std::lock_guard guard(reports_lock);
        return std::ranges::count(reports, id.value);
    };
    d->debug = 1;
    std::vector<int> busy;
    for (std::uint16_t other_port = 1; other_port <= 4; ++other_port)
        busy.push_back(d->open_slot(kLocal, other_port, 1));
    ASSERT_TRUE(std::ranges::all_of(busy, [](int s) { return s >= 0; }));
    send(20, 1);
    EXPECT_TRUE(until([&] { return reported(msg::event::IkeNoFreeSlot) != 0; }));
    EXPECT_EQ(reported(msg::event::IkeNoFreeSlot), 1);
    for (int s : busy)
        d->release(s, true);

    serving = true;
    send(21, 2);
    // The datagram opened a slot and asked; the answer freed it again in the same step.
    ASSERT_TRUE(until([&] { return serving_asked.load() == 1; }));
    serving = false;
    send(22, 3);
    ASSERT_TRUE(wait_for_workers(1));
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    EXPECT_EQ(d->read(started[0], 1, buffer), 22) << "the worker's slot began with the resend";
    EXPECT_EQ(d->select_read(started[0], 0), 0) << "nothing of the dropped datagrams waits";
    EXPECT_EQ(d->release(started[0], false), 1);
}

// The automatic port moves on past one that another program holds; a configured port does not
// move, and the set-up fails.
TEST_F(Fixture, AnAutomaticPortMovesOnPastATakenOneAndAConfiguredOneFails) {
    // Taken here unless something else holds it already; taken either way.
    const platform::UniqueFd holder = platform::udp_bind({htonl(kLocal), htons(kAutoPortFirst)});
    Dispatcher second(1, loopback_host());
    std::uint16_t automatic = 0;
    ASSERT_EQ(second.open_sockets(false, automatic), 0);
    EXPECT_GT(automatic, kAutoPortFirst);
    EXPECT_LE(automatic, kAutoPortLast);
    EXPECT_NE(automatic, port);
    Dispatcher third(1, loopback_host());
    std::uint16_t configured = port;
    EXPECT_EQ(third.open_sockets(false, configured), -1);
    EXPECT_EQ(configured, port);
}

TEST_F(Fixture, AnOpenedSlotTakesTheAnswersOfItsPeerAndOnlyOneExchangePerPeerRuns) {
    const std::uint16_t peer_port = ntohs(platform::local_endpoint(peer.get())->port);
    const int slot = d->open_slot(kLocal, peer_port, 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(d->open_slot(kLocal, peer_port, 1), -1) << "an exchange with that peer is running";
    const std::uint8_t hello[] = {1, 2, 3, 4};
    ASSERT_EQ(d->send(slot, 1, hello), 4);
    ASSERT_EQ(platform::wait_readable(peer.get(), 2000ms), platform::Readiness::Ready);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    std::uint8_t got[16] = {};
    ASSERT_EQ(::recvfrom(peer.get(), got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &length), 4);
    EXPECT_EQ(ntohs(from.sin_port), port);
    send(30);
    EXPECT_EQ(d->select_read(slot, 2), 1);
    EXPECT_EQ(workers(), 0u) << "the answer belongs to the opened slot";
    d->cancel_peer(kLocal);
    EXPECT_EQ(d->send(slot, 1, hello), -1);
    EXPECT_EQ(d->release(slot, true), 1);
    // A sender that kept a slot after it was freed (the timer's keep-alive across a socket
    // rebuild, say) queues nothing there, so a release of it again does not wait for a send.
    const int gone = d->open_slot(kLocal, peer_port, 1);
    ASSERT_GE(gone, 0);
    EXPECT_EQ(d->release(gone, true), 1);
    EXPECT_EQ(d->send(gone, 1, hello), -1);
    EXPECT_EQ(d->release(gone, true), 1);
}

// The send thread runs beside the hand-over: each datagram goes to the peer that holds the slot
// when it is queued, never to a mix of the old and the new owner.
TEST_F(Fixture, ASlotTakenOverByAnotherPeerSendsToTheNewPeer) {
    platform::UniqueFd other = platform::udp_bind({htonl(kLocal), 0});
    auto receive = [](int fd) {
        std::uint8_t got[16] = {};
        if (platform::wait_readable(fd, 2000ms) != platform::Readiness::Ready)
            return -1;
        return static_cast<int>(::recv(fd, got, sizeof(got), 0) == 1 ? got[0] : -1);
    };
    const std::uint16_t other_port = ntohs(platform::local_endpoint(other.get())->port);
    for (std::uint8_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const int opened = d->open_slot(kLocal, other_port, 1);
        ASSERT_GE(opened, 0);
        const std::uint8_t first[] = {round};
        ASSERT_EQ(d->send(opened, 1, first), 1);
        EXPECT_EQ(d->release(opened, true), 1) << "released once the send thread took the datagram";
        EXPECT_EQ(receive(other.get()), round);

        const std::size_t before = workers();
        send(20);
        ASSERT_TRUE(wait_for_workers(before + 1));
        int taken = 0;
        {
            std::lock_guard guard(lock);
            taken = started.back();
        }
        const std::uint8_t answer[] = {static_cast<std::uint8_t>(round + 10)};
        ASSERT_EQ(d->send(taken, 1, answer), 1);
        EXPECT_EQ(receive(peer.get()), round + 10);
        EXPECT_EQ(d->release(taken, true), 1);
    }
}

// Without its receive or its send thread no exchange could run: the set-up fails and closes the
// sockets, each failure with its own event, and the next set-up brings both back.
TEST(DispatcherThreads, ASetUpWhoseThreadCannotStartFailsAndTheNextOneWorks) {
    std::vector<std::uint32_t> reports;
    const testing::ScopedReportSink sink([&](std::uint32_t id, auto) { reports.push_back(id); });
    struct Case {
        int failing_start;  // 0 the receive thread, 1 the send thread
        msg::Id event;
    };
    for (const Case c :
         {Case{0, msg::event::IkeReceiveThreadFailed}, Case{1, msg::event::IkeSendThreadFailed}}) {
        SCOPED_TRACE(c.failing_start);
        int starts = 0;
        bool fail = true;
        DispatcherHost host = loopback_host();
        host.thread = [&](std::function<void()> f) {
            if (fail && starts++ == c.failing_start)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(f));
        };
        Dispatcher d(2, std::move(host));
        reports.clear();
        std::uint16_t port = 0;
        EXPECT_EQ(d.open_sockets(false, port), -1);
        EXPECT_EQ(std::ranges::count(reports, c.event.value), 1);
        EXPECT_EQ(d.open_slot(kLocal, 500, 1), -1) << "no socket stays open";
        fail = false;
        port = 0;
        EXPECT_EQ(d.open_sockets(true, port), 0);
        const int slot = d.open_slot(kLocal, 500, 1);
        EXPECT_GE(slot, 0);
        d.release(slot, true);
    }
}

// The scheduler's count of the times a thread of this process went to sleep.
long sleeps_of(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Whether a thread of this process is blocked in a wait (state S in its stat line, which
// follows the name in parentheses).
bool asleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

// An idle dispatcher's threads sleep until there is something to do: over a span longer than
// the receive thread's fallback time limit neither wakes but for a stray wake-up or two, a
// datagram to send goes and the answer ends a worker's wait, and a stop ends both threads.
TEST(DispatcherThreads, IdleThreadsSleepUntilADatagramOrTheStop) {
    constexpr auto kIdleSpan = 3500ms;  // the fallback limit is a second: three wake-ups at least
    constexpr long kStrayWakeUps = 2;
    std::mutex lock;
    std::vector<pid_t> threads;
    DispatcherHost host = loopback_host();
    host.thread = [&](std::function<void()> f) {
        return std::thread([&, f = std::move(f)] {
            {
                std::lock_guard guard(lock);
                threads.push_back(::gettid());
            }
            f();
        });
    };
    Dispatcher d(2, std::move(host));
    std::uint16_t port = 0;
    ASSERT_EQ(d.open_sockets(false, port), 0);
    auto both_asleep = [&] {
        std::lock_guard guard(lock);
        return threads.size() == 2 && std::ranges::all_of(threads, asleep);
    };
    for (int i = 0; i < 1000 && !both_asleep(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(both_asleep()) << "both threads reach their waits";
    std::vector<long> before;
    for (pid_t thread : threads)
        before.push_back(sleeps_of(thread));
    std::this_thread::sleep_for(kIdleSpan);
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_LE(sleeps_of(threads[i]) - before[i], kStrayWakeUps) << "thread " << i << " woke while idle";

    // The waits below end by events; their limits only keep a broken dispatcher from hanging.
    platform::UniqueFd peer = platform::udp_bind({htonl(kLocal), 0});
    const std::uint16_t peer_port = ntohs(platform::local_endpoint(peer.get())->port);
    const int slot = d.open_slot(kLocal, peer_port, 1);
    ASSERT_GE(slot, 0);
    const std::uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(d.send(slot, 1, hello), 3);
    ASSERT_EQ(platform::wait_readable(peer.get(), 5000ms), platform::Readiness::Ready);
    std::uint8_t got[8];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ASSERT_EQ(::recvfrom(peer.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &length), 3);
    std::thread answer([&] {
        std::this_thread::sleep_for(100ms);
        platform::send_to(peer.get(), hello, {htonl(kLocal), htons(port)});
    });
    EXPECT_EQ(d.select_read(slot, 5), 1) << "the answer ends the wait";
    answer.join();
    d.release(slot, true);

    const auto stopping = std::chrono::steady_clock::now();
    d.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the stop ends both threads";
}

// A host with the loopback address alone opens no socket, so each set-up is done again; the
// list is the same each time, and no change of addresses is reported for it.
TEST(DispatcherThreads, ASetUpAgainWithTheSameAddressesReportsNoChange) {
    std::vector<std::uint32_t> reports;
    const testing::ScopedReportSink sink([&](std::uint32_t id, auto) { reports.push_back(id); });
    Dispatcher d(2, testing::stand_in_dispatcher_host(
                        [] { return std::optional(std::vector<std::uint32_t>{0x7F000001}); }));
    std::uint16_t port = 0;
    for (const bool rescan : {false, false, true}) {
        EXPECT_EQ(d.open_sockets(rescan, port), 0);
        EXPECT_EQ(d.open_slot(kLocal, 500, 1), -1) << "no socket on the loopback address alone";
    }
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeAddressesChanged.value), 0);
}

}  // namespace
}  // namespace korvell::ikehostd
