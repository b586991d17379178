#include "driver/linux/tap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvell::linuxdrv {

namespace {
// What the device takes from the host unfinished: checksums and TCP over IPv4 in runs.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4;
}  // namespace

Tap Tap::create(const std::string& name, bool offloads) {
    Tap tap;
    if (name.size() >= IFNAMSIZ) {
        errno = ENAMETOOLONG;
        return tap;
    }
    Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return tap;
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0)
        return tap;
    // Refused offloads leave the header in place: frames then come whole and checksummed.
    if (offloads)
        (void)::ioctl(fd.get(), TUNSETOFFLOAD, kOffloads);
    const unsigned index = ::if_nametoindex(request.ifr_name);
    if (index == 0)
        return tap;
    tap.fd_ = std::move(fd);
    tap.index_ = static_cast<int>(index);
    tap.name_ = request.ifr_name;
    tap.offloads_ = offloads;
    return tap;
}

long Tap::read_frame(std::span<std::uint8_t> into) const {
    for (;;) {
        const auto got = ::read(fd_.get(), into.data(), into.size());
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

bool Tap::write_frame(std::span<const std::uint8_t> frame) const {
    for (;;) {
        const auto sent = ::write(fd_.get(), frame.data(), frame.size());
        if (sent < 0 && errno == EINTR)
            continue;
        return sent == static_cast<long>(frame.size());
    }
}

std::string tap_name(int adapter_index, bool upper) {
    return std::string(kTapPrefix) + std::to_string(adapter_index) + (upper ? "u" : "l");
}

bool is_our_tap(std::string_view link_name) {
    return link_name.starts_with(kTapPrefix);
}

}  // namespace korvell::linuxdrv
