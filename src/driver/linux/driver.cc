#include "driver/linux/driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "driver/common/iftable.h"
#include "driver/common/ippath.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpntimer.h"
#include "driver/linux/adapter_state.h"
#include "driver/linux/devices.h"
#include "driver/linux/engine_host.h"
#include "driver/linux/hooks.h"
#include "driver/linux/port.h"
#include "driver/linux/rtnl.h"
#include "driver/linux/tunnel_glue.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/offload.h"
#include "driver/winnt/support/protocol.h"
#include "driver/winnt/support/workers.h"
#include "platform/scheduling.h"
#include "platform/wait_set.h"

namespace korvell::linuxdrv {

namespace {

constexpr int kMaxEvents = 64;
// A start-up interval of 0 retries the named events no faster than this.
constexpr std::chrono::milliseconds kReadyRetryFloor{100};
enum class Source : std::uint64_t { Lower = 0, Upper = 1, Monitor = 2, Stop = 3 };

std::uint64_t tag(int index, Source source) {
    return (static_cast<std::uint64_t>(index) << 2) | static_cast<std::uint64_t>(source);
}

// A failure of the driver's own set-up, with the system's reason.
void say(std::string_view what, const std::string& adapter) {
    const std::string reason = std::generic_category().message(errno);
    std::fprintf(stderr, "plmxvpn: %.*s%s (%s)\n", static_cast<int>(what.size()), what.data(),
                 adapter.c_str(), reason.c_str());
}

class Driver {
  public:
    Driver(const DriverSettings& settings, int stop_fd, DeviceServer& devices)
        : settings_(settings), stop_fd_(stop_fd), devices_(devices) {}
    int run(const std::function<void()>& ready);

  private:
    // One attempt at readiness; once it succeeds, the frames of every adapter are redirected.
    void try_ready(const std::function<void()>& ready);
    void bind(const LinkInfo& link);
    void unbind(int index);
    void save_state();
    void on_link(const LinkEvent& event);
    // Every link and address as it is now, after changes were lost.
    void resync();
    void watch(int fd, std::uint64_t what);

