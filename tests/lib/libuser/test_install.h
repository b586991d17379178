// A private install directory and an injected clock for the library's tests: the named files
// are fixed at their first use, so every test binary points VURIROZOD at one directory first.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "lib/libuser/runtime_report.h"

namespace korvell::user::test {

// The install directory of this test binary (created on first use, before any path is built).
const std::string& install_root();
std::string in_install(const std::string& name);

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
void remove_file(const std::string& path);

// The library clock reads this time while the fixture is installed.
void set_time(std::time_t seconds);
void advance_time(std::time_t seconds);

// Reports made by the library land here instead of the log service.
struct report_log {
    std::vector<detail::runtime_report> reports;
    int count(msg::Id event) const;
};
report_log& reports();

}  // namespace korvell::user::test
