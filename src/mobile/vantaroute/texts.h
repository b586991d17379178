// The routing daemon's message texts and the routines that log them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvell::vantaroute {

enum class Text : int {
    Starting = 1,
    ProcessCreateFailed = 2,
    ProcessWaitFailed = 3,
    ProcessNoExitCode = 4,
    AdapterParamsUpdated = 5,
    RoutingEnabled = 6,
    DependOnGroupRemoved = 7,
    SourceRoutingDisabled = 10,
    RasArpDisabled = 11,
    InvalidCommand = 12,
    MissingRoute = 13,
    MissingDns = 14,
    InvalidRouteAction = 15,
    NoCommunication = 16,
    NoThread = 17,
    NoInstallPath = 18,
    LogLockMissing = 23,
    ExecutingCommand = 24,
};

// The text of an id with its one insert placed ("%1" or "%1!d!"); empty for an unknown id.
std::string text_of(Text id, std::string_view insert = {});

// Where the texts go: informational ones with the note event, the others with the error
// event. Informational texts that only the debug setting shows are the caller's to filter.
void log_text(Text id);
void log_insert(Text id, std::string_view insert);
void log_number(Text id, long number);
void log_error(Text id, int error_number, std::string_view insert = {});
// A text built in the code ("400 vantaroute error: ...").
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvell::vantaroute
