// The control server: the connections that a daemon serves are registered here, and an
// operator's tool on this machine lists them, ends one or all, or shuts the daemon down, through
// a text protocol on a loopback TCP port that the system chooses. Only root and the daemon's own
// account may use it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "lib/libuser/thread.h"
#include "platform/descriptor.h"

namespace korvell::user {

struct stats_record;
struct conn;

inline constexpr std::uint32_t kCsvrEndRequested = 0x01;

// One registered connection; its owner keeps it (embedded in its own state) and the registry
// never frees it. The kill callback runs under the registry's lock: it must not register or
// unregister.
struct csvr_conn {
    csvr_conn* next = nullptr;
    std::uint32_t flags = 0;
    std::uint32_t id = 0;  // the server's port in the upper 16 bits, a counter below
    stats_record* stats = nullptr;
    thread_id thread = 0;
    std::function<void(csvr_conn&)> kill;
};

// The registry of the process; a test makes a fresh one with csvr_reset().
struct csvr_state {
    std::mutex mutex;  // the list, the counter and the kill flags
    csvr_conn* head = nullptr;
    platform::UniqueFd listener;
    std::uint16_t port = 0;
    std::uint16_t counter = 0;
    bool started = false;
    // Whether a connected peer may be served (this machine only).
    int (*peer_check)(int socket) = nullptr;
    // The account owning a connected peer's socket; nothing when it cannot be found.
    std::optional<uid_t> (*peer_owner)(int socket) = nullptr;
    // Ends the process after a fatal failure or SHUTDOWN.
    void (*end_process)(int code) = nullptr;
};
csvr_state& csvr_module();
void csvr_reset();

std::uint32_t csvr_register(csvr_conn& record);
void csvr_unregister(csvr_conn& record);
void csvr_kill(std::uint32_t id);
void csvr_kill_all();
// The control server's port (0 before the first registration).
std::uint16_t csvr_port();

// Serves one operator connection that the command thread accepted, to its end.
void csvr_serve(platform::UniqueFd socket);
// Carries out one command line and writes its answer; false when the answer could not be sent.
bool csvr_command(conn& stream, const char* line, std::size_t length);

}  // namespace korvell::user
