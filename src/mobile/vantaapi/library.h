// The one object of the library that holds its modules, the gate that every export passes,
// the library state and the record of the last failure, and the count of running operations
// behind the cancel calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mobile/vantaapi/auth_engine.h"
#include "mobile/vantaapi/daemon_link.h"
#include "mobile/vantaapi/database.h"
#include "mobile/vantaapi/driver_link.h"
#include "mobile/vantaapi/idle_timer.h"
#include "mobile/vantaapi/routing_link.h"
#include "platform/named_event.h"

namespace korvell::vantaapi {

// The gate orders entries: a writer waits until no reader is inside; a reader waits while a
// writer holds the mutex. Exports leave it before their work runs, so that a shutdown never
// waits for a connect that waits for the caller's answer.
class Gate {
  public:
    void enter_reader() {
        std::lock_guard guard(mutex_);
        ++readers_;
    }
    void leave_reader() { --readers_; }
    std::unique_lock<std::mutex> enter_writer();

  private:
    std::mutex mutex_;
    std::atomic<int> readers_{0};
};

class Library {
  public:
    Library();
    ~Library();

    unsigned initialize(VantaUser* user);
    unsigned shutdown();

    // The failure record.
    void fail(unsigned module, unsigned code) {
        last_module = module;
        last_result = code;
    }

    // The install directory with its separator.
    std::string directory() const;

    std::atomic<int> state{kStateNotInitialized};
    std::atomic<unsigned> last_result{0};
    std::atomic<unsigned> last_module{0};
    bool second_instance = false;
    bool driver_opened = false;
    VantaUser* user = nullptr;
    VantaDataFile* data_file = nullptr;

    Gate gate;
    DriverLink driver;
    RoutingLink routing;
    Database database;
    DaemonLink daemons;
    AuthEngine auth;
    IdleTimer idle;

    // Running operations and the cancel that waits for them.
    std::mutex running_lock;
    unsigned running = 0;
    bool blocking_cancel = false;

    // Saves the database through the registered data file: the write's result (245 when none).
    unsigned save();
    // Loads it: 0, 3 and 245 count as success for the callers that say so.
    unsigned load();
    // Saves after a change; a failed save marks the database for the next chance.
    unsigned save_after_change();

    // Starts the daemons through the service unless they run: 0, 63 when the service's events
    // are missing, 64 when the daemons did not become ready within ten tries.
    unsigned start_daemons();
    std::chrono::milliseconds start_pause{1000};  // between two tries

  private:
    std::optional<platform::NamedMutex> instance_;
};

Library& library();

// An operation that counts as running for the whole call.
class RunningOperation {
  public:
    RunningOperation();
    ~RunningOperation();
    RunningOperation(const RunningOperation&) = delete;
    RunningOperation& operator=(const RunningOperation&) = delete;
};

// Disables a tunnel without passing the gate (for the library's own threads): the result of
// VantaDisableSecureTunnel.
unsigned disable_tunnel(VantaSecureTunnel& tunnel);

// The reader side of the gate with the state check: 0 to go on, else the result to return.
unsigned pass_reader_gate();
// The same after the pointer arguments are checked: 1 when one is missing.
unsigned pass_reader_gate(std::initializer_list<const void*> arguments);

}  // namespace korvell::vantaapi
