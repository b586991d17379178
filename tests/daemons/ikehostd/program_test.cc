// The ikehostd program as installed, run in a network namespace of its own with its own
// install directory, against a stand-in for the tunnel daemon on the real ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "daemons/program_in_namespace.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/event.h"
#include "lib/libvpn/tunnel_record.h"
#include "lib/libvpnapi/channel.h"
#include "platform/device.h"
#include "platform/named_event.h"
#include "platform/socket.h"

namespace korvell::ikehostd {
namespace {

namespace fs = std::filesystem;
using namespace vpnapi;
using namespace std::chrono_literals;

// Each step of the child has its own exit code, so that a failure names its step.
enum Step : int {
    kPassed = programtest::kPassed,
    kNoNamespace = programtest::kNoNamespace,
    kNoToggleEvent,
    kNoListener,
    kNoStart,
    kNoReload,
    kNotReady,
    kNotAlive,
    kNoCleanExit,
    kStayedUp,
    kNoLogPort,
    kNotLogged,
};

// A stand-in for the log service on the log port: the events that arrived, once the program ended.
class LoggedEvents {
  public:
    LoggedEvents()
        : listener_(platform::tcp_listen(
              {htonl(platform::kLoopbackAddress),
               static_cast<std::uint16_t>(htons(user::msgIPC_port_number(user::ipc::kLogPort)))},
              16)) {}
    bool listening() const { return listener_.get() >= 0; }
    // Every event id sent so far, from each connection the program opened.
    std::vector<std::uint32_t> ids() {
        std::vector<std::uint32_t> out;
        while (platform::wait_readable(listener_.get(), 0ms) == platform::Readiness::Ready) {
            auto peer = platform::accept_connection(listener_.get());
            std::vector<std::uint8_t> bytes, chunk(4096);
            for (long got; platform::wait_readable(peer.get(), 1s) == platform::Readiness::Ready &&
                           (got = platform::receive_some(peer.get(), chunk)) > 0;)
                bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
            constexpr std::size_t kIdAt = 36;
            for (std::size_t at = 0; at + kIdAt + 4 <= bytes.size();) {
                const auto word = [&](std::size_t i) {
                    return bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                           static_cast<std::uint32_t>(bytes[i + 3]) << 24;
                };
                const std::uint32_t length = word(at);
                if (length < kIdAt + 4)
                    break;
                out.push_back(word(at + kIdAt));
                at += length;
            }
        }
        return out;
    }

  private:
    platform::UniqueFd listener_;
};

int run_in_namespace(const fs::path& install) {
    // Every address below is dotted, so nothing is resolved.
    if (!programtest::enter_namespace(install))
        return kNoNamespace;
    // The gateway authenticates with certificates, so no key goes to the kit's key file.
    std::ofstream(install / "netent.cf")
        << "SG local IP 127.0.0.1 ENABLE_IKE 1 PHASE1_ID 127.0.0.1\n"
           "SG gw IP 192.0.2.9 ENABLE_IKE 1 PHASE1_ID gw.lab AUTH_METHOD RSA_SIG\n"
           "HOST me IP 127.0.0.1\n"
           "SUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n"
           "SG broken IP 192.0.2.300 ENABLE_IKE 1\n";
    std::ofstream(install / "ikephase1.cf") << "IKEPOL ike AUTH_ALG SHA1 ENC_ALG 3DES KE_TYPE GROUP2\n";
    std::ofstream(install / "vpnpolicy.cf")
        << "VPNPOL vpn TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 ENC_ALG 3DES\n";
    std::ofstream(install / "vpnsp.cf")
        << "SP_HANDLE 1 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST "
           "LOC_ENT_NAME me REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local "
           "REM_SG gw\n";
    // A peer-recovery file that cannot be read is reported, and the start goes on.
    fs::create_directory(install / "isakmp_sa_active.pr");
    auto toggle =
        platform::NamedEvent::create("CorvexDaemonToggleEvent", platform::EventReset::Manual, false);
    if (!toggle)
        return kNoToggleEvent;

    auto listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), htons(421)}, 8);
    if (!listener)
        return kNoListener;
    std::mutex lock;
    std::condition_variable seen;
    int templates = 0;
    programtest::StandInDaemon tunmgrd(std::move(listener), 2, [&](MessageType type, vpncomm_conn& conn) {
        if (type == MessageType::Add) {
            auto t = vpncomm_unpack_tunnel(conn);
            const std::lock_guard hold(lock);
            templates += t && (t->record.flags.get() & 0x100) != 0;
        }
        seen.notify_all();
    });
    auto finish = [&](int code) {
        tunmgrd.stop();
        return code;
    };

    const pid_t daemon = programtest::start_program("ikehostd");
    if (daemon < 0)
        return finish(kNoStart);
    bool loaded = false;
    {
        std::unique_lock hold(lock);
        loaded = seen.wait_for(hold, 20s, [&] { return templates > 0; }) && templates == 1;
    }
    if (!loaded) {
        programtest::kill_program(daemon);
        return finish(kNoReload);
    }
    // The API library's start looks for this event; it is set once the start-up notices are out.
    auto ready = platform::NamedEvent::open("IKEHOSTDaemonEvent");
    if (!ready || ready->wait(20s) != platform::WaitResult::Signaled) {
        programtest::kill_program(daemon);
        return finish(kNotReady);
    }
    // The console is refused before Startup, with status 8.
    vpncomm_reset(9);
    vpncomm_init_ports();
    ConnHandle conn;
    const int refused = vpncomm_send_dump(&conn, 2, 10, true);
    const bool alive = refused == 8;

    toggle->set();
    const bool clean = programtest::ended_cleanly(daemon);
    if (!alive)
        return finish(kNotAlive);
    if (!clean)
        return finish(kNoCleanExit);
    return finish(kPassed);
}

