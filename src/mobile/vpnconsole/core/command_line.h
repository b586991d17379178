// The console's command line: /n connects and /d disconnects, each with an optional
// ":name,name" list of gateway addresses or group names; /i and /p are accepted and ignored.
// A second start hands its line to the running console, which answers with a code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvell::console {

// Answers of the running console to a forwarded command line.
enum class CommandAnswer : int {
    Done = 0,
    LogonStarted = 1,  // nobody was logged on: the line waits for the logon
    UsageError = 2,
    Busy = 4,
    NotReady = 5,  // the main window has not finished its start; the sender retries
    InProgress = 6,
};

inline constexpr std::size_t kCommandNameSize = 64;  // names are compared over 64 characters

struct CommandLine {
    bool connect = false;
    bool disconnect = false;
    std::vector<std::string> names;  // empty: every gateway

    bool has_action() const { return connect || disconnect; }
};

// Tokens split at blanks and slashes; nullopt for a usage error (a letter outside d..p or not
// one of d, i, n, p; both /n and /d).
std::optional<CommandLine> parse_command_line(std::string_view text);

// The arguments of a program start joined into the one text that is parsed and forwarded.
std::string join_arguments(const std::vector<std::string>& arguments);

// True when `name` selects the gateway of this address or group: equal without regard to case,
// over at most 64 characters.
bool command_name_matches(std::string_view name, std::string_view address, std::string_view group);

// The command line that a logon and the certificate dialog carry out: a forwarded one that
// arrived while nobody was logged on, used once, else the program's own line, used at every
// logon.
class LogonCommand {
  public:
    explicit LogonCommand(std::string own = {}) : own_(std::move(own)) {}
    // A later forwarded line replaces an earlier one.
    void set_pending(std::string text) { pending_ = std::move(text); }
    // The line that applies now, without using it up.
    const std::string& current() const { return pending_ ? *pending_ : own_; }
    // The line that applies now; a pending one is cleared.
    std::string take();

  private:
    std::string own_;
    std::optional<std::string> pending_;
};

}  // namespace korvell::console
