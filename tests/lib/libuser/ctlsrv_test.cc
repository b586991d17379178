#include "lib/libuser/ctlsrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "lib/libuser/conn.h"
#include "messages/catalogue.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"
#include "platform/wire.h"
#include "test_install.h"

namespace korvell::user {
namespace {

struct SocketPair {
    platform::UniqueFd a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

void put(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
}

// Reads lines until the stream ends; each as it came, its "\n" included.
std::vector<std::string> all_lines(conn& stream) {
    std::vector<std::string> lines;
    for (;;) {
        const char* line = nullptr;
        std::size_t length = 0;
        if (conn_read_line(&stream, &line, &length) != 0)
            break;
        if (line != nullptr)
            lines.emplace_back(line, length);
    }
    return lines;
}

TEST(BufferedStream, RefusesBadArgumentsWithEinval) {
    struct Case {
        int fd, initial, maximum;
    } cases[] = {{-1, 16, 16}, {0, 0, 16}, {0, 16, 0}, {0, 16, -2}};
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(conn_create(c.fd, c.initial, c.maximum, conn_flag::File), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(conn_read_line(nullptr, nullptr, nullptr), -1);
}

TEST(BufferedStream, FileLinesAreWholeAndTheLastOneGetsItsLineEnd) {
    SocketPair pair;  // read as a plain descriptor
    put(pair.b.get(), "first\nsecond line\nlast without end");
    pair.b.reset();
    auto stream = conn_create(pair.a.get(), 4, kConnNoMaximum, conn_flag::File);
    ASSERT_NE(stream, nullptr);
    std::uint64_t received = 0;
    stream->received = &received;
    EXPECT_EQ(all_lines(*stream),
              (std::vector<std::string>{"first\n", "second line\n", "last without end\n"}));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(stream->state, conn_state::Closed);
    EXPECT_EQ(received, 34u);
}

TEST(BufferedStream, AnOverLongLineIsDiscardedAndTheNextOneReadNormally) {
    SocketPair pair;
    put(pair.b.get(), std::string(2000, 'x') + "\nLIST\r\n");
    pair.b.reset();
    auto stream = conn_create(pair.a.get(), 1024, 1024, conn_flag::Timeout);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(all_lines(*stream), (std::vector<std::string>{"LIST\r\n"}));
}

TEST(BufferedStream, ALineCutAcrossReadsIsGivenOnceComplete) {
    SocketPair pair;
    auto stream = conn_create(pair.a.get(), 8, 64, 0);  // non-blocking
    ASSERT_NE(stream, nullptr);
    const char* line = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(conn_read_line(stream.get(), &line, &length), 0);  // nothing yet
    EXPECT_EQ(line, nullptr);
    put(pair.b.get(), "KIL");
    EXPECT_EQ(conn_read_line(stream.get(), &line, &length), 0);
    EXPECT_EQ(line, nullptr);
    put(pair.b.get(), "L 5\nCONCOUNT\n");
    std::vector<std::string> lines;
    for (int reads = 0; reads < 8 && lines.size() < 2; ++reads)
        if (conn_read_line(stream.get(), &line, &length) == 0 && line != nullptr)
            lines.emplace_back(line, length);
    EXPECT_EQ(lines, (std::vector<std::string>{"KILL 5\n", "CONCOUNT\n"}));
}

TEST(BufferedStream, TimeOutModeGivesEwouldblockWhenNothingComes) {
    SocketPair pair;
    auto stream = conn_create(pair.a.get(), 16, 16, conn_flag::Timeout);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->timeout, kConnDefaultTimeout);
    conn_set_timeout(*stream, 1);
    const char* line = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(conn_read_line(stream.get(), &line, &length), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST(BufferedStream, WritesBeyondTheBufferAreFlushedOrGrownAndArriveInOrder) {
    SocketPair pair;
    auto stream = conn_create(pair.a.get(), 8, kConnNoMaximum, conn_flag::Timeout);
    ASSERT_NE(stream, nullptr);
    std::uint64_t sent = 0;
    stream->sent = &sent;
    const std::string long_text(100, 'y');
    ASSERT_EQ(conn_write_line(*stream, "OK", -1), 0);
    ASSERT_EQ(conn_write(*stream, long_text.data(), long_text.size()), 0);
    ASSERT_EQ(conn_write_line(*stream, "tail", 2), 0);
    EXPECT_EQ(conn_has_pending(*stream), 1);
    ASSERT_EQ(conn_flush(*stream), 0);
    EXPECT_EQ(conn_has_pending(*stream), 0);
    EXPECT_EQ(sent, 108u);
    std::string got(108, '\0');
    ASSERT_EQ(::recv(pair.b.get(), got.data(), got.size(), MSG_WAITALL), 108);
    EXPECT_EQ(got, "OK\r\n" + long_text + "ta\r\n");
}

TEST(SocketErrors, AreClassifiedAndOnlyUnexpectedOnesReported) {
    struct Case {
        int error;
        int answer;
    } cases[] = {{EINTR, 2}, {EAGAIN, 1},    {10035, 1},        {EPIPE, 0},  {ECONNRESET, 0},
                 {10054, 0}, {ETIMEDOUT, 0}, {EHOSTUNREACH, 0}, {EBADF, -1}, {ENOTSOCK, -1}};
    const int before = test::reports().count(msg::event::SocketError);
    for (const auto& c : cases) {
        errno = c.error;
        EXPECT_EQ(report_socket_error("recv", "../../src/x.cc", 7), c.answer) << c.error;
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(test::reports().count(msg::event::SocketError), before + 2);
    // The file without its leading "../" parts under 4606032, the line under 4606048.
    const auto& last = test::reports().reports.back();
    EXPECT_EQ(last.text, "recv");
    ASSERT_EQ(last.args.size(), 2u);
    EXPECT_EQ(last.args[0].name.value, 4606032u);
    EXPECT_EQ(std::get<std::string>(last.args[0].value), "src/x.cc");
    EXPECT_EQ(last.args[1].name.value, 4606048u);
    EXPECT_EQ(std::get<std::int32_t>(last.args[1].value), 7);
    errno = EBADF;
    EXPECT_EQ(report_socket_error(nullptr, nullptr, 0), -1);
    EXPECT_EQ(test::reports().count(msg::event::SocketError), before + 2);
}

TEST(SocketRoutines, OpenAndWait) {
    platform::UniqueFd udp(socket_open(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(udp);
    EXPECT_EQ(socket_open(AF_UNIX, SOCK_STREAM, 0), -1);
    SocketPair pair;
    EXPECT_EQ(wait_for_it(pair.a.get(), 0), 0);
    put(pair.b.get(), "x");
    EXPECT_EQ(wait_for_it(pair.a.get(), 1), 1);
}

// An operator's connection to the control server of this test process.
class Operator {
  public:
    Operator() : socket_(platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(csvr_port())})) {
        EXPECT_TRUE(socket_);
        stream_ = conn_create(socket_.get(), 256, kConnNoMaximum, conn_flag::Timeout);
        conn_set_timeout(*stream_, 5);
    }
    // The answer to one command line, without its "\r\n"; "<closed>" when none came.
    std::string ask(const std::string& line) {
        (void)platform::send_all(socket_.get(), korvell::wire::as_bytes(line));  // refused: the answer tells
        const char* answer = nullptr;
        std::size_t length = 0;
        while (conn_read_line(stream_.get(), &answer, &length) == 0)
            if (answer != nullptr)
                return std::string(answer, length >= 2 ? length - 2 : 0);
        return "<closed>";
    }

  private:
    platform::UniqueFd socket_;
    std::unique_ptr<conn> stream_;
};

// The tests' own tool connects as the account that runs them, which the kernel names to the
// server as it would in a daemon.
class ControlServer : public ::testing::Test {
  protected:
    void SetUp() override {
        csvr_reset();
        csvr_module().peer_check = peer_is_local_stub;
        csvr_module().peer_owner = platform::loopback_peer_owner;
        refuse_peers = false;
    }
    void TearDown() override {
        csvr_module().peer_check = peer_is_local_stub;
        csvr_module().peer_owner = platform::loopback_peer_owner;
        csvr_reset();
    }
    static int peer_is_local_stub(int /*socket*/) { return refuse_peers ? 0 : 1; }
    static inline std::atomic<bool> refuse_peers{false};
};

TEST_F(ControlServer, AnswersEachCommandAsTheProtocolSays) {
    csvr_conn first, second;
    std::vector<std::uint32_t> killed;
    first.kill = second.kill = [&killed](csvr_conn& record) { killed.push_back(record.id); };
    const auto id1 = csvr_register(first);
    const auto id2 = csvr_register(second);
    const auto port = csvr_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(id1 >> 16, port);
    EXPECT_EQ(id2, id1 + 1);
    EXPECT_EQ(first.thread, thread_self());

    const int bad_before = test::reports().count(msg::event::CsvrBadCommand);
    struct Case {
        std::string line, answer;
    } cases[] = {
        {"LIST\r\n", std::to_string(id2) + " " + std::to_string(id1) + " "},
        {"list\n", std::to_string(id2) + " " + std::to_string(id1) + " "},
        {"CONCOUNT\n", "0"},
        {"RECONFIG\n", "OK"},
        {"KILL 0\n", "OK"},
        {"KILL abc\n", "OK"},
        {"KILL 999\n", "OK"},  // no such id: nothing happens
        {"FROB\n", "FAIL"},
        {"KILL " + std::to_string(id1) + "\n", "OK"},
    };
    Operator tool;
    for (const auto& c : cases)
        EXPECT_EQ(tool.ask(c.line), c.answer) << c.line;
    EXPECT_EQ(test::reports().count(msg::event::CsvrBadCommand), bad_before + 3);
    EXPECT_EQ(killed, (std::vector<std::uint32_t>{id1}));
    EXPECT_EQ(first.flags & kCsvrEndRequested, kCsvrEndRequested);

    // KILLALL is not taken for KILL, and ends only those not ended yet.
    EXPECT_EQ(tool.ask("KillAll\n"), "OK");
    EXPECT_EQ(killed, (std::vector<std::uint32_t>{id1, id2}));
    csvr_unregister(first);
    csvr_unregister(second);
    EXPECT_EQ(tool.ask("LIST\n"), "");
}

TEST_F(ControlServer, RegisteringTwiceOrUnregisteringAStrangerIsReported) {
    csvr_conn record, stranger;
    const int twice = test::reports().count(msg::event::CsvrAlreadyRegistered);
    const int unknown = test::reports().count(msg::event::CsvrNotRegistered);
    const auto id = csvr_register(record);
    EXPECT_EQ(csvr_register(record), id);
    csvr_unregister(stranger);
    EXPECT_EQ(test::reports().count(msg::event::CsvrAlreadyRegistered), twice + 1);
    EXPECT_EQ(test::reports().count(msg::event::CsvrNotRegistered), unknown + 1);
    csvr_unregister(record);
}

TEST_F(ControlServer, LongListsArriveWhole) {
    std::vector<csvr_conn> records(300);
    std::string expected;
    for (auto& record : records)
        expected = std::to_string(csvr_register(record)) + " " + expected;
    Operator tool;
    EXPECT_EQ(tool.ask("LIST\n"), expected);
    for (auto& record : records)
        csvr_unregister(record);
}

// LIST gathers the ids under the registry's lock and writes them after it: a tool that stops
// reading holds up its own answer, never the daemon's registrations.
TEST_F(ControlServer, AListThatCannotBeSentHoldsUpNoRegistration) {
    using namespace std::chrono_literals;
    std::vector<csvr_conn> records(2000);
    for (auto& record : records)
        csvr_register(record);
    SocketPair tool;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(tool.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto stream = conn_create(tool.a.get(), 1024, 1024, conn_flag::Timeout);
    ASSERT_TRUE(stream);
    conn_set_timeout(*stream, 30);
    auto listing = std::async(std::launch::async, [&] { return csvr_command(*stream, "LIST", 4); });
    ASSERT_EQ(platform::wait_readable(tool.b.get(), 5s), platform::Readiness::Ready);  // it is writing

    csvr_conn late;
    auto registering = std::async(std::launch::async, [&] { return csvr_register(late); });
    EXPECT_EQ(registering.wait_for(5s), std::future_status::ready);

    // The tool reads on, and the whole list arrives.
    std::string answer;
    while (!answer.ends_with("\r\n") &&
           platform::wait_readable(tool.b.get(), 5s) == platform::Readiness::Ready) {
        char buffer[4096];
        const auto n = ::read(tool.b.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(listing.get());
    EXPECT_EQ(std::count(answer.begin(), answer.end(), ' '), 2000);
    EXPECT_TRUE(answer.ends_with(" \r\n"));
    registering.get();
    csvr_unregister(late);
    for (auto& record : records)
        csvr_unregister(record);
}

TEST_F(ControlServer, IdsStayUniqueWhenTheCounterWraps) {
    const auto set_counter = [](std::uint16_t value) {
        std::lock_guard lock(csvr_module().mutex);
        csvr_module().counter = value;
    };
    csvr_conn kept, next;
    set_counter(0xffff);
    const auto kept_id = csvr_register(kept);
    EXPECT_EQ(kept_id, static_cast<std::uint32_t>(csvr_port()) << 16);
    set_counter(0xffff);  // the next id would be kept's again
    EXPECT_EQ(csvr_register(next), kept_id + 1);
    csvr_unregister(next);
    csvr_unregister(kept);
}

TEST_F(ControlServer, APeerFromAnotherHostIsRefusedBeforeAnyCommand) {
    csvr_conn record;
    bool killed = false;
    record.kill = [&killed](csvr_conn&) { killed = true; };
    csvr_register(record);
    refuse_peers = true;
    Operator tool;
    EXPECT_EQ(tool.ask("KILLALL\n"), "<closed>");
    EXPECT_FALSE(killed);
    csvr_unregister(record);
}

TEST_F(ControlServer, AnotherLocalAccountIsRefusedBeforeAnyCommand) {
    csvr_conn record;
    bool killed = false;
    record.kill = [&killed](csvr_conn&) { killed = true; };
    csvr_register(record);
    using Owner = std::optional<uid_t> (*)(int);
    const Owner owners[] = {
        [](int) -> std::optional<uid_t> { return uid_t{65534}; },
        [](int) -> std::optional<uid_t> { return std::nullopt; },  // the kernel could not tell
    };
    for (const Owner owner : owners) {
        const int refused = test::reports().count(msg::event::CsvrPeerRefused);
        csvr_module().peer_owner = owner;
        Operator tool;
        EXPECT_EQ(tool.ask("KILLALL\n"), "<closed>");
        EXPECT_EQ(test::reports().count(msg::event::CsvrPeerRefused), refused + 1);
    }
    EXPECT_FALSE(killed);
    csvr_unregister(record);
}

TEST_F(ControlServer, TheKernelsWordOnTheOwnerDecides) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another account";
    csvr_conn record;
    csvr_register(record);
    const std::uint16_t port = csvr_port();
    const pid_t child = ::fork();
    if (child == 0) {
        // As nobody: exits 0 when the server closed without an answer, 1 when it answered.
        if (::setuid(65534) != 0)
            ::_exit(2);
        auto socket = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(port)});
        if (!socket || platform::send_all(socket.get(), korvell::wire::as_bytes(std::string("LIST\n"))) < 0)
            ::_exit(3);
        std::uint8_t byte = 0;
        ::_exit(platform::receive_some(socket.get(), {&byte, 1}) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Operator tool;  // root's tool is still served
    EXPECT_EQ(tool.ask("LIST\n"), std::to_string(record.id) + " ");
    csvr_unregister(record);
}

TEST_F(ControlServer, ShutdownAnswersAndEndsTheProcessWithCodeZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child needs a control server of its own
    EXPECT_EXIT(
        {
            csvr_conn record;
            csvr_register(record);
            Operator tool;
            if (tool.ask("SHUTDOWN\n") != "OK")
                std::_Exit(4);
            for (;;)
                ::pause();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvell::user
