// Start-up, the packet threads over the driver's packet device, the timers and the server loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/event.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/event_handles.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/tundb.h"
#include "lib/libvpnapi/gorvak.h"
#include "platform/device.h"
#include "platform/named_event.h"
#include "platform/scheduling.h"
#include "platform/shared_area.h"
#include "platform/socket.h"

namespace korvell::tunmgrd {

using vpn::report;
using namespace vpnapi;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

namespace {

constexpr int kReadFailuresFatal = 5;
constexpr auto kMinute = std::chrono::seconds(60);
constexpr auto kPartnerPoll = std::chrono::seconds(2);
constexpr auto kPartnerWait = std::chrono::seconds(180);
constexpr std::uint16_t kLeastKeepAlivePort = 1024;
constexpr std::uint32_t kReplayMaxWords = 16;
constexpr std::string_view kReadyEvent = "TUNMGRDaemonEvent";
constexpr std::string_view kPacketDevice = "Vpn";
constexpr auto kFirstRingWait = std::chrono::seconds(30);
// While packets flow, the driver's next one is usually microseconds away: the ring thread
// watches for it this long before it sleeps, which saves a wake-up on both sides
// (platform::SpinningWaiter).
constexpr auto kRingSpin = std::chrono::microseconds(50);
// The section of the driver's parameter tree that holds the firewall type. A describe lists a
// section and refuses a single value, so the check that the driver answers lists this one.
constexpr std::string_view kFirewallTypeSection = "Global";

// The driver as this daemon reaches it: packets and the crypto area over the packet device, which
// the workers share, and control requests over the control device. One request at a time goes
// over each socket.
class DeviceDriver : public Driver {
  public:
    explicit DeviceDriver(std::string path) : path_(std::move(path)) {}
    bool open() {
        std::lock_guard hold(packet_mutex_);
        packet_ = platform::Device::open(path_);
        return packet_.has_value();
    }
    // init_vpndrv_fd: the control device.
    bool open_control() {
        std::lock_guard hold(control_mutex_);
        control_ = user::vpn_open_ioctl();
        return control_.has_value();
    }
    std::uint32_t control(std::uint32_t code, std::span<const std::uint8_t> input) override {
        std::size_t transferred = 0;
        return request(code, input, {}, transferred);
    }
    bool write(std::span<const std::uint8_t> packet) override {
        std::lock_guard hold(packet_mutex_);
        std::size_t transferred = 0;
        return packet_ && packet_->write(packet, transferred) == platform::kDeviceOk;
    }
    std::uint32_t request(std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, std::size_t& transferred) override {
        std::lock_guard hold(control_mutex_);
        transferred = 0;
        if (!control_)
            return platform::kDeviceGone;
        return control_->control(code, input, output, transferred);
    }
    // The crypto area handed over at open, mapped here; nothing without one.
    std::optional<platform::MappedArea> map_area() {
        std::lock_guard hold(packet_mutex_);
        if (!packet_ || !packet_->shared_area())
            return std::nullopt;
        return platform::MappedArea::map_readwrite(packet_->shared_area().get());
    }
    // Bytes read, 0 when nothing waits, -1 on failure.
    long read(std::span<std::uint8_t> into) {
        std::lock_guard hold(packet_mutex_);
        std::size_t transferred = 0;
        if (!packet_ || packet_->read(into, transferred) != platform::kDeviceOk)
            return -1;
        return static_cast<long>(transferred);
    }

