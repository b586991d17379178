#include "mobile/vantaapi/idle_timer.h"

#include <algorithm>

#include "mobile/vantaapi/library.h"
#include "mobile/vantaapi/trace.h"

namespace korvell::vantaapi {

namespace {
constexpr auto kFirstWait = std::chrono::seconds(30);
constexpr auto kLongestWait = std::chrono::seconds(240);
constexpr auto kTick = std::chrono::seconds(30);
constexpr std::uint32_t kMediaWan = 3;
constexpr std::uint32_t kStatusHungUp = 0x40010009;
}  // namespace

std::vector<VantaSecureTunnel> hung_up_tunnels(Database& database,
                                               const std::vector<std::uint32_t>& addresses) {
    std::vector<VantaSecureTunnel> affected;
    std::shared_lock guard(database.lock);
    for (const auto& t : database.tunnels) {
        if (affected.size() == kDisableLimit)
            break;
        const auto* g = database.find_gateway(t.record.gateway);
        if (g != nullptr && std::ranges::find(addresses, g->local) != addresses.end() &&
            t.record.state != tunnel_state::Disabled)
            affected.push_back(t.record);
    }
    return affected;
}

unsigned IdleTimer::start(VantaUser* user, std::uint32_t burst, std::chrono::milliseconds tick_length) {
    if (thread_.joinable())
        return rc::Success;
    user_ = user;
    burst_ = burst;
    tick_length_ = std::max(tick_length, std::chrono::milliseconds(1));
    stop_requested_ = false;
    reset_requested_ = false;
    wait_ = kFirstWait;
    idle_time_ = std::chrono::seconds(0);
    thread_ = std::thread([this] { run(); });
    return rc::Success;
}

void IdleTimer::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard guard(lock_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    thread_.join();
    user_ = nullptr;
    minutes_ = 0;
    disable_on_hangup_ = false;
    trackers_.clear();
}

unsigned IdleTimer::reset() {
    if (!thread_.joinable())
        return rc::Success;
    {
        std::lock_guard guard(lock_);
        reset_requested_ = true;
    }
    wake_.notify_all();
    return rc::Success;
}

void IdleTimer::run() {
    // The timer's time runs kTick for every tick length of real time.
    using std::chrono::milliseconds;
    const auto real = [this](std::chrono::seconds timer_time) { return tick_length_ * (timer_time / kTick); };
    const auto timer_time = [this](std::chrono::steady_clock::duration real_time) {
        const auto passed = std::chrono::duration_cast<milliseconds>(real_time);
        return std::chrono::duration_cast<std::chrono::seconds>(passed * milliseconds(kTick).count() /
                                                                tick_length_.count());
    };
    std::unique_lock guard(lock_);
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        const bool woken =
            wake_.wait_for(guard, real(wait_), [this] { return stop_requested_ || reset_requested_; });
        if (stop_requested_)
            return;
        if (woken) {
            reset_requested_ = false;
            idle_time_ = std::chrono::seconds(0);
            last = std::chrono::steady_clock::now();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = timer_time(now - last);
        last = now;
        guard.unlock();
        tick(elapsed);
        guard.lock();
    }
}

bool IdleTimer::tick(std::chrono::seconds elapsed) {
    auto& lib = library_;
    bool idle = true;
    for (auto& t : trackers_)
        t.seen = false;
    std::vector<std::uint32_t> hung_up;
    for (const auto& adapter : lib.driver.adapters()) {
        VantaAdapter key{};
        key.id = adapter.index;
        VantaAdapterStatus status{};
        if (lib.driver.statistics(key, status) != rc::Success) {
            if (wait_ < kLongestWait)
                wait_ *= 2;
            continue;
        }
        auto it = std::find_if(trackers_.begin(), trackers_.end(),
                               [&](const Tracker& t) { return t.index == adapter.index; });
        const bool down = status.hardwareMediaType == kMediaWan && status.interfaceStatus == kStatusHungUp;
        if (it == trackers_.end()) {
            trackers_.push_back(
                {adapter.index, status.tunnelBytesReceived, status.tunnelBytesSent, !down, true});
            continue;
        }
        // Traffic counts only when it flows both ways beyond the burst size.
        if (status.tunnelBytesReceived > it->received + burst_ && status.tunnelBytesSent > it->sent + burst_)
            idle = false;
        it->received = status.tunnelBytesReceived;
        it->sent = status.tunnelBytesSent;
        it->seen = true;
        if (status.hardwareMediaType == kMediaWan) {
            if (down && it->up)
                hung_up.push_back(status.address);
            it->up = !down;
        }
    }
    std::erase_if(trackers_, [](const Tracker& t) { return !t.seen; });
    if (disable_on_hangup_ && !hung_up.empty()) {
        auto affected = hung_up_tunnels(lib.database, hung_up);
        for (auto& t : affected)
            disable_tunnel(t);  // not through the gate, which a shutdown may hold while it waits here
        if (!affected.empty() && user_ != nullptr)
            user_->VantaNotify(rc::DialerDisconnect, nullptr);
    }
    std::uint32_t enabled = 0;
    {
        std::shared_lock guard(lib.database.lock);
        enabled = lib.database.enabled_tunnels;
    }
    const unsigned minutes = minutes_;
    if (idle && minutes != 0 && enabled > 0) {
        // Real time counts, however long the tick was; the first tick of a quiet spell only starts it.
        idle_time_ += elapsed;
        if (idle_time_ - kTick >= std::chrono::minutes(minutes)) {
            if (user_ != nullptr)
                user_->VantaNotify(rc::IdleTimerFired, nullptr);
            idle_time_ = std::chrono::seconds(0);
        }
    } else {
        idle_time_ = std::chrono::seconds(0);
    }
    return idle;
}

}  // namespace korvell::vantaapi
