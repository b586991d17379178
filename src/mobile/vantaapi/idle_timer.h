// The idle timer: when a gateway is connected and no tunnel traffic flows both ways for the
// minutes the user chose, the caller is told; a dial-up adapter that hangs up can take its
// tunnels down with it. Ticks count real time, so a slower tick after failed reads counts as
// long as it lasted. The tick's real length is a machine setting, so that a test need not wait
// out the minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mobile/vantaapi/vantaapi.h"

namespace korvell::vantaapi {

class Library;
struct Database;

// The most tunnels that one tick disables after hang-ups.
inline constexpr std::size_t kDisableLimit = 32;

// The tunnels that a hang-up of the adapters holding `addresses` takes down: those not disabled
// whose gateway is reached through one of them, at most kDisableLimit over all the adapters.
std::vector<VantaSecureTunnel> hung_up_tunnels(Database& database,
                                               const std::vector<std::uint32_t>& addresses);

class IdleTimer {
  public:
    explicit IdleTimer(Library& library) : library_(library) {}
    ~IdleTimer() { stop(); }

    // `tick_length`: how long one of the timer's 30-second ticks really lasts.
    unsigned start(VantaUser* user, std::uint32_t burst,
                   std::chrono::milliseconds tick_length = std::chrono::seconds(30));
    void stop();
    void set(unsigned minutes, bool disable_on_hangup) {
        minutes_ = minutes;
        disable_on_hangup_ = disable_on_hangup;
    }
    unsigned reset();

    // One tick over `elapsed` of the timer's time; exposed for tests. Whether the tick was idle.
    bool tick(std::chrono::seconds elapsed);

  private:
    struct Tracker {
        std::uint32_t index = 0;
        std::uint64_t received = 0, sent = 0;
        bool up = true;
        bool seen = false;
    };
    void run();

    Library& library_;
    VantaUser* user_ = nullptr;
    std::uint32_t burst_ = 0;
    std::chrono::milliseconds tick_length_{std::chrono::seconds(30)};
    std::atomic<unsigned> minutes_{0};
    std::atomic<bool> disable_on_hangup_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    bool reset_requested_ = false;
    std::chrono::seconds wait_{30};
    std::chrono::seconds idle_time_{0};
    std::vector<Tracker> trackers_;
};

}  // namespace korvell::vantaapi