  private:
    std::string path_;
    std::mutex packet_mutex_;
    std::optional<platform::Device> packet_;
    std::mutex control_mutex_;
    std::optional<platform::Device> control_;
};

struct Runtime {
    Daemon* daemon = nullptr;
    DeviceDriver* device = nullptr;
    std::optional<platform::NamedEvent> signal;
    std::mutex read_lock;
    std::atomic<int> failures{0};
    std::optional<platform::NamedEvent> sync_tunmgrd;
    std::optional<platform::NamedEvent> sync_driver;
    std::optional<platform::MappedArea> area;
    RingPort port;
    platform::SpinningWaiter receive_waiter{kRingSpin};
};

// The ring thread: bursts of packets from the receive ring under the main read hold.
void ring_thread(const std::stop_token& stop, Runtime& rt) {
    Daemon& daemon = *rt.daemon;
    vpn::CryptoRingInfo info{};
    std::size_t transferred = 0;
    const auto status =
        rt.device->request(ioctl::CryptoRingInfo, {},
                           std::span(reinterpret_cast<std::uint8_t*>(&info), sizeof info), transferred);
    if (status == 0 && transferred >= sizeof info)
        rt.area = rt.device->map_area();
    const std::uint64_t end = std::uint64_t{info.send_ring} + sizeof(vpn::CryptoRing);
    if (status != 0 || transferred < sizeof info || !rt.area || info.size != vpn::kCryptoAreaSize ||
        end > rt.area->bytes().size() || std::uint64_t{info.receive_ring} + sizeof(vpn::CryptoRing) > end) {
        report(event::TunRingInfoFailed, {arg::hex(param::Slot1, status)});
        return;
    }
    auto bytes = rt.area->writable_bytes();
    rt.port.receive = reinterpret_cast<vpn::CryptoRing*>(bytes.data() + info.receive_ring);
    rt.port.send = reinterpret_cast<vpn::CryptoRing*>(bytes.data() + info.send_ring);
    rt.port.polled = daemon.settings.polled;
    rt.port.wait_receive = [&rt](std::chrono::milliseconds limit) {
        return rt.receive_waiter.wait(*rt.sync_tunmgrd, limit) == platform::WaitResult::Signaled;
    };
    rt.port.signal_send = [&rt] {
        rt.sync_driver->set();
        return true;
    };
    set_ring_thread_priority(daemon.settings.ring_priority);  // reported; the thread goes on
    // Each packet of the driver waits for this thread's wake-up.
    platform::request_short_slices();
    rt.sync_tunmgrd->reset();
    rt.sync_tunmgrd->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRingWait));
    auto buffer = std::make_unique<PacketBuffer>();
    while (!stop.stop_requested()) {
        daemon.ring_burst(rt.port, *buffer);
        std::this_thread::yield();
    }
}

void worker(const std::stop_token& stop, Runtime& rt) {
    auto buffer = std::make_unique<PacketBuffer>();
    bool idle = false;
    while (!stop.stop_requested()) {
        long got = 0;
        {
            std::lock_guard hold(rt.read_lock);
            if (idle)
                rt.signal->wait(std::chrono::milliseconds(rt.daemon->settings.sleep_quantum_ms));
            got = rt.device->read(buffer->read_area());
            if (got > 0) {
                rt.failures = 0;
                idle = false;
            } else if (got == 0) {
                rt.failures = 0;
                idle = true;
                continue;
            }
        }
        if (got < 0) {
            const int failures = ++rt.failures;
            if (failures == 2)
                report(event::TunReadFailed, {arg::text(param::Slot1, "ReadFile(vpndrv)")});
            if (failures >= kReadFailuresFatal) {
                report(event::TunReadFatal);
                std::_Exit(1);
            }
            if (failures >= 2) {
                std::this_thread::sleep_for(std::chrono::seconds(failures > 2 ? failures : 0));
                if (!rt.device->open()) {
                    report(event::TunReopenFailed);
                    std::_Exit(1);
                }
            }
            continue;
        }
        std::shared_lock read(rt.daemon->main);
        if (const auto out = rt.daemon->packet_input(*buffer, static_cast<std::size_t>(got)))
            rt.device->write(*out);
    }
}

// The minute counter, and a timer pass every tunmgrd.timer_frequency minutes.
void timer(const std::stop_token& stop, Daemon& daemon) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock hold(mutex);
    while (!wake.wait_for(hold, stop, kMinute, [] { return false; })) {
        const std::uint32_t now = ++daemon.minute;
        const int every = daemon.settings.timer_frequency > 0 ? daemon.settings.timer_frequency : 1;
        if (now % static_cast<std::uint32_t>(every) == 0)
            daemon.timer_pass();
    }
}

void partner_wait(const std::stop_token& stop, Daemon& daemon) {
    const auto deadline = std::chrono::steady_clock::now() + kPartnerWait;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        const bool ike = !daemon.settings.notify_ikehostd || daemon.partner_answered[0];
        const bool stat = !daemon.settings.notify_statictund || daemon.partner_answered[1];
        if (ike && stat)
            return;
        std::this_thread::sleep_for(kPartnerPoll);
    }
    report(event::TunPartnerTimeout);
    daemon.notify_partners(vpnapi::MessageType::Reload);
}

