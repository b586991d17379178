// The statictund program as installed, run in a network namespace of its own with its own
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

#include "lib/libvpn/keystore.h"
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

std::string key(std::string_view plain) {
    std::array<std::uint8_t, vpn::kKeystoreBlobMax> blob{};
    const int n =
        vpn::keystore_encrypt(blob, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    return n > 0 ? vpn::binkey_to_hex(std::span(blob).first(static_cast<std::size_t>(n))) : "-";
}

int run_in_namespace(const fs::path& install) {
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up())
        return kNoNamespace;
    ::setenv("VURIROZOD", install.c_str(), 1);
    fs::copy_file(fs::path(KORVELL_STAGE_DIR) / "config.cf", install / "config.cf");
    // A resolver file of this install directory's own; the end points below are dotted, so
    // nothing is resolved.
    std::ofstream(install / "resolv.conf") << "nameserver 127.0.0.53\n";
    const auto auth = key("0x0102030405060708090a0b0c0d0e0f1011121314");
    const auto aes = key("0x000102030405060708090a0b0c0d0e0f");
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
    std::atomic<bool> stop{false};
    std::thread tunmgrd([&] {
        while (!stop) {
            if (platform::wait_readable(listener.get(), 200ms) != platform::Readiness::Ready)
                continue;
            ConnHandle conn = std::make_unique<vpncomm_conn>();
            conn->socket = platform::accept_connection(listener.get());
            conn->peer = 5;
            for (;;) {
                int status = -1;
                vpncomm_receive(conn.get(), 5, status);
                if (status != kMessage)
                    break;
                const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
                {
                    const std::lock_guard hold(lock);
                    deletes_all += type == MessageType::DeleteAll;
                    adds += type == MessageType::Add && vpncomm_unpack_tunnel(*conn) != nullptr;
                }
                seen.notify_all();
                vpncomm_send_response(&conn, 5, response_type(type), vpncomm_msg_tunnel_id(conn.get()), 0, 5,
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
        const std::string program = std::string(KORVELL_STAGE_DIR) + "/statictund";
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (daemon < 0)
        return finish(kNoStart);
    bool reloaded = false;
    {
        std::unique_lock hold(lock);
        reloaded = seen.wait_for(hold, 20s, [&] { return deletes_all > 0 && adds > 0; }) &&
                   deletes_all == 1 && adds == 1;
    }
    if (!reloaded) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
        return finish(kNoReload);
    }

    // A cut and an oversize message, then a request that must still be served.
    for (const std::uint32_t length : {0x10000u, 100u}) {
        auto raw = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(422)});
        std::vector<std::uint8_t> bytes = {0x56, std::uint8_t(length), std::uint8_t(length >> 8), 0, 0, 2};
        bytes.resize(30, 0);
        platform::send_all(raw.get(), bytes);
    }
    vpncomm_reset(3);
    vpncomm_init_ports();
    ConnHandle conn;
    const int dumped = vpncomm_send_dump(&conn, 5, 10, true);
    const bool alive = dumped == 0 && fs::exists(install / "statictund_tunnel.log");

    toggle->set();
    int status = -1;
    ::waitpid(daemon, &status, 0);
    if (!alive)
        return finish(kNotAlive);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return finish(kNoCleanExit);
    return finish(kPassed);
}

TEST(StatictundProgram, LoadsVpnCfIntoTheTunnelDaemonAndOutlivesBadMessages) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const fs::path install = fs::temp_directory_path() / ("statictund-program-" + std::to_string(::getpid()));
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
}  // namespace korvell::statictund
