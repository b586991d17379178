// A folder of one fuzz process for the files a target writes, removed at exit; `Scratch` also
// silences the reports of the code under test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/libvpn/report.h"

namespace korvell::fuzz {

struct ScratchFolder {
    std::filesystem::path path;
    explicit ScratchFolder(std::string_view name,
                           std::filesystem::path base = std::filesystem::temp_directory_path())
        : path(std::move(base) / (std::string(name) + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

struct Scratch : ScratchFolder {
    explicit Scratch(std::string_view name,
                     std::filesystem::path base = std::filesystem::temp_directory_path())
        : ScratchFolder(name, std::move(base)) {
        vpn::set_report_sink([](std::uint32_t, auto) {});
    }
};

// Where a target that syncs its files keeps them: memory, if the machine has it as a folder.
inline std::filesystem::path memory_folder() {
    std::error_code ignored;
    return std::filesystem::is_directory("/dev/shm", ignored) ? std::filesystem::path("/dev/shm")
                                                              : std::filesystem::temp_directory_path();
}

}  // namespace korvell::fuzz