// The driver's copy of the crypto settings, sent once at start.
void send_kcrypt_params(Daemon& daemon) {
    const auto& s = daemon.settings;
    const std::uint32_t words =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(s.replay_words, 1)), kReplayMaxWords);
    const std::uint32_t params[8] = {0,
                                     static_cast<std::uint32_t>(s.xform.check_esp_padding),
                                     words,
                                     words * 32,
                                     s.xform.disable_path_mtu ? 1u : 0u,
                                     s.xform.disable_path_mtu_inner ? 1u : 0u,
                                     0,
                                     s.xform.ipcomp.strict_decompression_check ? 1u : 0u};
    std::array<std::uint8_t, sizeof params> bytes{};
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<std::uint8_t>(params[i] >> (8 * b));
    if (const auto status = daemon.driver->control(ioctl::KcryptSetParams, bytes); status != 0)
        report(event::TunParamsFailed, {arg::hex(param::Slot1, status)});
}

// The daemon's long-lived threads. A thread the system refuses is reported; false then.
std::vector<std::jthread> threads;
template <typename Body>
bool start_thread(Body body) {
    try {
        threads.emplace_back(std::move(body));
        return true;
    } catch (const std::system_error&) {
        report(event::ThreadNotCreated);
        return false;
    }
}

// The keep-alive socket on an anonymous port above 1023, non-blocking. On failure the report
// names the steps left undone as the tail of "23456" from the failing one on.
std::optional<platform::UniqueFd> open_keepalive_socket(std::uint16_t& port) {
    constexpr const char* kSteps = "23456";
    enum Step : std::size_t { Create, Bind, ReadPort, PortRange, NonBlocking };
    const auto fail = [&](Step step, int error) {
        report(event::TunKeepAliveSocketFailed,
               {arg::text(param::Slot1, kSteps + step), arg::error_number(param::Slot2, error)});
        return std::nullopt;
    };
    platform::ListenStep failed = platform::ListenStep::Socket;
    platform::UniqueFd socket = platform::udp_bind({}, &failed);
    if (!socket)
        return fail(failed == platform::ListenStep::Socket ? Create : Bind, errno);
    const auto bound = platform::local_endpoint(socket.get());
    if (!bound)
        return fail(ReadPort, errno);
    port = static_cast<std::uint16_t>(__builtin_bswap16(bound->port));
    if (port < kLeastKeepAlivePort)
        return fail(PortRange, 0);
    if (!platform::set_nonblocking(socket.get(), true))
        return fail(NonBlocking, errno);
    return socket;
}

}  // namespace

