// The tunmgrd program as installed, with statictund beside it, in a network namespace of its own
// with its own install directory. The test stands in for the driver on the packet and control
// devices: it sees the tunnels arrive, hands up a ping and takes back its ESP form; and for the
// log service, to see that a driver that will not answer, or lacks a device or an event, ends
// the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "daemons/program_in_namespace.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/event.h"
#include "lib/libvpn/crypto_ring.h"
#include "lib/libvpn/ip.h"
#include "lib/libvpnapi/channel.h"
#include "platform/device.h"
#include "platform/named_event.h"
#include "platform/socket.h"

namespace korvell::tunmgrd {
namespace {

namespace fs = std::filesystem;
using namespace vpnapi;
using namespace std::chrono_literals;

enum Step : int {
    kPassed = programtest::kPassed,
    kNoNamespace = programtest::kNoNamespace,
    kNoDevice,
    kNoStart,
    kNotReady,
    kNoTunnel,
    kNoEsp,
    kNotAlive,
    kNotEnded,
    kNotReported,
};

constexpr std::uint32_t kTunnelAdd = 0xCD1430A0;
constexpr std::uint32_t kTunnelFlush = 0xCD1430A4;
constexpr platform::DeviceStatus kUnsuccessful = 0xC0000001;
constexpr std::uint16_t kOwnPort = 421;  // the daemon's own message port

// The driver's side of the packet and control devices: answers every control request (a
// parameter describe with `describe_status`, as an empty list), queues packets for reads and
// keeps what the daemon writes.
struct FakeDriver {
    platform::DeviceStatus describe_status = platform::kDeviceOk;
    std::mutex lock;
    std::vector<std::uint32_t> controls;
    std::vector<vpn::TunnelRecord> tunnels;
    std::deque<std::vector<std::uint8_t>> to_daemon;
    std::vector<std::vector<std::uint8_t>> from_daemon;
    std::atomic<bool> stop{false};

    void serve(platform::DeviceListener& listener) {
        std::vector<std::thread> sessions;
        while (!stop) {
            if (platform::wait_readable(listener.fd(), 100ms) != platform::Readiness::Ready)
                continue;
            auto session = listener.accept();
            if (!session)
                continue;
            session->answer_open(platform::kDeviceOk);
            sessions.emplace_back([this, s = std::move(*session)]() mutable { run(s); });
        }
        for (auto& t : sessions)
            t.join();
    }

    void run(platform::DeviceSession& s) {
        while (!stop) {
            if (platform::wait_readable(s.fd(), 100ms) != platform::Readiness::Ready)
                continue;
            const auto request = s.receive();
            if (!request)
                return;
            std::unique_lock hold(lock);
            switch (request->op) {
                case platform::DeviceOp::Control:
                    controls.push_back(request->code);
                    if (request->code == kTunnelAdd && request->input.size() == sizeof(vpn::TunnelRecord)) {
                        vpn::TunnelRecord r;
                        std::memcpy(&r, request->input.data(), sizeof r);
                        tunnels.push_back(r);
                    }
                    if (request->code == user::drv_code::StatsDescribe)
                        s.reply(describe_status,
                                describe_status == platform::kDeviceOk ? request->input
                                                                       : std::span<const std::uint8_t>{},
                                request->output_length);
                    else
                        s.reply(platform::kDeviceOk);
                    break;
                case platform::DeviceOp::Read:
                    if (to_daemon.empty()) {
                        s.reply(platform::kDeviceOk, {}, request->output_length);
                    } else {
                        const auto packet = std::move(to_daemon.front());
                        to_daemon.pop_front();
                        s.reply(platform::kDeviceOk, packet, request->output_length);
                    }
                    break;
                case platform::DeviceOp::Write:
                    from_daemon.emplace_back(request->input.begin(), request->input.end());
                    s.reply(platform::kDeviceOk);
                    break;
            }
        }
    }
};

// The log service's port: keeps every byte reported to it.
struct LogService {
    platform::UniqueFd listener;
    std::mutex lock;
    std::vector<std::uint8_t> bytes;
    std::atomic<bool> stop{false};

