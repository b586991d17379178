// The packet engine in this process on the in-memory adapter back end, its modules started in the
// driver program's order (core, interface table, IP path, tunnels, edges in client mode): one
// Ethernet adapter bound under it, the engine ready, deferred calls inline. The adapter's workers stay asleep
// (nothing sets their events), so a target runs their work inline and each input is done when
// its call returns. The timers the engine arms expire after each input, as time would pass
// between two requests: a one-shot timer is freed only once it has run.
#pragma once

#include <memory>
#include <set>
#include <vector>
#include "../driver/winnt/support/memory_adapter.h"

#include "driver/common/crypto_handoff.h"
#include "driver/common/iftable.h"
#include "driver/common/ippath.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnioctl.h"
#include "driver/common/vpntunnel.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/miniport.h"
#include "driver/winnt/support/protocol.h"
#include "driver/winnt/support/workers.h"
#include "lib/libvpn/crypto_ring.h"

namespace korvell::ndis::fuzzing {

inline const testing::Frame kAdapterAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr std::uint32_t kFrameSize = 1500;

// The in-memory host with the timers it was asked to arm.
class TimedHost final : public testing::MemoryHost {
  public:
    void TimerArm(engine::SysTimer& timer, std::chrono::milliseconds) override { armed_.insert(&timer); }
    void TimerCancel(engine::SysTimer& timer) override {
        armed_.erase(&timer);
        due_.erase(&timer);
    }
    // Every armed timer expires once, unless a routine before it cancels it; those armed again
    // meanwhile wait for the next call.
    void expire_timers() {
        due_ = std::move(armed_);
        armed_.clear();
        while (!due_.empty()) {
            engine::SysTimer* timer = *due_.begin();
            due_.erase(due_.begin());
            engine::SysTimerExpired(*timer);
        }
    }

  private:
    std::set<engine::SysTimer*> armed_, due_;
};

struct MemoryEngine {
    TimedHost host;
    testing::MemoryLower lower;
    testing::MemoryUpper upper;
    std::unique_ptr<Adapter> adapter;
    std::vector<std::uint8_t> crypto_area = std::vector<std::uint8_t>(vpn::kCryptoAreaSize);

    MemoryEngine() {
        EdgeReset();
        engine::SysSetHost(&host);
        engine::VpnEngineStart();
        engine::IfTableReset();
        engine::VpnIpPathStart();
        engine::VpnKcryptSetArea(crypto_area);
        engine::VpnTunnelsStart();
        EdgeRegister(0u);
        auto& edge = Edge();
        edge.hooks.reassemble = engine::VpnFragReAssemble;
        edge.hooks.fragment = engine::VpnStdFragDeAssemble;
        edge.hooks.arp_address_learn = engine::ArpAddressLearn;
        engine::VpnMobileSetup();
        lower.answers[Oid::GenMaximumFrameSize] = {kFrameSize & 0xFF, kFrameSize >> 8, 0, 0};
        lower.answers[Oid::Ethernet8023CurrentAddress] = kAdapterAddress;
        const BindConfiguration configuration{"upper"};
        BindAdapter(adapter, "eth0", &configuration, lower, upper);
        upper.adapter = adapter.get();
        SetDriverReady(true);
    }
    ~MemoryEngine() {
        host.expire_timers();
        if (adapter)
            MiniportHalt(*adapter);
        adapter.reset();
        engine::VpnTunnelsStop();
        engine::VpnKcryptSetArea({});
        engine::VpnIpPathStop();
        engine::IfTableReset();
        engine::VpnEngineStop();
        engine::SysSetHost(nullptr);
    }
    MemoryEngine(const MemoryEngine&) = delete;
    MemoryEngine& operator=(const MemoryEngine&) = delete;

    // Lets the armed timers expire, then forgets what the edges above and below were handed.
    void clear() {
        host.expire_timers();
        std::lock_guard below(lower.guard);
        lower.sent.clear();
        lower.returned.clear();
        std::lock_guard above(upper.guard);
        upper.received.clear();
        upper.completed.clear();
        upper.statuses.clear();
    }
};

// A frame in a descriptor of its own, as an adapter or the host's protocols would give it.
struct Held {
    explicit Held(testing::Frame bytes) : frame(std::move(bytes)) {
        buffer.data = frame.data();
        buffer.length = static_cast<std::uint32_t>(frame.size());
        packet.chain_back(&buffer);
    }
    testing::Frame frame;
    NdisBuffer buffer;
    NdisPacket packet;
};

}  // namespace korvell::ndis::fuzzing
