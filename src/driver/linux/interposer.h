// The driver's place on one adapter: its two TAP devices and the hooks between them. Made in
// two steps, so that frames are redirected only once the driver is ready; undone in the
// reverse order, which leaves the adapter as it was.
#pragma once

#include <memory>

#include "driver/linux/rtnl.h"
#include "driver/linux/tap.h"

namespace korvell::linuxdrv {

class Interposer {
  public:
    // The TAP devices, up and hooked; the adapter itself is not touched yet. With `offloads`
    // both carry the virtio header (tap.h).
    static std::unique_ptr<Interposer> create(Rtnl& rtnl, const LinkInfo& adapter, bool offloads = false);
    ~Interposer();
    Interposer(const Interposer&) = delete;
    Interposer& operator=(const Interposer&) = delete;

    // Hooks the adapter: its frames now reach the driver.
    bool redirect();
    // Takes the hooks off the adapter; its frames flow past the driver again.
    void release();

    int adapter() const { return adapter_; }
    const Tap& lower() const { return lower_; }
    const Tap& upper() const { return upper_; }
    bool redirected() const { return redirected_; }
    // Follows the adapter's MTU, so that no frame is too large for a TAP.
    void set_mtu(Rtnl& rtnl, unsigned mtu);

  private:
    Interposer(int adapter, Tap lower, Tap upper);

    int adapter_;
    Tap lower_;
    Tap upper_;
    bool redirected_ = false;
};

}  // namespace korvell::linuxdrv
