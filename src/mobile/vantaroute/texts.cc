#include "mobile/vantaroute/texts.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "lib/libuser/errors.h"
#include "lib/libvpn/report.h"
#include "messages/catalogue.h"

namespace korvell::vantaroute {

namespace {

namespace event = msg::event;
namespace param = msg::param;
namespace arg = user::arg;

constexpr std::pair<Text, std::string_view> kTexts[] = {
    {Text::Starting, "100 Info: The Korvell Client VPN Routing Daemon is starting."},
    {Text::ProcessCreateFailed, "411 Error: Failed to create process '%1'."},
    {Text::ProcessWaitFailed, "412 Error: Failed wait on process '%1'."},
    {Text::ProcessNoExitCode, "413 Error: Failed return from process '%1'."},
    {Text::AdapterParamsUpdated, "101 Info: Network adapter parameters have been updated in the registry."},
    {Text::RoutingEnabled, "102 Info: IP routing has been automatically enabled."},
    {Text::DependOnGroupRemoved, "103 Info: DependOnGroup removed from driver registry key."},
    {Text::SourceRoutingDisabled, "105 Info: Source routing has been automatically disabled."},
    {Text::RasArpDisabled, "106 Info: RasArp DisableOtherSrcPackets has been automatically disabled."},
    {Text::InvalidCommand, "415 Error: Invalid command received from Korvell Client VPN. Command = %1!d!"},
    {Text::MissingRoute, "416 Error: Missing route command."},
    {Text::MissingDns, "417 Error: Missing dns command."},
    {Text::InvalidRouteAction,
     "418 Error: Invalid route command issued by Korvell Client VPN. Action = %1!d!"},
    {Text::NoCommunication, "419 Error: Unable to establish communication services."},
    {Text::NoThread, "420 Error: Unable to spawn thread."},
    {Text::NoInstallPath, "421 Error: Unable to find the Korvell Client VPN path. Error = %1!d!"},
    {Text::LogLockMissing, "426 Error: Unable to aquire the logfile lock."},
    {Text::ExecutingCommand, "201 Notify: Executing command: %1."},
};

// Texts of ids 1 to 99 that begin with "1" or "2" are informational.
bool informational(std::string_view text) {
    return !text.empty() && (text[0] == '1' || text[0] == '2');
}

void send(std::string_view text) {
    const std::string copy(text);
    vpn::report(informational(text) ? event::InfoText : event::CriticalText, {arg::text(param::Slot1, copy)});
}

}  // namespace

std::string text_of(Text id, std::string_view insert) {
    for (const auto& [key, text] : kTexts) {
        if (key != id)
            continue;
        std::string out(text);
        for (std::string_view marker : {"%1!d!", "%1"}) {
            if (const auto at = out.find(marker); at != std::string::npos) {
                out.replace(at, marker.size(), insert);
                break;
            }
        }
        return out;
    }
    return {};
}

void log_text(Text id) {
    send(text_of(id));
}

void log_insert(Text id, std::string_view insert) {
    send(text_of(id, insert));
}

void log_number(Text id, long number) {
    send(text_of(id, std::to_string(number)));
}

void log_error(Text id, int error_number, std::string_view insert) {
    std::string text = text_of(id, insert);
    text += " (" + std::to_string(error_number) + ") " + user::error_text(error_number) + ".";
    send(text);
}

void log_message(const char* format, ...) {
    std::array<char, 512> buffer{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    vpn::report(event::CriticalText, {arg::text(param::Slot1, buffer.data())});
}

}  // namespace korvell::vantaroute
