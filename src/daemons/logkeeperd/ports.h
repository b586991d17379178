// The service's three loopback listeners and the connections they serve: the log port, whose
// readers fold repeats and queue messages for writing; the notify port, whose clients follow
// the log live; and the rollover port, whose requests (and the day's end) roll the logs over.
// Every wait is bounded, so that a stop is seen within one tick.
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

namespace korvell::logkeeper {

inline constexpr auto kPollTick = std::chrono::milliseconds(250);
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
    void run(const std::atomic<bool>& stopping);
    void serve(user::msgIPC_port& connection, const std::atomic<bool>& stopping);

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

    void run(const std::atomic<bool>& stopping);

  private:
    struct Client;
    void serve(const std::shared_ptr<Client>& client, NotifyHub::Id id, const std::atomic<bool>& stopping);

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
    void request() { wanted_ = true; }
    void run(const std::atomic<bool>& stopping);

  private:
    void serve(user::msgIPC_port& client, const std::atomic<bool>& stopping);

    user::PortHandle listener_;
    Rollover& rollover_;
    Clock clock_;
    LocalTime local_;
    Report report_;
    Workers clients_;
    std::atomic<bool> wanted_{false};        // roll over now
    std::atomic<bool> wanted_check_{false};  // roll over when the log is not from today
    std::atomic<std::size_t> client_count_{0};
};

}  // namespace korvell::logkeeper