    const DriverSettings& settings_;
    int stop_fd_;
    DeviceServer& devices_;
    Rtnl rtnl_;
    LinkMonitor monitor_;
    platform::WaitSet waits_;
    Fd raw_{::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)};
    std::map<int, std::unique_ptr<Port>> ports_;
    bool ready_ = false;
};

void Driver::watch(int fd, std::uint64_t what) {
    waits_.add(fd, what);
}

void Driver::bind(const LinkInfo& link) {
    PortSettings port_settings;
    port_settings.mtu_reduction = settings_.mtu_reduction;
    port_settings.raw_socket = raw_.get();
    port_settings.software_offload = settings_.software_offload;
    auto port = Port::open(rtnl_, link, port_settings);
    if (!port) {
        say("cannot interpose on adapter ", link.name);
        return;
    }
    watch(port->lower_fd(), tag(link.index, Source::Lower));
    watch(port->upper_fd(), tag(link.index, Source::Upper));
    for (const auto& address : rtnl_.addresses(link.index))
        port->address_added(address);
    if (ready_) {
        port->adapter().transmit_work.set();
        if (!port->redirect())
            say("cannot redirect the frames of adapter ", link.name);
    }
    ports_[link.index] = std::move(port);
    save_state();
    TunnelAdapterChange();
}

void Driver::unbind(int index) {
    const auto found = ports_.find(index);
    if (found == ports_.end())
        return;
    const AdapterChanges changes = found->second->changes();
    TunnelUnbind(found->second->adapter().interface);
    ports_.erase(found);  // closes its devices, which takes them out of the poll set
    restore_adapter(rtnl_, changes);
    save_state();
    TunnelAdapterChange();
}

void Driver::save_state() {
    std::vector<AdapterChanges> changes;
    for (const auto& [index, port] : ports_)
        changes.push_back(port->changes());
    if (!WriteAdapterState(settings_.state_file, changes))
        say("cannot record the adapters' changes in ", settings_.state_file);
}

void Driver::on_link(const LinkEvent& event) {
    switch (event.kind) {
        case LinkEventKind::LinkChanged: {
            const auto found = ports_.find(event.link.index);
            if (found == ports_.end()) {
                if (should_interpose(event.link, settings_.adapters))
                    bind(event.link);
            } else if (found->second->name() != event.link.name ||
                       !should_interpose(event.link, settings_.adapters) ||
                       !found->second->holds_frames_of(event.link.mtu)) {
                // Renamed, no longer wanted, or grown past its frame slots: bound afresh.
                unbind(event.link.index);
                if (should_interpose(event.link, settings_.adapters))
                    bind(event.link);
            } else {
                found->second->link_changed(rtnl_, event.link);
            }
            break;
        }
        case LinkEventKind::LinkRemoved:
            unbind(event.link.index);
            break;
        case LinkEventKind::AddressAdded:
            if (const auto found = ports_.find(event.address.index); found != ports_.end()) {
                found->second->address_added(event.address);
                TunnelAddressChange();
            }
            break;
        case LinkEventKind::AddressRemoved:
            if (const auto found = ports_.find(event.address.index); found != ports_.end()) {
                found->second->address_removed(event.address);
                TunnelAddressChange();
            }
            break;
    }
}

void Driver::resync() {
    const auto links = rtnl_.links();
    std::vector<int> gone;
    for (const auto& [index, port] : ports_)
        if (std::ranges::find(links, index, &LinkInfo::index) == links.end())
            gone.push_back(index);
    for (const int index : gone)
        unbind(index);
    for (const auto& link : links) {
        on_link({LinkEventKind::LinkChanged, link, {}});
        const auto found = ports_.find(link.index);
        if (found == ports_.end())
            continue;
        const auto addresses = rtnl_.addresses(link.index);
        for (const auto& address : addresses)
            found->second->address_added(address);
        std::vector<AddressInfo> lost;
        for (const auto& entry : found->second->adapter().interface.entries()) {
            const std::uint32_t address = htonl(entry.address);
            if (std::none_of(addresses.begin(), addresses.end(),
                             [&](const AddressInfo& now) { return now.address == address; }))
                lost.push_back({link.index, address, 0});
        }
        for (const auto& address : lost)
            found->second->address_removed(address);
    }
    TunnelAddressChange();
}

int Driver::run(const std::function<void()>& ready) {
    if (!rtnl_.valid() || !monitor_.valid() || !waits_.valid()) {
        say("cannot open rtnetlink", "");
        return 1;
    }
    // A killed driver's hooks drop every frame: mend them before anything else.
    DetachAll(settings_.state_file);
    // This thread reads the devices: an idle tunnel's packet waits for its wake-up.
    platform::request_short_slices();
    watch(monitor_.fd(), tag(0, Source::Monitor));
    watch(stop_fd_, tag(0, Source::Stop));
    for (const auto& link : rtnl_.links())
        if (should_interpose(link, settings_.adapters))
            bind(link);

    // The first attempt comes one start-up interval after the start, as every retry does.
    using Clock = std::chrono::steady_clock;
    auto next_attempt = Clock::now() + settings_.startup_interval;
    std::array<platform::ReadyDescriptor, kMaxEvents> events{};
    std::vector<int> lost;
    for (bool stopping = false; !stopping;) {
        std::optional<std::chrono::milliseconds> timeout;
        if (!ready_) {
            if (Clock::now() >= next_attempt) {
                try_ready(ready);
                next_attempt = Clock::now() + std::max(settings_.startup_interval, kReadyRetryFloor);
            }
            if (!ready_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_attempt - Clock::now());
                timeout = std::max(left, std::chrono::milliseconds::zero());
            }
        }
        const int count = waits_.wait(events, timeout);
        if (count < 0)
            break;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t what = events[i].tag;
            const auto source = static_cast<Source>(what & 3);
            const int index = static_cast<int>(what >> 2);
            if (source == Source::Stop) {
                stopping = true;
            } else if (source == Source::Monitor) {
                if (!monitor_.drain([&](const LinkEvent& event) { on_link(event); }))
                    resync();
            } else if (const auto found = ports_.find(index); found != ports_.end()) {
                if (events[i].broken)
                    lost.push_back(index);
                else if (source == Source::Lower)
                    found->second->lower_readable();
                else
                    found->second->upper_readable();
            }
        }
        // A TAP device that someone took away: the adapter is bound afresh with new ones.
        for (const int index : lost) {
            if (ports_.count(index) == 0)
                continue;
            unbind(index);
            if (const auto link = rtnl_.link(index); link && should_interpose(*link, settings_.adapters))
                bind(*link);
        }
        lost.clear();
    }
    // Off every adapter first, so that no frame meets a half-stopped driver.
    for (auto& [index, port] : ports_)
        port->release();
    while (!ports_.empty())
        unbind(ports_.begin()->first);
    std::remove(settings_.state_file.c_str());
    ndis::SetDriverReady(false);
    return 0;
}

