// The start lists startgw.cmd and rstartgw.cmd: one "@start /b <command line>" a line. A
// command line is split into its program and arguments first and only then are environment
// variables expanded in each, so that a value holding blanks cannot change what is run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::corvexsvc {

inline constexpr std::size_t kListRoom = 50;
inline constexpr std::size_t kLineLength = 259;
inline constexpr std::size_t kCommandLineLength = 260;

struct DaemonEntry {
    std::string process_name;       // base name of the program as written, e.g. "logkeeper.exe"
    std::string command_line;       // as written
    std::vector<std::string> argv;  // expanded; argv[0] the program
};

// What reading a list met, for the trace and the reports.
struct ListNotes {
    std::function<void(std::string_view line)> line_read;
    std::function<void(const DaemonEntry& entry)> accepted;
    std::function<void(std::string_view line)> too_long;
    std::function<void(std::size_t skipped)> list_full;
};

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The command line of a list line, or nothing when the line is no "@start /b" line.
std::optional<std::string_view> command_of_line(std::string_view line);
// Splits at blanks and tabs; a token that begins with a double quote runs to the next one (the
// quotes are dropped).
std::vector<std::string> split_command_line(std::string_view command_line);
// Replaces each %NAME% whose variable is set by its value; others stay as written.
std::string expand_variables(std::string_view text, const Environment& environment);
// The base name of the program as the command line writes it.
std::string process_name_of(std::string_view command_line);
// An entry for one list line; nothing for a line that does not count.
std::optional<DaemonEntry> parse_line(std::string_view line, const Environment& environment,
                                      const ListNotes& notes = {});
// Every entry of a list text, at most kListRoom of them.
std::vector<DaemonEntry> parse_list(std::string_view text, const Environment& environment,
                                    const ListNotes& notes = {});

// The process environment.
std::optional<std::string> process_environment(const std::string& name);

}  // namespace korvell::corvexsvc
