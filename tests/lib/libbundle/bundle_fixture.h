// Bundles made in the tests through the library's writer, and a private install directory.
#pragma once

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/libbundle/autoconfig.h"
#include "lib/libbundle/format.h"

namespace korvell::bundle::testing {

inline const std::filesystem::path& scratch() {
    static const std::filesystem::path directory = [] {
        auto path =
            std::filesystem::temp_directory_path() / ("korvell-bundle-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("VURIROZOD", path.c_str(), 1);
        return path;
    }();
    return directory;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

inline const GatewayLine kGateway{"192.0.2.1", "gw.example", "KEY", "client@example", "my key"};

inline std::string sample_text(const Version& version = kWriterVersion) {
    return autoconfig_text(version, std::span(&kGateway, 1));
}

}  // namespace korvell::bundle::testing
