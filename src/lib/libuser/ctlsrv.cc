#include "lib/libuser/ctlsrv.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/conn.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"

namespace korvell::user {

namespace {

constexpr int kBacklog = 2;
constexpr int kStreamSize = 1024;
constexpr int kCommandTimeout = 30;  // seconds an operator's tool may stay silent
constexpr auto kFatalPause = std::chrono::seconds(1);
constexpr std::uint32_t kPortShift = 16;
constexpr int kIdTries = 9000;
constexpr std::size_t kListBuffer = 1024;
constexpr std::size_t kListFlushAt = 992;
constexpr std::size_t kEscapedLine = 256;
constexpr uid_t kRootAccount = 0;

// A failure to start the control server ends the process after its report and a pause.
void start_failed(msg::Id event, msg::Id reason, int error) {
    detail::report_failure(event, reason, nullptr, error, msg::reason::Failure);
    std::this_thread::sleep_for(kFatalPause);
    csvr_module().end_process(0);
}

bool id_taken(const csvr_state& state, std::uint32_t id) {
    for (const csvr_conn* record = state.head; record != nullptr; record = record->next)
        if (record->id == id)
            return true;
    return false;
}

std::uint32_t new_id(csvr_state& state) {
    std::uint32_t id = 0;
    for (int tries = 0; tries < kIdTries; ++tries) {
        ++state.counter;
        id = state.counter + (static_cast<std::uint32_t>(state.port) << kPortShift);
        if (!id_taken(state, id))
            break;
    }
    return id;
}

void command_loop() {
    auto& state = csvr_module();
    for (;;) {
        auto socket = platform::accept_connection(state.listener.get());
        if (!socket) {
            report_socket_error("accept", __FILE__, __LINE__);
            continue;
        }
        csvr_serve(std::move(socket));
    }
}

// Starts the listener and the command thread; the caller holds the registry's lock.
void start_server(csvr_state& state) {
    platform::ListenStep failed = platform::ListenStep::Socket;
    state.listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, kBacklog, &failed);
    if (!state.listener) {
        const int error = errno;
        switch (failed) {
            case platform::ListenStep::Socket:
                return start_failed(msg::event::CsvrSocketFailed, msg::reason::SystemCallFailed, error);
            case platform::ListenStep::Bind:
                return start_failed(msg::event::CsvrBindFailed, msg::reason::SystemCallFailed, error);
            case platform::ListenStep::Listen:
                return start_failed(msg::event::CsvrListenFailed, msg::reason::ListenFailed, error);
        }
    }
    const auto local = platform::local_endpoint(state.listener.get());
    if (!local)
        return start_failed(msg::event::CsvrPortUnknown, msg::reason::NotFound, errno);
    state.port = ntohs(local->port);
    if (thread_create(command_loop, 0) == 0)
        return start_failed(msg::event::CsvrThreadFailed, msg::reason::NoMemory, errno);
    state.started = true;
}

bool starts_with_word(std::string_view line, std::string_view word) {
    if (line.size() < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != word[i])
            return false;
    return true;
}

void report_bad_command(std::string_view line) {
    std::array<char, kEscapedLine> escaped{};
    strnsafe(escaped, line);
    detail::report_failure(msg::event::CsvrBadCommand, msg::reason::BadValue, escaped.data(), 0,
                           msg::reason::Failure);
}

bool send_reply(conn& stream, std::string_view reply) {
    if (conn_write_line(stream, reply.data(), static_cast<long>(reply.size())) == 0 &&
        conn_flush(stream) == 0)
        return true;
    detail::report_failure(msg::event::CsvrReplyFailed, msg::reason::SystemCallFailed, nullptr, errno,
                           msg::reason::Failure);
    return false;
}

bool send_list(conn& stream) {
    auto& state = csvr_module();
    std::string text;
    text.reserve(kListBuffer);
    const auto write_out = [&](msg::Id event) {
        if (conn_write(stream, text.data(), text.size()) == 0 && conn_flush(stream) == 0) {
            text.clear();
            return true;
        }
        detail::report_failure(event, msg::reason::WriteFailed, nullptr, errno, msg::reason::Failure);
        return false;
    };
    // The ids are copied under the lock and written after it: a tool that stops reading must not
    // hold up the registrations of the daemon's connections.
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard lock(state.mutex);
        for (const csvr_conn* record = state.head; record != nullptr; record = record->next)
            ids.push_back(record->id);
    }
    for (const std::uint32_t id : ids) {
        text += std::to_string(id);
        text += ' ';
        if (text.size() > kListFlushAt && !write_out(msg::event::CsvrListFailed))
            return false;
    }
    text += "\r\n";
    return write_out(msg::event::CsvrListTailFailed);
}

// A peer of this machine may still be any of its accounts: only root and the daemon's own may end
// its connections or shut it down.
bool owner_allowed(int socket) {
    const auto owner = csvr_module().peer_owner(socket);
    if (owner && (*owner == kRootAccount || *owner == platform::effective_account()))
        return true;
    const std::string who = owner ? std::to_string(*owner) : std::string("unknown");
    detail::report_failure(msg::event::CsvrPeerRefused, msg::reason::BadValue, who.c_str(), 0,
                           msg::reason::Failure);
    return false;
}

