// A private install directory and a clock that the tests move by hand.
#pragma once

#include <ctime>
#include <filesystem>

namespace korvell::user::services_test {

const std::filesystem::path& install_directory();
void set_now(std::time_t now);
void advance(std::time_t seconds);
std::time_t now();

}  // namespace korvell::user::services_test