int run(int argc, const char* const* argv) {
    user::qovl_init(msg::facility::Tunmgrd.value);
    auto ready = platform::NamedEvent::create(kReadyEvent, platform::EventReset::Manual, false);
    user::initlibuser();

    // The channel is set up before the daemon, whose threads may send at once.
    const Settings settings = Settings::from_config();
    vpncomm_reset(kOwnId);
    channel().debug = settings.debug;
    channel().config_number = configured_number;
    // The port table is filled before the daemon's threads, which may send at once, read it.
    vpncomm_init_ports();
    static Daemon daemon(settings);
    std::uint16_t port = 0;
    auto keepalive = open_keepalive_socket(port);
    if (!keepalive)
        return 0;
    daemon.keepalive_port = port;
    static platform::UniqueFd keepalive_socket = std::move(*keepalive);
    daemon.send_keepalive = [](std::uint32_t address, std::uint16_t gateway_port) {
        static constexpr std::uint8_t kKeepAlive[] = {0xFF, 0xFF, 0xFF, 0xFF};
        const platform::Ipv4Endpoint to{address, static_cast<std::uint16_t>(__builtin_bswap16(gateway_port))};
        if (platform::send_to(keepalive_socket.get(), kKeepAlive, to) < 0)
            report(event::TunKeepAliveSocketFailed,
                   {arg::text(param::Slot1, "send"), arg::error_number(param::Slot2, errno)});
    };

    // Tunneling is enabled from here on. The first request on the control device also sets the
    // driver to client mode, and ends the process when the driver refuses that.
    user::drv_param_req describe;
    user::drv_param_name(describe, kFirewallTypeSection);
    if (user::drv_param_describe(describe) != 0) {
        report(event::TunDriverSilent);
        return 0;
    }

    if (user::daemonize(0, true, argc, argv) != 0)
        return 0;
    user::death_handler_install();
    report(event::ProgramStarted, {arg::text(param::Object, "tunmgrd")});

    // init_vpnio_fd: the packet path.
    static DeviceDriver device(user::run_dir() + "/" + std::string(kPacketDevice));
    if (!device.open()) {
        report(event::TunDeviceFailed, {arg::text(param::Slot1, "init_vpnio_fd()")});
        return 0;
    }
    daemon.driver = &device;

    // The driver's ring events; without both the rings stay off and the packet device serves.
    static Runtime rt;
    rt.daemon = &daemon;
    rt.device = &device;
    if (daemon.settings.ring_threads != 0) {
        rt.sync_driver = platform::NamedEvent::open(vpn::kSyncDriverEvent);
        if (!rt.sync_driver)
            report(event::TunNoSyncDriverEvent);
        rt.sync_tunmgrd = platform::NamedEvent::open(vpn::kSyncTunmgrdEvent);
        if (!rt.sync_tunmgrd)
            report(event::TunNoSyncTunmgrdEvent);
    }

    // init_vpndrv_fd: the control device and the event the driver sets when a packet waits.
    if (!device.open_control() || !(rt.signal = platform::NamedEvent::open(vpn::kSignalEvent))) {
        report(event::TunControlDeviceFailed, {arg::error_number(param::Slot1, errno)});
        report(event::TunDeviceFailed, {arg::text(param::Slot1, "init_vpndrv_fd()")});
        return 0;
    }

    vpnapi::gorvak_init_nodes(false);
    if (vpn::PopulateFirewallAdapterList() < 0) {
        report(event::TunDeviceFailed, {arg::text(param::Slot1, "PopulateFirewallAdapterList()")});
        return 0;
    }
    daemon.is_local = [](std::uint32_t address) { return user::is_local_address(&address) != 0; };
    daemon.send_rekey_template = [](std::span<const std::uint8_t> body) {
        ConnHandle out;
        SendArguments args;
        args.body = body;
        return vpncomm_send_by_type(kIkehostd, static_cast<std::uint32_t>(MessageType::RekeyTemplate), &out,
                                    args, kSendTimeout, true);
    };
    daemon.send_request = [](std::uint32_t destination, MessageType type, std::uint32_t tunnel_id) {
        ConnHandle out;
        SendArguments args;
        args.tunnel_id = tunnel_id;
        return vpncomm_send_by_type(destination, static_cast<std::uint32_t>(type), &out, args, kSendTimeout,
                                    true);
    };
    send_kcrypt_params(daemon);
    daemon.config_watcher();
    if (device.control(ioctl::TunnelFlush, {}) != 0) {
        report(event::TunFlushFailed);
        return 0;
    }

    int workers = 0;
    while (workers < daemon.settings.thread_count &&
           start_thread([](const std::stop_token& stop) { worker(stop, rt); }))
        ++workers;
    if (workers == 0) {
        report(event::TunNoWorkers);
        return 0;
    }
    if (workers < daemon.settings.thread_count)
        report(event::TunFewerThreads,
               {arg::text(param::Slot1, "packet threads"), arg::integer(param::Slot2, workers),
                arg::integer(param::Slot3, daemon.settings.thread_count)});
    const bool rings = rt.sync_driver && rt.sync_tunmgrd;
    if (rings) {
        daemon.wake_ring = [] { rt.sync_tunmgrd->set(); };
        if (!start_thread([](const std::stop_token& stop) { ring_thread(stop, rt); })) {
            report(event::TunNoRingThread);
            return 1;
        }
    }
    vpncomm_trace("Regular Thread Count: %d, Shared Memory Threads: %d", workers, rings ? 1 : 0);
    if (daemon.settings.ring_threads == 0)
        report(event::TunRingsOff);
    else if (daemon.settings.polled)
        report(event::TunRingsPolled);
    if (!start_thread([](const std::stop_token& stop) { timer(stop, daemon); })) {
        report(event::TimerThreadNotStarted);
        return 1;
    }

    auto& state = channel();
    ListenRow row;
    // Tunnels come from the key-exchange and static-tunnel daemons, which run as root: the row of
    // a daemon peer admits only root and this program's account. (The gateway control daemon's row
    // would make every answer a raw body.)
    row.peer = kIkehostd;
    // The API library of a console account may connect too, for Reconfig alone.
    row.console_peer = kApiLibrary;
    row.handler = [](ConnHandle conn) { daemon.serve(std::move(conn)); };
    state.listen.push_back(std::move(row));
    if (vpncomm_listen() != 1) {
        report(event::TunChannelFailed, {arg::text(param::Object, "tunmgrd"),
                                         arg::text(param::Text2, "its message port could not be opened")});
        return 1;
    }
    start_thread(
        [](const std::stop_token& stop) { partner_wait(stop, daemon); });  // reported; start-up goes on
    report(event::TunStarted);
    if (ready)
        ready->set();
    vpncomm_server_loop();
    return 0;
}

}  // namespace korvell::tunmgrd
