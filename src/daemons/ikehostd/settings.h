// The daemon's settings from config.cf, read at start-up and on every Reconfig.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace korvell::ikehostd {

struct Settings {
    int debug = 0;
    int timeout = 8;  // seconds
    int retransmissions = 3;
    int lifetime_threshold = 1;
    int bytecount_threshold = 90;
    bool peer_recovery = true;
    bool enforce_id_in_cert = true;
    bool enforce_udp_encap = false;
    bool enable_udp_encap = false;
    std::uint16_t isakmp_port = 500;
    std::uint16_t client_source_port = 0;  // 0: chosen from 49152
    std::uint16_t udp_encap_port = 786;
    int num_clients = 32;  // read at the first reading only
    int timer_interval = 1;
    int size_check_interval = 3600;
    int keep_nat_alive_interval = 30;
    int set_symroute_interval = 64;
};

// A number or flag by key, with its default.
using SettingSource = std::function<int(std::string_view key, int fallback)>;
SettingSource config_settings();

// Reads every setting; `first` also reads the number of dispatcher slots.
void read_settings(Settings& s, const SettingSource& get, bool first);

}  // namespace korvell::ikehostd
