#include "lib/libuser/diskfull.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "lib/libuser/clock.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/report.h"
#include "messages/catalogue.h"
#include "platform/host.h"
#include "platform/named_event.h"
#include "platform/process.h"

namespace korvell::user {
namespace {

constexpr std::string_view kLogPrefix = "logfile.";
constexpr std::string_view kTextLogPrefix = "logfile.txt.";
constexpr std::string_view kCommandKey = "log.disk_space_exhausted_command";
constexpr std::string_view kStopCommand = "stopgw";
constexpr std::size_t kCommandLength = 255;
constexpr auto kActionPause = std::chrono::seconds(5);

bool begins_without_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

void pause(std::chrono::milliseconds span) {
    auto& actions = disk_full_actions();
    if (actions.pause)
        actions.pause(span);
    else
        platform::sleep_for_milliseconds(static_cast<std::uint64_t>(span.count()));
}

// Stops the second daemon list through the service, when it runs.
void stop_daemon_list() {
    auto state = platform::NamedEvent::open(kStateEventName);
    if (!state || !state->is_set())
        return;
    if (auto toggle = platform::NamedEvent::open(kToggleEventName)) {
        toggle->set();
        toggle.reset();
        pause(kActionPause);
        qovl_event(msg::event::DiskFullDaemonsStopped);
    }
}

}  // namespace

DiskFullActions& disk_full_actions() {
    static auto* actions = new DiskFullActions;
    return *actions;
}

int delete_oldest_file(const std::string& directory, std::string_view prefix) {
    const auto entries = platform::list_directory(directory);
    if (!entries)
        return 0;
    const std::time_t now = clock_time();
    std::optional<std::string> oldest;
    std::time_t oldest_time = 0;
    for (const auto& entry : *entries) {
        if (!begins_without_case(entry.name, prefix))
            continue;
        const std::string path = directory + "/" + entry.name;
        const auto modified = platform::modification_time(path);
        if (!modified || *modified >= now)
            continue;
        if (!oldest || *modified < oldest_time) {
            oldest = path;
            oldest_time = *modified;
        }
    }
    if (!oldest)
        return 0;
    qovl_error(msg::event::OldLogDeleted, kUserLibraryFacility, msg::reason::NoMemory, oldest->c_str(),
               kNoSystemError, msg::code::OldLogDeleted);
    platform::remove_file(*oldest);
    return 1;
}

std::string disk_space_exhausted_command() {
    // An empty setting names no program: the default action stays.
    std::string command = config_get_root_string(kCommandKey, kStopCommand);
    if (command.empty())
        command = kStopCommand;
    return command.substr(0, kCommandLength);
}

int disk_space_exhausted() {
    if (config_get_flag("log.auto_delete_old_logfiles", true)) {
        const std::string& old_logs = path_oldlogs();
        if (delete_oldest_file(old_logs, kLogPrefix) || delete_oldest_file(old_logs, kTextLogPrefix))
            return 0;
    }
    const std::string command = disk_space_exhausted_command();
    const bool stop_list = command == kStopCommand;
    qovl_error(msg::event::DiskFullStopping, kUserLibraryFacility, msg::reason::NoMemory, nullptr,
               kNoSystemError, msg::code::DiskFull,
               {arg::resource(msg::param::Action,
                              stop_list ? msg::res::ActionStopDaemons : msg::res::ActionCommand)});
    pause(kActionPause);
    if (stop_list) {
        stop_daemon_list();
    } else if (auto process = platform::Process::start({bin_dir() + "/" + command})) {
        // The command is one program of the binary directory, run without a shell.
        process->wait(std::nullopt);
    }
    return 1;
}

}  // namespace korvell::user
