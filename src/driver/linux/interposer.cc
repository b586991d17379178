#include "driver/linux/interposer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "driver/linux/hooks.h"

namespace korvell::linuxdrv {

namespace {

// No IPv6 on a TAP device: the host must never send on it itself, or its frames would be taken
// for the adapter's. The address mode alone stops the link-local address; the switch, where
// IPv6 exists, stops the rest.
void keep_host_off(Rtnl& rtnl, const Tap& tap) {
    rtnl.set_no_ipv6_addresses(tap.index());
    const std::string path = "/proc/sys/net/ipv6/conf/" + tap.name() + "/disable_ipv6";
    const Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.valid())
        (void)!::write(file.get(), "1", 1);
}

bool bring_up(Rtnl& rtnl, const Tap& tap, unsigned mtu) {
    keep_host_off(rtnl, tap);
    if (mtu != 0)
        rtnl.set_mtu(tap.index(), mtu);
    return rtnl.set_up(tap.index(), true);
}

}  // namespace

Interposer::Interposer(int adapter, Tap lower, Tap upper)
    : adapter_(adapter), lower_(std::move(lower)), upper_(std::move(upper)) {}

std::unique_ptr<Interposer> Interposer::create(Rtnl& rtnl, const LinkInfo& adapter, bool offloads) {
    Tap lower = Tap::create(tap_name(adapter.index, false), offloads);
    if (!lower.valid())
        return nullptr;
    Tap upper = Tap::create(tap_name(adapter.index, true), offloads);
    if (!upper.valid())
        return nullptr;
    if (!bring_up(rtnl, lower, adapter.mtu) || !bring_up(rtnl, upper, adapter.mtu))
        return nullptr;
    if (!Hooks::attach_taps(adapter.index, lower.index(), upper.index()))
        return nullptr;
    return std::unique_ptr<Interposer>(new Interposer(adapter.index, std::move(lower), std::move(upper)));
}

Interposer::~Interposer() {
    release();
}

bool Interposer::redirect() {
    if (!redirected_)
        redirected_ = Hooks::attach_adapter(adapter_, lower_.index(), upper_.index());
    return redirected_;
}

void Interposer::release() {
    if (redirected_)
        Hooks::detach_adapter(adapter_);
    redirected_ = false;
}

void Interposer::set_mtu(Rtnl& rtnl, unsigned mtu) {
    rtnl.set_mtu(lower_.index(), mtu);
    rtnl.set_mtu(upper_.index(), mtu);
}

}  // namespace korvell::linuxdrv
