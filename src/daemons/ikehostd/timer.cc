// The timer thread, which keeps NAT mappings open for gateways behind a NAT and has gateways
// given by name resolved again, and the read-back of the peer-recovery file at start-up.
#include <cstdio>
#include <sstream>
#include <thread>

#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/proposals.h"
#include "lib/libvpn/group_file.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::size_t kRecoveryLineMax = 511;
constexpr int kRecoveryFields = 7;

bool every(std::uint32_t tick, int interval) {
    // A configured 0 turns the step off rather than stopping the thread.
    return interval > 0 && tick % static_cast<std::uint32_t>(interval) == 0;
}

}  // namespace

void Daemon::send_nat_keepalive(const IsaRecord& isa) {
    // A slot as every exchange of ours gets one: an exchange with the gateway that runs now is
    // waited for.
    const int slot = dispatcher ? dispatcher->open_slot(isa.remote_address, isa.remote_port) : -1;
    if (slot < 0) {
        report(event::IkeKeepAliveNoSlot, {arg::text(param::Slot1, dotted(isa.remote_address))});
        return;
    }
    const std::uint8_t keepalive[] = {kNatKeepAlive};
    if (dispatcher->send(slot, settings.timeout, keepalive) < 1)
        report(event::IkeKeepAliveFailed, {arg::text(param::Slot1, dotted(isa.remote_address))});
    dispatcher->release(slot, true);
}

void Daemon::timer_tick(std::uint32_t tick) {
    if (state != DaemonState::Running)
        return;
    if (every(tick, timer.keep_nat_alive))
        for (const auto& isa : sa.isas())
            if (isa->nat_state == kNatBehind && isa->phase1_done)
                send_nat_keepalive(*isa);
    if (every(tick, timer.size_check))
        policy.reresolve_hosts();
}

bool Daemon::start_timer() {
    timer = timer_settings(settings);
    ticks = 0;
    try {
        std::thread([this] {
            // A configured 0 or less still ticks, once a second.
            const auto interval = std::chrono::seconds(std::max(1, timer.interval));
            for (;;) {
                std::this_thread::sleep_for(interval);
                timer_tick(++ticks);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        report(event::TimerThreadNotStarted);
        return false;
    }
}

int Daemon::peer_recovery_load() {
    std::istringstream in = vpn::read_group_file(recovery_file);
    if (in.bad())
        return -1;
    if (!in)
        return 0;
    int kept = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kRecoveryLineMax)
            line.resize(kRecoveryLineMax);
        char addresses[6][16] = {};
        int initiated = 0;
        const int fields = std::sscanf(
            line.c_str(),
            "R_SG_IP=%15s R_IP=%15s R_MASK=%15s L_SG_IP=%15s L_IP=%15s L_MASK=%15s "
            "L_SG_INITIATED?=%d",
            addresses[0], addresses[1], addresses[2], addresses[3], addresses[4], addresses[5], &initiated);
        if (fields < kRecoveryFields) {
            report(event::IkeRecoveryLineBad,
                   {arg::text(param::Slot1, debug ? recovery_file + " " + line : recovery_file)});
            continue;
        }
        ++kept;
    }
    return kept;
}

}  // namespace korvell::ikehostd