    void serve() {
        std::vector<platform::UniqueFd> open;
        std::array<std::uint8_t, 4096> chunk{};
        while (!stop) {
            if (platform::wait_readable(listener.get(), 20ms) == platform::Readiness::Ready)
                open.push_back(platform::accept_connection(listener.get()));
            for (const auto& c : open)
                while (platform::wait_readable(c.get(), 0ms) == platform::Readiness::Ready) {
                    const long n = platform::receive_some(c.get(), chunk);
                    if (n <= 0)
                        break;
                    std::lock_guard hold(lock);
                    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
                }
        }
    }
    // Whether a message with this id arrived (its header holds the id in host order).
    bool saw(msg::Id event) {
        const std::uint32_t id = event.value;
        std::uint8_t pattern[sizeof id];
        std::memcpy(pattern, &id, sizeof id);
        std::lock_guard hold(lock);
        return std::search(bytes.begin(), bytes.end(), std::begin(pattern), std::end(pattern)) != bytes.end();
    }
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int run_in_namespace(const fs::path& install) {
    if (!programtest::enter_namespace(install))
        return kNoNamespace;
    if (std::system("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && "
                    "ip link set v0 up && ip link set v1 up") != 0)
        return kNoNamespace;
    std::ofstream(install / "config.cf", std::ios::app)
        << "tunmgrd.notify_statictund=1\ntunmgrd.notify_ikehostd=0\ntunmgrd.encrypt_sleep_quantum=100\n";
    const auto auth = programtest::sealed_key("0x0102030405060708090a0b0c0d0e0f1011121314");
    const auto aes = programtest::sealed_key("0x000102030405060708090a0b0c0d0e0f");
    std::ofstream(install / "vpn.cf")
        << "1 2 0 - 192.0.2.2 192.0.2.1 0 TUNNEL - - - - 10.1.0.0 255.255.0.0 "
           "AH_NONE 0 "
        << auth << " ESP_AES_SHA1 0x1001 " << aes << " 198.51.100.0 255.255.255.0 AH_NONE 0 " << auth
        << " ESP_AES_SHA1 0x1002 " << aes << "\n";

    // The daemons end when this is set; they need it to exist.
    auto toggle =
        platform::NamedEvent::create("CorvexDaemonToggleEvent", platform::EventReset::Manual, false);
    const std::string run_dir = platform::run_directory();
    auto listener = platform::DeviceListener::listen(run_dir + "/Vpn", 0600);
    auto control = platform::DeviceListener::listen(run_dir + "/VpnIoctl", 0600);
    auto signal = platform::NamedEvent::create("VpnSignalEvent", platform::EventReset::Auto, false);
    if (!listener || !control || !signal || !toggle)
        return kNoDevice;
    FakeDriver driver;
    std::thread device([&] { driver.serve(*listener); });
    std::thread control_device([&] { driver.serve(*control); });
    std::vector<pid_t> children;
    auto finish = [&](int code) {
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        driver.stop = true;
        device.join();
        control_device.join();
        return code;
    };

    children.push_back(programtest::start_program("tunmgrd"));
    const bool ready = wait_until(
        [] {
            auto event = platform::NamedEvent::open("TUNMGRDaemonEvent");
            return event && event->is_set();
        },
        20s);
    if (!ready) {
        int status = 0;
        const pid_t done = ::waitpid(children.front(), &status, WNOHANG);
        std::fprintf(stderr, "tunmgrd %s, status %d, controls %zu\n", done == 0 ? "runs" : "ended", status,
                     driver.controls.size());
        return finish(kNotReady);
    }
    children.push_back(programtest::start_program("statictund"));
    const bool loaded = wait_until(
        [&] {
            std::lock_guard hold(driver.lock);
            return !driver.tunnels.empty();
        },
        20s);
    if (!loaded)
        return finish(kNoTunnel);
    std::uint32_t tunnel_id = 0;
    {
        std::lock_guard hold(driver.lock);
        if (driver.controls.empty() ||
            std::find(driver.controls.begin(), driver.controls.end(), kTunnelFlush) == driver.controls.end())
            return finish(kNoTunnel);
        tunnel_id = driver.tunnels.front().tunnel_id;
    }

    // An 84-byte ping from the local network out through direction 1 (vpn.cf's second group): 152
    // bytes of ESP.
    std::vector<std::uint8_t> packet(sizeof(vpn::VpnPacketHeader) + 84, 0x5A);
    vpn::VpnPacketHeader h{};
    h.command = static_cast<std::uint8_t>(vpn::PacketCommand::Encapsulate);
    h.tunnel_id = tunnel_id;
    h.sequence = 1;
    std::memcpy(packet.data(), &h, sizeof h);
    auto ip = std::span(packet).subspan(sizeof h);
    const std::uint8_t head[20] = {0x45, 0, 0, 84, 0, 1, 0, 0, 64, 1, 0, 0, 10, 1, 0, 5, 198, 51, 100, 9};
    std::copy(std::begin(head), std::end(head), ip.begin());
    vpn::ip::set_header_checksum(ip.first(20));
    {
        std::lock_guard hold(driver.lock);
        driver.to_daemon.push_back(packet);
    }
    signal->set();
    const bool sent = wait_until(
        [&] {
            std::lock_guard hold(driver.lock);
            return !driver.from_daemon.empty();
        },
        10s);
    if (!sent)
        return finish(kNoEsp);
    {
        std::lock_guard hold(driver.lock);
        const auto& out = driver.from_daemon.front();
        // From the client's address to the gateway's, under the outbound SPI.
        const std::uint8_t outer[] = {192, 0, 2, 2, 192, 0, 2, 1, 0, 0, 0x10, 0x02};
        if (out.size() != sizeof h + 152 || out[sizeof h + 9] != 50 ||
            !std::equal(std::begin(outer), std::end(outer), out.begin() + sizeof h + 12))
            return finish(kNoEsp);
    }

    // A cut message and an oversize one; the daemon still answers a Delete afterwards.
    programtest::send_bad_messages(kOwnPort);
    vpncomm_reset(5);
    vpncomm_init_ports();
    ConnHandle conn;
    const int deleted = vpncomm_send_delete(&conn, 3, 0x05FFFFF0, 45, true);
    if (deleted != 0) {
        int status = 0;
        const pid_t done = ::waitpid(children.front(), &status, WNOHANG);
        std::fprintf(stderr, "delete answered %d; tunmgrd %s, status 0x%x\n", deleted,
                     done == 0 ? "runs" : "ended", status);
        return finish(kNotAlive);
    }
    return finish(kPassed);
}

// What the daemon lacks at start, and the events and the exit code with which it then ends,
// never ready.
struct StartFailure {
    platform::DeviceStatus describe_status;
    bool packet_device;
    bool signal_event;
    bool own_port_taken;
    std::array<msg::Id, 2> events;
    int exit_code;
};
constexpr StartFailure kStartFailures[] = {
    // The parameter describe refused.
    {kUnsuccessful, true, true, false, {msg::event::TunDriverSilent, msg::event::TunDriverSilent}, 0},
    // No packet device: init_vpnio_fd().
    {platform::kDeviceOk, false, true, false, {msg::event::TunDeviceFailed, msg::event::TunDeviceFailed}, 0},
    // No VpnSignalEvent: init_vpndrv_fd().
    {platform::kDeviceOk,
     true,
     false,
     false,
     {msg::event::TunControlDeviceFailed, msg::event::TunDeviceFailed},
     0},
    // Its own port in use: the message channel cannot open, once the threads run.
    {platform::kDeviceOk, true, true, true, {msg::event::TunChannelFailed, msg::event::TunChannelFailed}, 1},
};

template <std::size_t Case>
int run_with_failing_driver(const fs::path& install) {
    const StartFailure& c = kStartFailures[Case];
    if (!programtest::enter_namespace(install))
        return kNoNamespace;
    // The daemon layer ends a daemon that cannot open this.
    auto toggle =
        platform::NamedEvent::create("CorvexDaemonToggleEvent", platform::EventReset::Manual, false);
    const std::string run_dir = platform::run_directory();
    auto control = platform::DeviceListener::listen(run_dir + "/VpnIoctl", 0600);
    auto packet = c.packet_device ? platform::DeviceListener::listen(run_dir + "/Vpn", 0600) : std::nullopt;
    auto signal = c.signal_event
                      ? platform::NamedEvent::create("VpnSignalEvent", platform::EventReset::Auto, false)
                      : std::nullopt;
    LogService log;
    log.listener = platform::tcp_listen(
        {htonl(platform::kLoopbackAddress), htons(static_cast<std::uint16_t>(user::ipc::kDefaultLogPort))},
        8);
    const platform::UniqueFd taken =
        c.own_port_taken ? platform::tcp_listen({htonl(platform::kLoopbackAddress), htons(kOwnPort)}, 1)
                         : platform::UniqueFd();
    if (!toggle || !control || (c.packet_device && !packet) || (c.signal_event && !signal) || !log.listener ||
        (c.own_port_taken && !taken))
        return kNoDevice;
    FakeDriver driver;
    driver.describe_status = c.describe_status;
    std::thread control_device([&] { driver.serve(*control); });
    std::thread packet_device([&] {
        if (packet)
            driver.serve(*packet);
    });
    std::thread log_service([&] { log.serve(); });
    auto finish = [&](int code) {
        driver.stop = true;
        log.stop = true;
        control_device.join();
        packet_device.join();
        log_service.join();
        return code;
    };

    const pid_t daemon = programtest::start_program("tunmgrd");
    int status = -1;
    if (!wait_until([&] { return ::waitpid(daemon, &status, WNOHANG) == daemon; }, 20s)) {
        programtest::kill_program(daemon);
        return finish(kNotEnded);
    }
    auto ready = platform::NamedEvent::open("TUNMGRDaemonEvent");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != c.exit_code || (ready && ready->is_set())) {
        std::fprintf(stderr, "case %zu: tunmgrd ended with status 0x%x\n", Case, status);
        return finish(kNotEnded);
    }
    for (const msg::Id event : c.events)
        if (!wait_until([&] { return log.saw(event); }, 5s))
            return finish(kNotReported);
    return finish(kPassed);
}

TEST(TunmgrdProgram, EndsAtStartWithItsEventsAndExitCodeWhenTheDriverOrItsPortFallsShort) {
    programtest::run_in_child("tunmgrd-silent", run_with_failing_driver<0>);
    programtest::run_in_child("tunmgrd-no-packet-device", run_with_failing_driver<1>);
    programtest::run_in_child("tunmgrd-no-signal", run_with_failing_driver<2>);
    programtest::run_in_child("tunmgrd-port-taken", run_with_failing_driver<3>);
}

TEST(TunmgrdProgram, CarriesAStaticTunnelsPingAndOutlivesBadMessages) {
    programtest::run_in_child("tunmgrd", run_in_namespace);
}

}  // namespace
}  // namespace korvell::tunmgrd
