// The benchmark's baseline for frames outside any tunnel: the driver's own two TAP devices and
// hooks on one adapter, with nothing between them but a copy. Both devices carry the virtio
// header with checksum offload and TSO, as the driver's do, so one read or write moves up to
// 64 KB of TCP and the header passes through unchanged. What the driver adds on top of this is
// the engine.
//
//   bench_relay ADAPTER     relays until SIGTERM or SIGINT, then leaves the adapter as it was
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/linux/fd.h"
#include "driver/linux/interposer.h"
#include "driver/linux/rtnl.h"
#include "driver/linux/vnet.h"

namespace {

using korvell::linuxdrv::Fd;
using korvell::linuxdrv::Interposer;
using korvell::linuxdrv::Rtnl;
using korvell::linuxdrv::Tap;

// Room for the largest run the device hands over, with its virtio header.
constexpr std::size_t kFrameRoom =
    sizeof(korvell::linuxdrv::vnet::Header) + korvell::linuxdrv::vnet::kLargestFrame;
enum Watched : std::size_t { Lower, Upper, Stop, kWatched };

// Moves every frame that waits on one device to the other.
void drain(const Tap& from, const Tap& to, std::array<std::uint8_t, kFrameRoom>& frame) {
    for (;;) {
        const long got = from.read_frame(frame);
        if (got <= 0)
            return;
        to.write_frame(std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(got)));
    }
}

int fail(std::string_view what) {
    std::fprintf(stderr, "bench_relay: %.*s (%s)\n", static_cast<int>(what.size()), what.data(),
                 std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_relay ADAPTER\n");
        return 2;
    }
    const std::string_view name = argv[1];
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const Fd stop(::signalfd(-1, &stops, SFD_CLOEXEC));

    Rtnl rtnl;
    if (!rtnl.valid() || !stop.valid())
        return fail("cannot open rtnetlink");
    std::unique_ptr<Interposer> path;
    for (const auto& link : rtnl.links())
        if (link.name == name)
            path = Interposer::create(rtnl, link, true);
    if (!path || !path->redirect())
        return fail("cannot interpose on the adapter");
    std::printf("relaying\n");
    std::fflush(stdout);

    static std::array<std::uint8_t, kFrameRoom> frame{};
    std::array<pollfd, kWatched> watched{};
    watched[Lower] = {path->lower().fd(), POLLIN, 0};
    watched[Upper] = {path->upper().fd(), POLLIN, 0};
    watched[Stop] = {stop.get(), POLLIN, 0};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            break;
        if (watched[Stop].revents != 0)
            break;
        if (watched[Lower].revents & POLLIN)
            drain(path->lower(), path->upper(), frame);
        if (watched[Upper].revents & POLLIN)
            drain(path->upper(), path->lower(), frame);
    }
    path->release();
    return 0;
}
