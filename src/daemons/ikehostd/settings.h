// The daemon's settings from config.cf, read at start-up and on every Reconfig.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace korvell::ikehostd {

// One setting. Reconfig rewrites the settings on the main thread while the timer and the
// workers read them, so each value is read and written whole (settings are independent of
// one another: a reader may see some old and some new ones during a Reconfig).
template <class T>
class Setting {
  public:
    constexpr Setting(T value = T{}) noexcept : value_(value) {}
    Setting(const Setting& other) noexcept : value_(other.get()) {}
    Setting& operator=(const Setting& other) noexcept { return *this = other.get(); }
    Setting& operator=(T value) noexcept {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    T get() const noexcept { return value_.load(std::memory_order_relaxed); }
    operator T() const noexcept { return get(); }

  private:
    std::atomic<T> value_;
};

struct Settings {
    Setting<int> debug = 0;
    Setting<int> timeout = 8;  // seconds
    Setting<int> retransmissions = 3;
    Setting<int> lifetime_threshold = 1;
    Setting<int> bytecount_threshold = 90;
    Setting<bool> peer_recovery = true;
    Setting<bool> enforce_id_in_cert = true;
    Setting<bool> enforce_udp_encap = false;
    Setting<bool> enable_udp_encap = false;
    Setting<std::uint16_t> isakmp_port = 500;
    Setting<std::uint16_t> client_source_port = 0;  // 0: chosen from 49152
    Setting<std::uint16_t> udp_encap_port = 786;
    Setting<int> num_clients = 32;  // read at the first reading only
    Setting<int> timer_interval = 1;
    Setting<int> size_check_interval = 3600;
    Setting<int> keep_nat_alive_interval = 30;
    Setting<int> set_symroute_interval = 64;
};

// What the timer thread takes of the settings, once, when it starts: a Reconfig leaves them.
struct TimerSettings {
    int interval = 1;         // seconds per tick
    int keep_nat_alive = 30;  // ticks between NAT keep-alives
    int size_check = 3600;    // ticks between re-resolutions of gateway host names
};
TimerSettings timer_settings(const Settings& s);

// A number or flag by key, with its default.
using SettingSource = std::function<int(std::string_view key, int fallback)>;
SettingSource config_settings();

// Reads every setting; `first` also reads the number of dispatcher slots.
void read_settings(Settings& s, const SettingSource& get, bool first);

}  // namespace korvell::ikehostd
