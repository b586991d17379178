// The service's three loopback listeners and the connections they serve: the log port, whose
// readers fold repeats and queue messages for writing; the notify port, whose clients follow
// the log live; and the rollover port, whose requests (and the day's end) roll the logs over.
// Every wait also ends at the stop, so that no thread wakes in steps to look for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemons/logkeeperd/batch_queue.h"
#include "daemons/logkeeperd/clock.h"
#include "daemons/logkeeperd/notify.h"
#include "daemons/logkeeperd/reporting.h"
#include "daemons/logkeeperd/rollover.h"
#include "daemons/logkeeperd/settings.h"
#include "daemons/logkeeperd/workers.h"
#include "lib/libuser/report.h"
#include "platform/wait_set.h"

namespace korvell::logkeeper {

// How long a log-port connection is still read once the service stops.
inline constexpr auto kStopDrainTime = std::chrono::seconds(2);
// A rollover request must arrive whole within this time once it has begun.
inline constexpr auto kRequestTimeout = std::chrono::seconds(5);
// Without notify traffic for this long, the settings are read again.
inline constexpr auto kConfigRereadInterval = std::chrono::seconds(10);
// A notify client's subscription: 12 bytes and items of 16, as many as fit into what the log
// port takes as one message; a longer one is no subscription.
inline constexpr std::size_t kMaxNotifyRequest = 10000;
inline constexpr std::size_t kMinNotifyRequest = 8;
inline constexpr std::size_t kMaxRolloverClients = 63;

struct PortNumbers {
    int log = user::ipc::kDefaultLogPort;
    int notify = user::ipc::kDefaultNotifyPort;
    int rollover = user::ipc::kDefaultRolloverPort;
};
PortNumbers read_port_numbers(const ConfigReader& config);

// A listener on 127.0.0.1; null when the port cannot be set up.
user::PortHandle open_listener(std::uint32_t port_flag, int number);

class LogPortServer {
  public:
    LogPortServer(user::PortHandle listener, const Settings& settings, Clock clock, BatchQueue& output,
                  Report report)
        : listener_(std::move(listener)),
          settings_(settings),
          clock_(std::move(clock)),
          output_(output),
          report_(std::move(report)) {}

    // Accepts until the stop; each connection is read by a thread of its own. At the stop every
    // connection reads what has already arrived and writes its counted repeats.
    void run(const platform::StopSignal& stopping);
    void serve(user::msgIPC_port& connection, const platform::StopSignal& stopping);

  private:
    user::PortHandle listener_;
    const Settings& settings_;
    Clock clock_;
    BatchQueue& output_;
    Report report_;
    Workers connections_;
};

class NotifyServer {
  public:
    NotifyServer(user::PortHandle listener, NotifyHub& hub, std::function<void()> reread_settings,
                 std::function<void()> reread_log_text, Report report)
        : listener_(std::move(listener)),
          hub_(hub),
          reread_settings_(std::move(reread_settings)),
          reread_log_text_(std::move(reread_log_text)),
          report_(std::move(report)) {}

    void run(const platform::StopSignal& stopping);

  private:
    struct Client;
    void serve(const std::shared_ptr<Client>& client, NotifyHub::Id id, const platform::StopSignal& stopping);

    user::PortHandle listener_;
    NotifyHub& hub_;
    std::function<void()> reread_settings_;
    std::function<void()> reread_log_text_;
    Report report_;
    Workers clients_;
};

class RolloverServer {
  public:
    RolloverServer(user::PortHandle listener, Rollover& rollover, Clock clock, LocalTime local, Report report)
        : listener_(std::move(listener)),
          rollover_(rollover),
          clock_(std::move(clock)),
          local_(std::move(local)),
          report_(std::move(report)) {}

    // The write thread's size trigger: the rollover happens on this server's thread.
    void request() { want(wanted_); }
    void run(const platform::StopSignal& stopping);

  private:
    void serve(user::msgIPC_port& client, const platform::StopSignal& stopping);
    // Sets one of the two flags below and wakes the rollover thread to look at it.
    void want(std::atomic<bool>& flag) {
        flag = true;
        wanted_wake_.signal();
    }

    user::PortHandle listener_;
    Rollover& rollover_;
    Clock clock_;
    LocalTime local_;
    Report report_;
    Workers clients_;
    std::atomic<bool> wanted_{false};        // roll over now
    std::atomic<bool> wanted_check_{false};  // roll over when the log is not from today
    platform::Wakeup wanted_wake_;
    std::atomic<std::size_t> client_count_{0};
};

}  // namespace korvell::logkeeper
