// The frame redirection: a clsact hook with a few eBPF instructions on each of four points.
// Adapter ingress goes to the lower TAP and adapter egress to the upper one, unless the frame
// carries our mark. A frame written to the lower TAP is marked and sent out of the adapter; one
// written to the upper TAP is marked and received by the adapter. The mark is cleared where a
// marked frame passes, so the host never sees it.
#pragma once

#include <cstdint>

namespace korvell::linuxdrv {

// The skb mark of the frames the driver itself puts on an adapter (below 2^31: it is compared
// as a signed immediate).
inline constexpr std::uint32_t kFrameMark = 0x4b56504e;

// The hooks of one adapter and its two TAP devices.
class Hooks {
  public:
    // Hooks the two TAP devices: from here on, what the driver writes reaches the adapter.
    static bool attach_taps(int adapter, int lower_tap, int upper_tap);
    // Hooks the adapter itself: from here on its frames go to the driver.
    static bool attach_adapter(int adapter, int lower_tap, int upper_tap);
    // Removes the driver's hooks from the adapter, and its clsact qdisc when nothing else uses it.
    static bool detach_adapter(int adapter);
    // Removes the driver's hooks from every link; the count of links mended, -1 on failure.
    static int detach_all();
};

}  // namespace korvell::linuxdrv