// The id behind "KILL": decimal digits after blanks; 0 when there is none.
std::uint32_t kill_id(std::string_view rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    std::uint64_t id = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            break;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > UINT32_MAX)
            return 0;
    }
    return static_cast<std::uint32_t>(id);
}

}  // namespace

csvr_state& csvr_module() {
    static csvr_state* state = [] {
        auto* fresh = new csvr_state;
        fresh->peer_check = peer_is_local;
        fresh->peer_owner = platform::loopback_peer_owner;
        fresh->end_process = user::end_process;
        return fresh;
    }();
    return *state;
}

void csvr_reset() {
    auto& state = csvr_module();
    std::lock_guard lock(state.mutex);
    state.head = nullptr;
    state.counter = 0;
}

std::uint32_t csvr_register(csvr_conn& record) {
    auto& state = csvr_module();
    std::lock_guard lock(state.mutex);
    if (!state.started)
        start_server(state);
    for (const csvr_conn* existing = state.head; existing != nullptr; existing = existing->next) {
        if (existing == &record) {
            detail::report_failure(msg::event::CsvrAlreadyRegistered, msg::reason::Started, nullptr, 0,
                                   msg::reason::Failure);
            return record.id;
        }
    }
    record.id = new_id(state);
    record.flags = 0;
    if (record.thread == 0)
        record.thread = thread_self();
    record.next = state.head;
    state.head = &record;
    return record.id;
}

void csvr_unregister(csvr_conn& record) {
    auto& state = csvr_module();
    std::lock_guard lock(state.mutex);
    for (csvr_conn** link = &state.head; *link != nullptr; link = &(*link)->next) {
        if (*link == &record) {
            *link = record.next;
            record.next = nullptr;
            return;
        }
    }
    detail::report_failure(msg::event::CsvrNotRegistered, msg::reason::Started, nullptr, 0,
                           msg::reason::Failure);
}

void csvr_kill(std::uint32_t id) {
    auto& state = csvr_module();
    std::lock_guard lock(state.mutex);
    for (csvr_conn* record = state.head; record != nullptr; record = record->next) {
        if (record->id == id) {
            record->flags |= kCsvrEndRequested;
            if (record->kill)
                record->kill(*record);
            return;
        }
    }
}

void csvr_kill_all() {
    auto& state = csvr_module();
    for (;;) {
        std::lock_guard lock(state.mutex);
        csvr_conn* record = state.head;
        while (record != nullptr && (record->flags & kCsvrEndRequested) != 0)
            record = record->next;
        if (record == nullptr)
            return;
        record->flags |= kCsvrEndRequested;
        if (record->kill)
            record->kill(*record);
    }
}

std::uint16_t csvr_port() {
    auto& state = csvr_module();
    std::lock_guard lock(state.mutex);
    return state.port;
}

bool csvr_command(conn& stream, const char* line, std::size_t length) {
    const std::string_view text(line, length);
    if (starts_with_word(text, "LIST"))
        return send_list(stream);
    if (starts_with_word(text, "KILLALL")) {
        csvr_kill_all();
        return send_reply(stream, "OK");
    }
    if (starts_with_word(text, "KILL")) {
        const auto id = kill_id(text.substr(4));
        if (id == 0)
            report_bad_command(text);
        else
            csvr_kill(id);
        return send_reply(stream, "OK");
    }
    // No program of this system keeps a count of served connections.
    if (starts_with_word(text, "CONCOUNT"))
        return send_reply(stream, "0");
    if (starts_with_word(text, "RECONFIG"))
        return send_reply(stream, "OK");
    if (starts_with_word(text, "SHUTDOWN")) {
        send_reply(stream, "OK");
        std::this_thread::sleep_for(kFatalPause);
        csvr_module().end_process(0);
        return false;
    }
    report_bad_command(text);
    return send_reply(stream, "FAIL");
}

void csvr_serve(platform::UniqueFd socket) {
    if (csvr_module().peer_check(socket.get()) != 1 || !owner_allowed(socket.get()))
        return;
    auto stream = conn_create(socket.get(), kStreamSize, kStreamSize, conn_flag::Timeout);
    if (!stream)
        return;
    conn_set_timeout(*stream, kCommandTimeout);
    bool timed_out = false;
    for (;;) {
        const char* line = nullptr;
        std::size_t length = 0;
        if (conn_read_line(stream.get(), &line, &length) != 0) {
            timed_out = errno == EWOULDBLOCK;
            break;
        }
        if (line != nullptr && !csvr_command(*stream, line, length))
            break;
    }
    if (timed_out)
        detail::report_failure(msg::event::CsvrIdle, msg::reason::IdleTimeout, nullptr, EWOULDBLOCK,
                               msg::code::TimedOut);
    conn_free(std::move(stream));
    if (::close(socket.release()) != 0)
        detail::report_failure(msg::event::SocketCloseFailed, msg::reason::CloseFailed, nullptr, errno,
                               msg::reason::Failure);
}

}  // namespace korvell::user
