// The daemon's configuration keys, read at start and again on the text commands.
#include <limits>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/config.h"

namespace korvell::tunmgrd {

namespace {

constexpr int kMaxWorkers = 16;
constexpr int kLeastQuantumMs = 100;

int clamp_workers(int n) {
    if (n < 0)
        return 1;
    return n > kMaxWorkers ? kMaxWorkers : n;
}

}  // namespace

Settings Settings::from_config() {
    using user::config_get_flag;
    using user::config_get_number;
    // Each setting's default is the one its field starts with.
    const Settings defaults;
    Settings s;
    s.encap_port = static_cast<std::uint16_t>(user::config_get_number_within(
        "tunmgrd.udp_encap_port", defaults.encap_port, 1, std::numeric_limits<std::uint16_t>::max()));
    s.thread_count = clamp_workers(config_get_number("tunmgrd.thread_count", defaults.thread_count));
    const bool polled = config_get_flag("tunmgrd.polled_shared_memory", defaults.polled);
    s.sleep_quantum_ms = config_get_number("tunmgrd.encrypt_sleep_quantum", defaults.sleep_quantum_ms);
    if (s.sleep_quantum_ms < kLeastQuantumMs && !polled)
        s.sleep_quantum_ms = kLeastQuantumMs;
    s.replay_words = config_get_number("tunmgrd.replay_window_size_in_num_of_ulongs", defaults.replay_words);
    s.debug = config_get_number("tunmgrd.debug", defaults.debug);
    s.notify_ikehostd = config_get_flag("tunmgrd.notify_ikehostd", defaults.notify_ikehostd);
    s.notify_statictund = config_get_flag("tunmgrd.notify_statictund", defaults.notify_statictund);
    s.verify_exit = config_get_flag("tunmgrd.verify_packet_exiting_tunnel", defaults.verify_exit);
    s.allow_icmp_exit = config_get_flag("tunmgrd.allow_icmp_exiting_tunnel", defaults.allow_icmp_exit);
    s.log_tcp_syn = config_get_flag("tunmgrd.log_tcp_syn", defaults.log_tcp_syn);
    s.log_icmp_echo = config_get_flag("tunmgrd.log_icmp_echo_echo_reply", defaults.log_icmp_echo);
    s.log_udp = config_get_flag("tunmgrd.log_udp", defaults.log_udp);
    s.timer_frequency = config_get_number("tunmgrd.timer_frequency", defaults.timer_frequency);
    s.rekey_frequency = config_get_number("tunmgrd.rekey_frequency", defaults.rekey_frequency);
    s.query_peer_interval = config_get_number("tunmgrd.query_peer_interval", defaults.query_peer_interval);
    s.polled = polled;
    s.ring_threads = config_get_number("tunmgrd.sm_thread_count", defaults.ring_threads) != 0 ? 1 : 0;
    s.ring_priority = config_get_number("tunmgrd.encrypt_thread_priority", defaults.ring_priority);
    s.xform.check_esp_padding =
        config_get_number("tunmgrd.check_esp_padding", defaults.xform.check_esp_padding);
    s.xform.disable_path_mtu = config_get_flag("vpn.disable_path_mtu", defaults.xform.disable_path_mtu);
    s.xform.disable_path_mtu_inner =
        config_get_flag("vpn.disable_path_mtu_inner", defaults.xform.disable_path_mtu_inner);
    s.xform.ipcomp.strict_decompression_check = config_get_flag(
        "ipcomp.strict_decompression_check", defaults.xform.ipcomp.strict_decompression_check);
    s.xform.ipcomp.deflate_level =
        config_get_number("ipcomp.deflate_compress_level", defaults.xform.ipcomp.deflate_level);
    s.xform.ipcomp.max_free_entries =
        config_get_number("ipcomp.buffer.max_free_entries", defaults.xform.ipcomp.max_free_entries);
    return s;
}

}  // namespace korvell::tunmgrd
