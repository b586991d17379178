// Echo requests on a loopback of the test's own: a thread in a network namespace of its own,
// whose loopback takes frames of Ethernet's size.
#include "platform/echo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace korvell::platform {
namespace {

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network order
constexpr int kLoopbackMtu = 1500;
constexpr std::size_t kFits = 1500 - 20 - 8;  // the IP and echo headers come first

// The calling thread in a fresh network namespace whose loopback is up with Ethernet's MTU, and
// whose ping sockets every group may open; false where the test may not do so.
bool private_loopback() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const UniqueFd range(::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC));
    const std::string all = "0 2147483647";
    if (!range || ::write(range.get(), all.data(), all.size()) != static_cast<ssize_t>(all.size()))
        return false;
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_mtu = kLoopbackMtu;
    if (!control || ::ioctl(control.get(), SIOCSIFMTU, &request) != 0)
        return false;
    request.ifr_flags = IFF_UP;
    return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

TEST(EchoProbe, AnEchoThatFitsIsAnsweredAndOneTooBigIsRefusedWhole) {
    std::thread([] {
        if (::geteuid() != 0 || !private_loopback())
            GTEST_SKIP() << "needs root";
        auto probe = EchoProbe::open(std::chrono::milliseconds(500));
        ASSERT_TRUE(probe);
        std::uint16_t sequence = 41;
        EXPECT_EQ(probe->echo(kLoopback, std::vector<std::uint8_t>(kFits, 0x50), sequence, 0),
                  EchoResult::Answered);
        EXPECT_EQ(sequence, 42);
        EXPECT_EQ(probe->echo(kLoopback, std::vector<std::uint8_t>(kFits + 1, 0x50), sequence, 0),
                  EchoResult::TooBig);
        EXPECT_EQ(probe->echo(kLoopback, {}, sequence, 0), EchoResult::Answered);
        EXPECT_EQ(sequence, 44);
    }).join();
}

}  // namespace
}  // namespace korvell::platform
