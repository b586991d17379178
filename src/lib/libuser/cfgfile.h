// The line reader with host sections that every key=value parser of the library shares. A line
// that begins with "{" names the hosts that the following lines apply to ({gw1, !gw2}).
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvell::user {

inline constexpr std::size_t kConfigLineSize = 1024;

struct cfg_file {
    int line_count = 0;
    std::FILE* stream = nullptr;
    std::string file_name;
    // -1 before the first read, 0 while nothing has applied to this host, 1 once a line has.
    int applied = -1;
};

// Opens a regular file for reading with a C mode ("rt", "r"); NULL (errno set) when it cannot
// be opened, is a link or is no regular file.
cfg_file* cfg_open(const std::string& file, const char* mode);
// The next line that applies to this host, with its line end, at most size - 1 characters;
// NULL at the end of the file.
char* cfg_gets(std::span<char> buffer, cfg_file* reader);
int cfg_line_number(const cfg_file* reader);
// Closes and frees the reader; reports when nothing in the file applied to this host.
int cfg_close(cfg_file* reader);

struct cfg_closer {
    void operator()(cfg_file* reader) const { cfg_close(reader); }
};
using cfg_file_ptr = std::unique_ptr<cfg_file, cfg_closer>;

// Does the header line (starting with "{") make its section apply to this host?
bool cfg_section_applies(std::string_view header);

// The test of one host name: "localhost", this system's name or a name of one of its
// addresses (the interface module's is_this_host). Tests put their own; NULL restores it.
using host_test_fn = bool (*)(const char* name);
void cfg_set_host_test(host_test_fn test);

}  // namespace korvell::user
