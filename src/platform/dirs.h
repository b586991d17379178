// Where the system keeps its files. With VURIROZOD set, that one directory holds everything
// (the run directory as its "run" sub-directory), so that instances can run side by side;
// installed, the files are split by who writes them.
#pragma once

#include <optional>
#include <string>

namespace korvell::platform {

enum class Dir {
    Programs,  // programs, dictionaries, help: the package's
    Machine,   // start lists, machine.cf, the machine's registry: root's
    Config,    // config.cf and what the console writes: root and group korvell
    Logs,      // logs: root's, the group reads
    Run,       // sockets and events: root's, the group uses what it needs
};

// The value of VURIROZOD, read on every call; nullopt when it is unset or empty.
std::optional<std::string> install_root();

// The directory of this kind: the install root (its "run" sub-directory for Dir::Run) or the
// installed location. Never ends in a separator.
std::string directory(Dir which);

// The installed location of a kind, whatever VURIROZOD says.
std::string installed_directory(Dir which);

// The user's own settings: $XDG_CONFIG_HOME/korvell-vpn, else $HOME/.config/korvell-vpn.
std::string user_config_directory();

}  // namespace korvell::platform
