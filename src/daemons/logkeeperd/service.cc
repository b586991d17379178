#include "daemons/logkeeperd/service.h"

#include <system_error>

#include "daemons/logkeeperd/message.h"
#include "lib/libuser/report.h"
#include "messages/catalogue.h"

namespace korvell::logkeeper {
namespace {

using user::ParamType;

constexpr const char* kProgramName = "logkeeper";
constexpr const char* kDictionaryObject = ".xml files";

bool is_text(std::uint32_t type) {
    return type == static_cast<std::uint32_t>(ParamType::String) ||
           type == static_cast<std::uint32_t>(ParamType::String2) ||
           type == static_cast<std::uint32_t>(ParamType::String3);
}

}  // namespace

Batch record_from_params(std::uint32_t msgid, std::span<const user::qovl_param> params, TimePoint now,
                         std::uint32_t process_id) {
    std::vector<RecordParam> record;
    for (const auto& param : params) {
        if (param.name == 0)
            break;
        if (is_text(param.type)) {
            const auto* text = reinterpret_cast<const char*>(param.value);
            record.push_back(text_param(param.name, text != nullptr ? text : ""));
        } else {
            record.push_back(number_param(param.name, static_cast<ParamType>(param.type),
                                          static_cast<std::uint32_t>(param.value)));
        }
    }
    return build_record(msgid, record, now, process_id);
}

LogService::LogService(ServiceHooks hooks) : hooks_(std::move(hooks)) {
    ports_ = read_port_numbers(hooks_.config);
    const auto paths = LogPaths::beside(hooks_.log_file);
    files_ = std::make_unique<LogFiles>(paths, reporter());
    files_->set_disk_full_action(hooks_.disk_full);
    text_ = std::make_unique<TextLog>(paths.text, hooks_.render, reporter());
    rollover_ = std::make_unique<Rollover>(
        settings_, *files_, *text_, RolloverShared{write_lock_, rollover_requested_},
        Rollover::Sources{hooks_.clock, hooks_.local, hooks_.host_address, hooks_.process_id}, reporter());
}

LogService::~LogService() {
    stop();
}

Report LogService::reporter() {
    return [this](std::uint32_t msgid, std::span<const user::qovl_param> params) { report(msgid, params); };
}

void LogService::report(std::uint32_t msgid, std::span<const user::qovl_param> params) {
    write_queue_.push(record_from_params(msgid, params, hooks_.clock(), hooks_.process_id));
}

bool LogService::launch(std::thread& slot, std::function<void()> work) {
    try {
        slot = std::thread(std::move(work));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

SettingValues LogService::read_settings_now() {
    auto values = read_settings(hooks_.config);
    settings_.store(values);
    if (hooks_.set_send_retry)
        hooks_.set_send_retry(values.retry_count, values.retry_timer_us);
    return values;
}

StartFailure LogService::start() {
    const auto notice = [this](std::string_view text, bool error) {
        if (hooks_.event_log)
            hooks_.event_log(text, error);
    };
    auto notify_listener = open_listener(user::ipc::kNotifyPort, ports_.notify);
    if (!notify_listener) {
        notice("Could not initialize log notify service queue, system stopped", true);
        return StartFailure::Ports;
    }
    auto log_listener = open_listener(user::ipc::kLogPort, ports_.log);
    if (!log_listener) {
        notice("Could not initialize log service queue, system stopped", true);
        return StartFailure::Ports;
    }
    // Without its port the rollover thread still rolls over by size and at the day's end.
    auto rollover_listener = open_listener(user::ipc::kRolloverPort, ports_.rollover);
    if (!rollover_listener)
        notice("Could not open the log rollover port; logs roll over only by size and by day", true);
    rollover_port_ = std::make_unique<RolloverServer>(std::move(rollover_listener), *rollover_, hooks_.clock,
                                                      hooks_.local, reporter());

    const auto values = read_settings_now();
    if ((values.log_system || values.log_text) && hooks_.load_dictionaries &&
        !hooks_.load_dictionaries(values)) {
        // Written straight into the log: no writer runs yet, and the service ends.
        const RecordParam params[] = {
            text_param(msg::param::Text, kDictionaryObject),
            number_param(msg::param::Reason, ParamType::Reason, msg::reason::BadValue),
            number_param(msg::param::Number1, ParamType::Integer, 0),
            number_param(msg::param::Number2, ParamType::Integer, 0),
        };
        auto record =
            build_record(msg::event::LogDictionaryFailed, params, hooks_.clock(), hooks_.process_id);
        files_->recover();
        files_->write_batch(record, hooks_.host_address());
        notice("Could not load dictionary, no translations available", true);
        return StartFailure::Dictionaries;
    }

    started_ = true;
    sender_ = std::make_unique<NotifySender>(settings_,
                                             NotifySender::Links{notify_queue_, hub_,
                                                                 [this](Batch batch) {
                                                                     if (text_running_)
                                                                         text_queue_.push(std::move(batch));
                                                                 },
                                                                 hooks_.system_log});
    notify_port_ = std::make_unique<NotifyServer>(
        std::move(notify_listener), hub_, [this] { read_settings_now(); },
        [this] { settings_.log_text = hooks_.config.flag("logkeeperd.logtext", SettingValues{}.log_text); },
        reporter());
    if (!launch(sender_thread_, [this] { sender_->run(); }) ||
        !launch(notify_thread_, [this] { notify_port_->run(stop_outlets_); })) {
        stop();
        notice("Could not start service, system stopped", true);
        return StartFailure::Reporting;
    }

    // The counters follow the file that is there; one that cannot be followed is set aside whole.
    switch (files_->recover()) {
        case RecoverStatus::Damaged:
            if (const auto moved = rollover_->set_aside_damaged()) {
                const auto name = moved->string();
                const user::qovl_param where[] = {user::arg::text(msg::param::File, name)};
                report(msg::event::LogFileDamaged, where);
            } else {
                // Left in place: new records follow it, and the reader will not find them.
                notice("The log file cannot be read and cannot be moved aside; check the log directory",
                       true);
            }
            break;
        case RecoverStatus::TornTail:
            report(msg::event::LogFileTornRecord, {});
            break;
        case RecoverStatus::Fresh:
        case RecoverStatus::Recovered:
            break;
    }
    rollover_->roll_if_not_today();

    log_port_ = std::make_unique<LogPortServer>(std::move(log_listener), settings_, hooks_.clock,
                                                write_queue_, reporter());
    if (!launch(log_port_thread_, [this] { log_port_->run(stop_intake_); })) {
        stop();
        notice("Could not start service, system stopped", true);
        return StartFailure::Reporting;
    }

    writer_ =
        std::make_unique<LogWriter>(settings_, *files_, RolloverShared{write_lock_, rollover_requested_},
                                    LogWriter::Links{write_queue_, notify_queue_, hooks_.host_address,
                                                     [this] {
                                                         rollover_port_->request();
                                                         return true;
                                                     },
                                                     [this] { rollover_->roll(); }});
    if (!launch(writer_thread_, [this] { writer_->run(); })) {
        report(msg::event::ThreadNotCreated, {});
        stop();
        notice("Could not start logging thread, system stopped", true);
        return StartFailure::WriteThread;
    }

    const user::qovl_param started[] = {
        user::arg::facility(msg::param::Facility, user::kLogkeeperFacility),
        user::arg::reason(msg::param::Reason, msg::reason::Started),
        user::arg::text(msg::param::Object, kProgramName),
        user::arg::error_number(msg::param::SystemError, 0),
        user::arg::second_code(msg::param::SecondCode, msg::code::ProgramStart),
    };
    report(msg::event::ProgramStarted, started);

    if (!launch(rollover_thread_, [this] { rollover_port_->run(stop_outlets_); }))
        report(msg::event::ThreadNotCreated, {});
    const bool text_runs = launch(text_thread_, [this] {
        while (auto batch = text_queue_.wait_pop()) {
            std::lock_guard lock(write_lock_);
            text_->write(*batch);
        }
    });
    if (!text_runs) {
        // The service runs on without a text log; the binary log has every record.
        report(msg::event::ThreadNotCreated, {});
        text_running_ = false;
    }
    notice("logkeeperd started and ready", false);
    return StartFailure::None;
}

void LogService::stop() {
    std::lock_guard lock(stop_mutex_);
    if (!started_)
        return;
    started_ = false;
    // Intake first, so that every connection's last messages and counted repeats are queued;
    // then each queue is written out before its consumer ends.
    stop_intake_.raise();
    if (log_port_thread_.joinable())
        log_port_thread_.join();
    write_queue_.close();
    if (writer_thread_.joinable())
        writer_thread_.join();
    notify_queue_.close();
    if (sender_thread_.joinable())
        sender_thread_.join();
    text_queue_.close();
    if (text_thread_.joinable())
        text_thread_.join();
    stop_outlets_.raise();
    if (notify_thread_.joinable())
        notify_thread_.join();
    if (rollover_thread_.joinable())
        rollover_thread_.join();
}

}  // namespace korvell::logkeeper
