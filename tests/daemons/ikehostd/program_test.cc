// The ikehostd program as installed, run in a network namespace of its own with its own
// install directory, against a stand-in for the tunnel daemon on the real ports.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/libvpn/tunnel_record.h"
#include "lib/libvpnapi/channel.h"
#include "platform/named_event.h"
#include "platform/socket.h"

namespace korvell::ikehostd {
namespace {

namespace fs = std::filesystem;
using namespace vpnapi;
using namespace std::chrono_literals;

// Each step of the child has its own exit code, so that a failure names its step.
enum Step : int {
    kPassed = 0,
    kNoNamespace = 10,
    kNoToggleEvent,
    kNoListener,
    kNoStart,
    kNoReload,
    kNotAlive,
    kNoCleanExit,
};

bool loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, true) &&
                    ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

int run_in_namespace(const fs::path& install) {
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up())
        return kNoNamespace;
    ::setenv("VURIROZOD", install.c_str(), 1);
    fs::copy_file(fs::path(KORVELL_STAGE_DIR) / "config.cf", install / "config.cf");
    // A resolver file of this install directory's own; every address below is dotted.
    std::ofstream(install / "resolv.conf") << "nameserver 127.0.0.53\n";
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
    std::atomic<bool> stop{false};
    std::thread tunmgrd([&] {
        while (!stop) {
            if (platform::wait_readable(listener.get(), 200ms) != platform::Readiness::Ready)
                continue;
            ConnHandle conn = std::make_unique<vpncomm_conn>();
            conn->socket = platform::accept_connection(listener.get());
            conn->peer = 2;
            for (;;) {
                int status = -1;
                vpncomm_receive(conn.get(), 5, status);
                if (status != kMessage)
                    break;
                const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
                if (type == MessageType::Add) {
                    auto t = vpncomm_unpack_tunnel(*conn);
                    const std::lock_guard hold(lock);
                    templates += t && (t->record.flags.get() & 0x100) != 0;
                }
                seen.notify_all();
                vpncomm_send_response(&conn, 2, response_type(type), vpncomm_msg_tunnel_id(conn.get()), 0, 5,
                                      false);
            }
        }
    });
    auto finish = [&](int code) {
        stop = true;
        tunmgrd.join();
        return code;
    };

    const pid_t daemon = ::fork();
    if (daemon == 0) {
        const std::string program = std::string(KORVELL_STAGE_DIR) + "/ikehostd";
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (daemon < 0)
        return finish(kNoStart);
    bool loaded = false;
    {
        std::unique_lock hold(lock);
        loaded = seen.wait_for(hold, 20s, [&] { return templates > 0; }) && templates == 1;
    }
    if (!loaded) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
        return finish(kNoReload);
    }
    // The console is refused before Startup, with status 8.
    vpncomm_reset(9);
    vpncomm_init_ports();
    ConnHandle conn;
    const int refused = vpncomm_send_dump(&conn, 2, 10, true);
    const bool alive = refused == 8;

    toggle->set();
    int status = -1;
    ::waitpid(daemon, &status, 0);
    if (!alive)
        return finish(kNotAlive);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return finish(kNoCleanExit);
    return finish(kPassed);
}

TEST(IkehostdProgram, LoadsThePolicyFilesAndSendsTheirTemplate) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const fs::path install = fs::temp_directory_path() / ("ikehostd-program-" + std::to_string(::getpid()));
    fs::create_directories(install);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(run_in_namespace(install));
    int status = -1;
    ::waitpid(child, &status, 0);
    fs::remove_all(install);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace)
        GTEST_SKIP() << "network namespaces are not available";
    EXPECT_EQ(WEXITSTATUS(status), kPassed) << "the step that failed (see Step)";
}

}  // namespace
}  // namespace korvell::ikehostd