// A stand-in for the driver's control device that takes every request but the port control.
void serve_refusing_port_control() {
    auto listener = platform::DeviceListener::listen(platform::run_directory() + "/VpnIoctl", 0666);
    if (!listener)
        return;
    std::thread([listener = std::move(*listener)]() mutable {
        for (;;) {
            if (platform::wait_readable(listener.fd(), 100ms) != platform::Readiness::Ready)
                continue;
            auto session = listener.accept();
            if (!session || !session->answer_open(platform::kDeviceOk))
                continue;
            std::thread([session = std::move(*session)]() mutable {
                constexpr platform::DeviceStatus kAccessDenied = 0xC0000022;
                while (auto request = session.receive())
                    session.reply(request->code == user::drv_code::PortControl ? kAccessDenied
                                                                               : platform::kDeviceOk);
            }).detach();
        }
    }).detach();
}

// A driver that cannot let the IKE port through: the daemon stops by itself at start-up, before
// it says that it is ready. (With loopback alone it opens no IKE socket and asks nothing.)
int run_with_a_refusing_driver(const fs::path& install) {
    if (!programtest::enter_namespace(install))
        return kNoNamespace;
    if (std::system("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.2/24 dev v0 && "
                    "ip link set v0 up && ip link set v1 up") != 0)
        return kNoNamespace;
    LoggedEvents log;
    if (!log.listening())
        return kNoLogPort;
    serve_refusing_port_control();
    auto toggle =
        platform::NamedEvent::create("CorvexDaemonToggleEvent", platform::EventReset::Manual, false);
    if (!toggle)
        return kNoToggleEvent;
    const pid_t daemon = programtest::start_program("ikehostd");
    if (daemon < 0)
        return kNoStart;
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(daemon, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            programtest::kill_program(daemon);
            return kStayedUp;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return kNoCleanExit;
    auto ready = platform::NamedEvent::open("IKEHOSTDaemonEvent");
    if (ready && ready->wait(0ms) == platform::WaitResult::Signaled)
        return kNotReady;
    // It stopped for the port control, and said so: the refusal, then the dispatcher's failure.
    const auto ids = log.ids();
    const auto refused = std::ranges::find(ids, 4610603u);
    return refused != ids.end() && std::find(refused, ids.end(), 4660026u) != ids.end() ? kPassed
                                                                                        : kNotLogged;
}

TEST(IkehostdProgram, LoadsThePolicyFilesAndSendsTheirTemplate) {
    programtest::run_in_child("ikehostd", run_in_namespace);
}

TEST(IkehostdProgram, StopsAtStartUpWhenTheDriverCannotLetTheIkePortThrough) {
    programtest::run_in_child("ikehostd", run_with_a_refusing_driver);
}

}  // namespace
}  // namespace korvell::ikehostd
