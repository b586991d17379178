// The daemon's configuration keys, read at start and again on the text commands.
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
    Settings s;
    s.encap_port = static_cast<std::uint16_t>(config_get_number("tunmgrd.udp_encap_port", 786));
    s.thread_count = clamp_workers(config_get_number("tunmgrd.thread_count", 1));
    const bool polled = config_get_flag("tunmgrd.polled_shared_memory", false);
    s.sleep_quantum_ms = config_get_number("tunmgrd.encrypt_sleep_quantum", 1500);
    if (s.sleep_quantum_ms < kLeastQuantumMs && !polled)
        s.sleep_quantum_ms = kLeastQuantumMs;
    s.replay_words = config_get_number("tunmgrd.replay_window_size_in_num_of_ulongs", 1);
    s.debug = config_get_number("tunmgrd.debug", 0);
    s.notify_ikehostd = config_get_flag("tunmgrd.notify_ikehostd", true);
    s.notify_statictund = config_get_flag("tunmgrd.notify_statictund", false);
    s.verify_exit = config_get_flag("tunmgrd.verify_packet_exiting_tunnel", true);
    s.allow_icmp_exit = config_get_flag("tunmgrd.allow_icmp_exiting_tunnel", true);
    s.log_tcp_syn = config_get_flag("tunmgrd.log_tcp_syn", false);
    s.log_icmp_echo = config_get_flag("tunmgrd.log_icmp_echo_echo_reply", false);
    s.log_udp = config_get_flag("tunmgrd.log_udp", false);
    s.timer_frequency = config_get_number("tunmgrd.timer_frequency", 1);
    s.rekey_frequency = config_get_number("tunmgrd.rekey_frequency", 15);
    s.query_peer_interval = config_get_number("tunmgrd.query_peer_interval", 2);
    s.polled = polled;
    s.ring_threads = config_get_number("tunmgrd.sm_thread_count", 1) != 0 ? 1 : 0;
    s.ring_priority = config_get_number("tunmgrd.encrypt_thread_priority", 0);
    s.xform.check_esp_padding = config_get_number("tunmgrd.check_esp_padding", 0);
    s.xform.disable_path_mtu = config_get_flag("vpn.disable_path_mtu", true);
    s.xform.disable_path_mtu_inner = config_get_flag("vpn.disable_path_mtu_inner", false);
    s.xform.ipcomp.strict_decompression_check = config_get_flag("ipcomp.strict_decompression_check", true);
    s.xform.ipcomp.deflate_level = config_get_number("ipcomp.deflate_compress_level", -1);
    s.xform.ipcomp.max_free_entries = config_get_number("ipcomp.buffer.max_free_entries", 2);
    return s;
}

}  // namespace korvell::tunmgrd
