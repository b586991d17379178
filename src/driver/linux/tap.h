// A TAP device owned by the driver: it lives as long as its descriptor, so a killed driver
// leaves none behind. Without offloads the kernel hands it frames already segmented and
// checksummed; with them every frame carries the virtio header (vnet.h) and TCP over IPv4 may
// come and go in runs of up to 64 KB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/linux/fd.h"

namespace korvell::linuxdrv {

// Every TAP device of the driver carries this prefix; link tracking never binds one.
inline constexpr std::string_view kTapPrefix = "kvt";

class Tap {
  public:
    // Creates the device; invalid() on failure with errno set.
    static Tap create(const std::string& name, bool offloads = false);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    int index() const { return index_; }
    const std::string& name() const { return name_; }
    // Every frame read or written carries the virtio header.
    bool offloads() const { return offloads_; }

    // One frame a call; -1 with EAGAIN when none waits.
    long read_frame(std::span<std::uint8_t> into) const;
    bool write_frame(std::span<const std::uint8_t> frame) const;

  private:
    Fd fd_;
    int index_ = 0;
    std::string name_;
    bool offloads_ = false;
};

// The names of the two devices of an adapter: the lower one meets the adapter's ingress, the
// upper one its egress.
std::string tap_name(int adapter_index, bool upper);
bool is_our_tap(std::string_view link_name);

}  // namespace korvell::linuxdrv
