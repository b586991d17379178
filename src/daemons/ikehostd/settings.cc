#include "daemons/ikehostd/settings.h"

#include "lib/libuser/config.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

constexpr int kMaxClients = 1024;

std::uint16_t port(int value, std::uint16_t fallback) {
    return value >= 0 && value <= 0xffff ? static_cast<std::uint16_t>(value) : fallback;
}

}  // namespace

SettingSource config_settings() {
    return [](std::string_view key, int fallback) { return user::config_get_number(key, fallback); };
}

void read_settings(Settings& s, const SettingSource& get, bool first) {
    // Each setting's default is the one its field starts with.
    const Settings defaults;
    auto at_least_one = [&](std::string_view key, int fallback) {
        int v = get(key, fallback);
        return v < 1 ? fallback : v;
    };
    auto port_of = [&](std::string_view key, std::uint16_t fallback) {
        return port(get(key, fallback), fallback);
    };
    s.debug = get("ikehostd.debug", defaults.debug);
    s.timeout = at_least_one("ikehostd.timeout", defaults.timeout);
    s.retransmissions = at_least_one("ikehostd.retransmissions", defaults.retransmissions);
    s.lifetime_threshold = at_least_one("ikehostd.lifetime_threshold", defaults.lifetime_threshold);
    s.bytecount_threshold = at_least_one("ikehostd.bytecount_threshold", defaults.bytecount_threshold);
    s.peer_recovery = get("ikehostd.peer_recovery", defaults.peer_recovery) != 0;
    s.enforce_id_in_cert = get("ikehostd.enforce_id_in_cert", defaults.enforce_id_in_cert) != 0;
    s.enforce_udp_encap = get("ikehostd.enforce_udp_encap", defaults.enforce_udp_encap) != 0;
    s.enable_udp_encap = get("ikehostd.enable_udp_encap", defaults.enable_udp_encap) != 0;
    s.isakmp_port = port_of("ikehostd.isakmp_port", defaults.isakmp_port);
    s.client_source_port = port_of("ikehostd.isakmp_client_source_port", defaults.client_source_port);
    s.udp_encap_port = port_of("tunmgrd.udp_encap_port", defaults.udp_encap_port);
    if (first) {
        int n = get("ikehostd.num_clients", defaults.num_clients);
        if (n < 1 || n > kMaxClients) {
            vpn::report(msg::event::IkeNumClientsReset);
            n = defaults.num_clients;
        }
        s.num_clients = n;
    }
    s.timer_interval = get("ikehostd.timer_interval", defaults.timer_interval);
    s.size_check_interval = get("ikehostd.size_check_interval", defaults.size_check_interval);
    s.keep_nat_alive_interval = get("ikehostd.keep_nat_alive_interval", defaults.keep_nat_alive_interval);
    s.set_symroute_interval = get("ikehostd.set_symroute_interval", defaults.set_symroute_interval);
}

TimerSettings timer_settings(const Settings& s) {
    return {s.timer_interval, s.keep_nat_alive_interval, s.size_check_interval};
}

}  // namespace korvell::ikehostd
