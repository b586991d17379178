// Where the system keeps its files. With VURIROZOD set, that one directory holds everything
// (the run directory as its "run" sub-directory), so that instances can run side by side;
// installed, the files are split by who writes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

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

// What change detection and the checks of the install directory need to know of a file.
struct FileStatus {
    bool is_directory = false;
    std::timespec modified{};  // to the nanosecond
    std::uint64_t serial = 0;  // the whole inode number
};
// Nothing, with errno set, when the file cannot be examined. Links are followed.
std::optional<FileStatus> file_status(const std::string& path);

// Creates one directory; false with errno set (EEXIST when something of that name exists).
bool make_directory(const std::string& path, std::uint32_t mode);

// Creates `path` afresh for writing: a file or link of that name left from an earlier attempt is
// removed first (the link itself, never what it points to), and the new file is made exclusively,
// so that a link planted meanwhile makes the open fail. Nothing, with errno set, on failure.
std::FILE* create_fresh_file(const std::string& path);

// Puts a newly written file in the place of `target`, atomically, with the rights and owner
// that `target` had (a rewrite by root of a file that the group may write leaves it so).
bool replace_file(const std::string& fresh, const std::string& target);
// Puts a newly written file at `target` atomically, only where nothing is there yet; false with
// errno set (EEXIST when something took the place first).
bool place_new_file(const std::string& fresh, const std::string& target);

// The port of a service in the system's services database (any protocol).
std::optional<std::uint16_t> service_port(std::string_view name);
// A service of the services database for a protocol (any when empty): its port in host order and
// the name of the protocol it was found for.
struct ServiceEntry {
    std::uint16_t port = 0;
    std::string protocol;
};
std::optional<ServiceEntry> lookup_service(std::string_view name, std::string_view protocol);

}  // namespace korvell::platform
