// A folder of one fuzz process for the files a target writes, with the reports of the code under
// test silenced; removed at exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/libvpn/report.h"

namespace korvell::fuzz {

struct Scratch {
    std::filesystem::path path;
    explicit Scratch(std::string_view name,
                     std::filesystem::path base = std::filesystem::temp_directory_path())
        : path(std::move(base) / (std::string(name) + "-" + std::to_string(::getpid()))) {
        vpn::set_report_sink([](std::uint32_t, auto) {});
        std::filesystem::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Where a target that syncs its files keeps them: memory, if the machine has it as a folder.
inline std::filesystem::path memory_folder() {
    std::error_code ignored;
    return std::filesystem::is_directory("/dev/shm", ignored) ? std::filesystem::path("/dev/shm")
                                                              : std::filesystem::temp_directory_path();
}

}  // namespace korvell::fuzz
