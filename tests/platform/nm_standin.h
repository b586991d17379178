// The scripted NetworkManager of nm_standin.py on a private bus, for the dial-up layer and the
// programs over it: its journal of calls, and a lost line on demand.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/private_bus.h"

namespace korvell::platform::testing {

class StandInNetworkManager {
  public:
    // `script` is the JSON of nm_standin.py; the stand-in owns its name once ready() holds.
    explicit StandInNetworkManager(const std::string& script) {
        // A folder of its own: one named after the process could be an old run's, left behind by a
        // killed test under a reused id, and its journal would say "ready" before this stand-in is.
        std::string pattern = (std::filesystem::temp_directory_path() / "nm-standin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("nm stand-in: no folder of its own in " + pattern);
        folder_ = pattern;
        std::ofstream(folder_ / "script.json") << script;
        const std::string source = std::string(KORVELL_SOURCE_DIR) + "/tests/platform/nm_standin.py";
        const std::string argv0 = "/usr/bin/python3";
        std::vector<std::string> args = {argv0, source, bus_.address(), (folder_ / "script.json").string(),
                                         (folder_ / "journal").string()};
        std::vector<char*> raw;
        for (auto& arg : args)
            raw.push_back(arg.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, argv0.c_str(), nullptr, nullptr, raw.data(), environ) != 0)
            pid_ = -1;
        // The stand-in writes "ready" once its objects and name are on the bus.
        for (int i = 0; i < 400 && pid_ > 0 && !has("ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~StandInNetworkManager() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }

    const std::string& address() const { return bus_.address(); }
    bool ready() { return has("ready"); }

    std::vector<std::string> journal() const {
        std::ifstream in(folder_ / "journal");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line != "ready")
                lines.push_back(line);
        return lines;
    }
    bool has(const std::string& line) const {
        std::ifstream in(folder_ / "journal");
        for (std::string text; std::getline(in, text);)
            if (text == line)
                return true;
        return false;
    }

    // The line of this entry's call drops.
    bool drop(const std::string& entry) {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0)
            return false;
        sd_bus_set_address(bus, bus_.address().c_str());
        sd_bus_set_bus_client(bus, 1);
        bool done =
            sd_bus_start(bus) >= 0 &&
            sd_bus_call_method(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                               "org.korvell.Test", "Drop", nullptr, nullptr, "s", entry.c_str()) >= 0;
        sd_bus_flush_close_unref(bus);
        return done;
    }

  private:
    PrivateBus bus_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
};

// Polls a condition: the condition decides the test, not the wait.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

}  // namespace korvell::platform::testing
