// The statictund program as installed, run in a network namespace of its own with its own
// install directory, against a stand-in for the tunnel daemon on the real ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "daemons/program_in_namespace.h"
#include "lib/libvpnapi/channel.h"
#include "platform/named_event.h"
#include "platform/socket.h"

namespace korvell::statictund {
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
    kNotAlive,
    kNoCleanExit,
};

int run_in_namespace(const fs::path& install) {
    // The end points below are dotted, so nothing is resolved.
    if (!programtest::enter_namespace(install))
        return kNoNamespace;
    const auto auth = programtest::sealed_key("0x0102030405060708090a0b0c0d0e0f1011121314");
    const auto aes = programtest::sealed_key("0x000102030405060708090a0b0c0d0e0f");
    std::ofstream(install / "vpn.cf")
        << "1 2 0 - 192.0.2.2 192.0.2.1 0 TUNNEL - - - - 192.0.2.2 255.255.255.255 "
           "AH_NONE 0 "
        << auth << " ESP_AES_SHA1 0x1001 " << aes << " 198.51.100.0 255.255.255.0 AH_NONE 0 " << auth
        << " ESP_AES_SHA1 0x1002 " << aes << "\n";
    auto toggle =
        platform::NamedEvent::create("CorvexDaemonToggleEvent", platform::EventReset::Manual, false);
    if (!toggle)
        return kNoToggleEvent;

    // The tunnel daemon's stand-in on its default port.
    auto listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), htons(421)}, 8);
    if (!listener)
        return kNoListener;
    std::mutex lock;
    std::condition_variable seen;
    int deletes_all = 0, adds = 0;
    programtest::StandInDaemon tunmgrd(std::move(listener), 5, [&](MessageType type, vpncomm_conn& conn) {
        {
            const std::lock_guard hold(lock);
            deletes_all += type == MessageType::DeleteAll;
            adds += type == MessageType::Add && vpncomm_unpack_tunnel(conn) != nullptr;
        }
        seen.notify_all();
    });
    auto finish = [&](int code) {
        tunmgrd.stop();
        return code;
    };

    const pid_t daemon = programtest::start_program("statictund");
    if (daemon < 0)
        return finish(kNoStart);
    bool reloaded = false;
    {
        std::unique_lock hold(lock);
        reloaded = seen.wait_for(hold, 20s, [&] { return deletes_all > 0 && adds > 0; }) &&
                   deletes_all == 1 && adds == 1;
    }
    if (!reloaded) {
        programtest::kill_program(daemon);
        return finish(kNoReload);
    }

    // A cut and an oversize message, then a request that must still be served.
    programtest::send_bad_messages(422);
    vpncomm_reset(3);
    vpncomm_init_ports();
    ConnHandle conn;
    const int dumped = vpncomm_send_dump(&conn, 5, 10, true);
    const bool alive = dumped == 0 && fs::exists(install / "statictund_tunnel.log");

    toggle->set();
    const bool clean = programtest::ended_cleanly(daemon);
    if (!alive)
        return finish(kNotAlive);
    if (!clean)
        return finish(kNoCleanExit);
    return finish(kPassed);
}

TEST(StatictundProgram, LoadsVpnCfIntoTheTunnelDaemonAndOutlivesBadMessages) {
    programtest::run_in_child("statictund", run_in_namespace);
}

}  // namespace
}  // namespace korvell::statictund
