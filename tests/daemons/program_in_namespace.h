// A daemon program as installed, run in a network namespace of its own with an install directory
// of its own: the scaffolding that the daemons' program tests share. The test body runs in a
// forked child, which ends with the number of the step that failed.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/libvpn/keystore.h"
#include "lib/libvpnapi/channel.h"
#include "platform/socket.h"

namespace korvell::programtest {

namespace fs = std::filesystem;

// The child's exit codes that every test shares; a test numbers its own steps after these.
inline constexpr int kPassed = 0;
inline constexpr int kNoNamespace = 10;

inline bool loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, true) &&
                    ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

// In the child: a new network namespace with its loopback up, VURIROZOD naming `install`, the
// staged config.cf and a resolver file of the install directory's own. False without a namespace.
inline bool enter_namespace(const fs::path& install) {
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up())
        return false;
    ::setenv("VURIROZOD", install.c_str(), 1);
    fs::copy_file(fs::path(KORVELL_STAGE_DIR) / "config.cf", install / "config.cf");
    std::ofstream(install / "resolv.conf") << "nameserver 127.0.0.53\n";
    return true;
}

// Starts a program of the stage directory; its process id, or -1.
inline pid_t start_program(const char* name) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string program = std::string(KORVELL_STAGE_DIR) + "/" + name;
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits for a program to end; whether it ended by itself with status 0.
inline bool ended_cleanly(pid_t pid) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline void kill_program(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A key as vpn.cf holds it: sealed by the key store, in hex ("-" when it cannot be sealed).
inline std::string sealed_key(std::string_view plain) {
    std::array<std::uint8_t, vpn::kKeystoreBlobMax> blob{};
    const int n =
        vpn::keystore_encrypt(blob, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    return n > 0 ? vpn::binkey_to_hex(std::span(blob).first(static_cast<std::size_t>(n))) : "-";
}

// A message cut short and one longer than the message area, each on a connection of its own, to
// a daemon's loopback port.
inline void send_bad_messages(std::uint16_t port) {
    for (const std::uint32_t length : {0x10000u, 100u}) {
        auto raw = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(port)});
        std::vector<std::uint8_t> bytes = {0x56, std::uint8_t(length), std::uint8_t(length >> 8), 0, 0, 2};
        bytes.resize(30, 0);
        platform::send_all(raw.get(), bytes);
    }
}

// A stand-in for another daemon on a loopback port: it takes one connection at a time and answers
// every message with success, after `seen` has looked at it. `peer` is the daemon number that
// the stand-in answers.
class StandInDaemon {
  public:
    using Seen = std::function<void(vpnapi::MessageType, vpnapi::vpncomm_conn&)>;

    StandInDaemon(platform::UniqueFd listener, std::uint32_t peer, Seen seen)
        : listener_(std::move(listener)),
          thread_([this, peer, seen = std::move(seen)] { serve(peer, seen); }) {}
    ~StandInDaemon() { stop(); }
    StandInDaemon(const StandInDaemon&) = delete;
    StandInDaemon& operator=(const StandInDaemon&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    static constexpr int kReceiveSeconds = 5;
    static constexpr std::chrono::milliseconds kPoll{200};

    void serve(std::uint32_t peer, const Seen& seen) {
        using namespace vpnapi;
        while (!stop_) {
            if (platform::wait_readable(listener_.get(), kPoll) != platform::Readiness::Ready)
                continue;
            ConnHandle conn = std::make_unique<vpncomm_conn>();
            conn->socket = platform::accept_connection(listener_.get());
            conn->peer = peer;
            for (;;) {
                int status = -1;
                vpncomm_receive(conn.get(), kReceiveSeconds, status);
                if (status != kMessage)
                    break;
                const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
                seen(type, *conn);
                vpncomm_send_response(&conn, peer, response_type(type), vpncomm_msg_tunnel_id(conn.get()), 0,
                                      kReceiveSeconds, false);
            }
        }
    }

    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs `body` in a forked child with a fresh install directory named for the test, and checks
// the step it ended with; skips without root or network namespaces.
inline void run_in_child(const std::string& name, int (*body)(const fs::path& install)) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const fs::path install = fs::temp_directory_path() / (name + "-program-" + std::to_string(::getpid()));
    fs::create_directories(install);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body(install));
    int status = -1;
    ::waitpid(child, &status, 0);
    fs::remove_all(install);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace)
        GTEST_SKIP() << "network namespaces are not available";
    EXPECT_EQ(WEXITSTATUS(status), kPassed) << "the step that failed (see Step)";
}

}  // namespace korvell::programtest
