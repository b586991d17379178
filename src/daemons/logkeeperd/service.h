// The log service as one object: its settings, queues and write lock, the files, and the
// threads that join them. The program hands in what comes from the host (configuration,
// rendering, the host address, the clock); a test hands in its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "daemons/logkeeperd/batch_queue.h"
#include "daemons/logkeeperd/log_files.h"
#include "daemons/logkeeperd/notify.h"
#include "daemons/logkeeperd/ports.h"
#include "daemons/logkeeperd/rollover.h"
#include "daemons/logkeeperd/settings.h"
#include "daemons/logkeeperd/text_log.h"
#include "daemons/logkeeperd/writer.h"

namespace korvell::logkeeper {

// Exit codes of a start that fails.
enum class StartFailure : int {
    None = 0,
    Ports = 1,         // the notify or the log port cannot be opened
    Dictionaries = 2,  // the text log is on and no dictionary can be loaded
    Reporting = 3,
    WriteThread = 4,
};

struct ServiceHooks {
    ConfigReader config;
    std::filesystem::path log_file;  // <log directory>/logfile
    // Selects the language and loads the dictionaries for the text log; false when it cannot.
    std::function<bool(const SettingValues&)> load_dictionaries;
    Renderer render;
    // The system-log destination of logkeeperd.logsystem.
    std::function<void(const Batch&)> system_log;
    std::function<std::uint32_t()> host_address;
    // Start-up and fatal notices, which must be readable when the log files are not.
    std::function<void(std::string_view text, bool error)> event_log;
    // Makes room on a full log disk: 0 when an old log was deleted (the write is tried again).
    std::function<int()> disk_full;
    // The send patience towards notify clients.
    std::function<void(std::uint32_t stalls, std::uint32_t timeout_us)> set_send_retry;
    Clock clock = system_clock();
    LocalTime local = system_local_time();
    std::uint32_t process_id = 0;
};

class LogService {
  public:
    explicit LogService(ServiceHooks hooks);
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Start-up in the order of the service: listeners, settings, dictionaries, the notify
    // listener, the day check, the log port, the writer, the rollover port, the text log.
    StartFailure start();
    // Ends the listeners and connections, then writes everything queued and stops the threads.
    void stop();

    // An event of the service itself, queued for writing like any received one.
    void report(std::uint32_t msgid, std::span<const user::qovl_param> params);

    const Settings& settings() const { return settings_; }
    const PortNumbers& ports() const { return ports_; }
    LogFiles& files() { return *files_; }
    Rollover& rollover() { return *rollover_; }

  private:
    SettingValues read_settings_now();
    static bool launch(std::thread& slot, std::function<void()> work);
    Report reporter();

    ServiceHooks hooks_;
    Settings settings_;
    PortNumbers ports_;
    BatchQueue write_queue_, notify_queue_, text_queue_;
    std::recursive_mutex write_lock_;
    std::atomic<bool> rollover_requested_{false};
    // Batches queue for the text log from the start on; false only when its thread cannot run.
    std::atomic<bool> text_running_{true};
    platform::StopSignal stop_intake_;   // the log port and its connections
    platform::StopSignal stop_outlets_;  // the notify and rollover ports, after the last write
    NotifyHub hub_;

    std::unique_ptr<LogFiles> files_;
    std::unique_ptr<TextLog> text_;
    std::unique_ptr<Rollover> rollover_;
    std::unique_ptr<LogWriter> writer_;
    std::unique_ptr<NotifySender> sender_;
    std::unique_ptr<LogPortServer> log_port_;
    std::unique_ptr<NotifyServer> notify_port_;
    std::unique_ptr<RolloverServer> rollover_port_;

    // Threads in the order they stop: the listeners first, the writers of queued data last.
    std::thread log_port_thread_, notify_thread_, rollover_thread_;
    std::thread writer_thread_, sender_thread_, text_thread_;
    std::mutex stop_mutex_;  // the stop request and the exit of the stop watcher may meet
    bool started_ = false;
};

// A record of the service's facility from a caller's parameter list (texts by pointer).
Batch record_from_params(std::uint32_t msgid, std::span<const user::qovl_param> params, TimePoint now,
                         std::uint32_t process_id);

}  // namespace korvell::logkeeper
