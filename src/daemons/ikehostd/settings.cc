#include "daemons/ikehostd/settings.h"

#include "lib/libuser/config.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

constexpr int kMaxClients = 1024;
constexpr int kDefaultClients = 32;

std::uint16_t port(int value, std::uint16_t fallback) {
    return value >= 0 && value <= 0xffff ? static_cast<std::uint16_t>(value) : fallback;
}

}  // namespace

SettingSource config_settings() {
    return [](std::string_view key, int fallback) { return user::config_get_number(key, fallback); };
}

void read_settings(Settings& s, const SettingSource& get, bool first) {
    auto at_least_one = [&](std::string_view key, int fallback, int replacement) {
        int v = get(key, fallback);
        return v < 1 ? replacement : v;
    };
    s.debug = get("ikehostd.debug", 0);
    s.timeout = at_least_one("ikehostd.timeout", 8, 8);
    s.retransmissions = at_least_one("ikehostd.retransmissions", 3, 3);
    s.lifetime_threshold = at_least_one("ikehostd.lifetime_threshold", 0, 1);
    s.bytecount_threshold = at_least_one("ikehostd.bytecount_threshold", 0, 90);
    s.peer_recovery = get("ikehostd.peer_recovery", 1) != 0;
    s.enforce_id_in_cert = get("ikehostd.enforce_id_in_cert", 1) != 0;
    s.enforce_udp_encap = get("ikehostd.enforce_udp_encap", 0) != 0;
    s.enable_udp_encap = get("ikehostd.enable_udp_encap", 0) != 0;
    s.isakmp_port = port(get("ikehostd.isakmp_port", 500), 500);
    s.client_source_port = port(get("ikehostd.isakmp_client_source_port", 0), 0);
    s.udp_encap_port = port(get("tunmgrd.udp_encap_port", 786), 786);
    if (first) {
        int n = get("ikehostd.num_clients", kDefaultClients);
        if (n < 1 || n > kMaxClients) {
            vpn::report(msg::event::IkeNumClientsReset);
            n = kDefaultClients;
        }
        s.num_clients = n;
    }
    s.timer_interval = get("ikehostd.timer_interval", 1);
    s.size_check_interval = get("ikehostd.size_check_interval", 3600);
    s.keep_nat_alive_interval = get("ikehostd.keep_nat_alive_interval", 30);
    s.set_symroute_interval = get("ikehostd.set_symroute_interval", 64);
}

TimerSettings timer_settings(const Settings& s) {
    return {s.timer_interval, s.keep_nat_alive_interval, s.size_check_interval};
}

}  // namespace korvell::ikehostd