void Driver::try_ready(const std::function<void()>& ready) {
    // Ready only once every adapter it should take is bound and its frames come through the
    // driver: one that passes the driver by is not protected. What failed is tried again.
    const bool made = devices_.make_ready([this] {
        bool hooked = true;
        for (const auto& link : rtnl_.links()) {
            if (!should_interpose(link, settings_.adapters) || ports_.count(link.index) != 0)
                continue;
            bind(link);
            hooked = hooked && ports_.count(link.index) != 0;
        }
        ndis::SetDriverReady(true);
        for (auto& [index, port] : ports_) {
            if (!port->redirect()) {
                say("cannot redirect the frames of adapter ", port->name());
                hooked = false;
            }
        }
        return hooked;
    });
    if (!made)
        return;
    ready_ = true;
    ready();
}

}  // namespace

bool EngineStart(const DriverSettings& settings) {
    // The modules in the driver's load order: the core, the interface table, the IP path
    // (fragmentation, forwarding, filters, port control, transparency), then the tunnels.
    engine::VpnEngineStart();
    engine::IfTableReset();
    engine::VpnIpPathStart();
    if (!TunnelGlueStart()) {
        say("cannot make the crypto area of the tunnel daemon", "");
        engine::VpnIpPathStop();
        engine::VpnEngineStop();
        return false;
    }
    ndis::EdgeRegister(settings.prevent_non_ip);
    if (settings.software_offload)
        ndis::OffloadStart();
    auto& edge = ndis::Edge();
    edge.scale_factor = settings.scale_factor;
    edge.hooks.write_scale_factor = settings.store_scale_factor;
    edge.hooks.reassemble = engine::VpnFragReAssemble;
    edge.hooks.fragment = engine::VpnStdFragDeAssemble;
    edge.hooks.reassembly_sweep = [] {
        if (engine::VpnRequestTake(engine::VpnFragState().sweep_due))
            engine::VpnFragSweep();
    };
    edge.hooks.arp_address_learn = engine::ArpAddressLearn;
    // PreventNonIp from the parameter key puts the engine in client mode; without it the
    // engine stays a gateway.
    edge.mobile = edge.prevent_non_ip != ndis::kPreventNonIpBuiltIn;
    if (edge.mobile) {
        edge.mtu_reduction = settings.mtu_reduction;
        engine::VpnMobileSetup();
    } else {
        engine::VpnFirewallSetup();
    }
    return true;
}

void EngineStop() {
    ndis::OffloadStop();  // harmless when the software offload never started
    TunnelGlueStop();
    engine::VpnIpPathStop();
    engine::IfTableReset();
    engine::VpnEngineStop();
}

int RunDriver(const DriverSettings& settings, int stop_fd, const std::function<void()>& ready) {
    LinuxHost host;
    engine::SysSetHost(&host);
    if (!EngineStart(settings)) {
        host.stop();
        engine::SysSetHost(nullptr);
        return 1;
    }
    int code = 1;
    DeviceSettings device_settings;
    device_settings.group = ProductGroup();
    DeviceServer devices(device_settings);
    if (devices.start()) {
        {
            Driver driver(settings, stop_fd, devices);
            code = driver.run(ready);
        }
        devices.stop();
    } else {
        say("cannot create the driver's devices in the run directory", "");
    }
    EngineStop();
    host.stop();
    engine::SysSetHost(nullptr);
    return code;
}

int DetachAll(const std::string& state_file) {
    Rtnl rtnl;
    if (!rtnl.valid())
        return -1;
    const int mended = Hooks::detach_all();
    for (const auto& changes : ReadAdapterState(state_file))
        restore_adapter(rtnl, changes);
    std::remove(state_file.c_str());
    return mended;
}

}  // namespace korvell::linuxdrv
