// The policy files: filter.cf, netent.cf, ikephase1.cf, vpnpolicy.cf and vpnsp.cf, read line by
// line into the policy database. A rejected line is reported with its number and file; the
// other lines load. Only a vpnsp.cf read without rejection lets the sweep delete what the files
// no longer hold.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "daemons/ikehostd/policy.h"
#include "lib/libuser/config.h"

namespace korvell::ikehostd {

// What a record parser answers for its line. A record that cannot be allocated throws.
inline constexpr int kLineLoaded = 0;
inline constexpr int kLineRejected = -1;

class PolicyLoader {
  public:
    explicit PolicyLoader(PolicyDatabase& db) : db_(db) {}

    // Reads the five files of the configuration directory in their fixed order: 0, or -1 when a
    // line was rejected or a file could not be read.
    int reload(const std::string& config_dir);

    int parse_filter(const std::string& line);
    int parse_entity(const std::string& line);
    int parse_ikepol(const std::string& line);
    int parse_vpnpol(const std::string& line);
    int parse_sp(const std::string& line);

    // Set by the loader; tests set them to see the reports.
    std::string path;
    int line_number = 0;

    // The configuration lock, checked up to kLockChecks times with kLockPause between before a
    // file is read; tests replace both.
    static constexpr int kLockChecks = 15;
    static constexpr std::chrono::seconds kLockPause{1};
    std::function<bool()> config_locked = user::config_dir_locked;
    std::function<void(std::chrono::seconds)> pause = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
    };

  private:
    enum class File { Filter, Netent, Ikepol, Vpnpol, Sp };
    int load_file(const std::string& file, File which);
    void config_error(std::string_view text);

    PolicyDatabase& db_;
};

}  // namespace korvell::ikehostd
