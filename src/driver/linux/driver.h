// The driver on Linux: it binds every Ethernet adapter it should interpose on, follows adapters
// as they come, change and go, redirects their frames only once it is ready, and on a stop
// takes itself off every adapter again. A killed driver leaves hooks that drop every frame
// (nothing passes unchecked) until the next start or `plmxvpn --detach` mends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/linux/adapter_choice.h"
#include "driver/winnt/support/offload.h"

namespace korvell::linuxdrv {

struct DriverSettings {
    AdapterChoice adapters;
    std::uint32_t mtu_reduction = 0;  // MTUAdj
    std::optional<std::uint32_t> prevent_non_ip;
    // SoftwareIpsecOffload: the IPsec task in software on every adapter; off when unset.
    std::optional<ndis::IpsecCapabilities> software_offload;
    std::uint32_t scale_factor = 0;
    // Stores a ScaleFactor the driver chose for a fast adapter.
    bool (*store_scale_factor)(std::uint32_t scale) = nullptr;
    std::string state_file;  // what the driver changed on each adapter, for --detach
    // Wait before each attempt to create the named events that make the driver ready.
    std::chrono::milliseconds startup_interval{5000};
};

// Runs until `stop_fd` becomes readable (or a fatal error). The devices are opened from the
// start; once the named events exist and every adapter's frames are redirected, the devices
// serve requests and `ready` is called. Answers the process's exit code.
int RunDriver(const DriverSettings& settings, int stop_fd, const std::function<void()>& ready);

// The engine's modules in load order and the adapter edges' settings, with the host already
// installed; false (and nothing left started) when the tunnels' area cannot be made.
bool EngineStart(const DriverSettings& settings);
void EngineStop();

// Takes the driver's hooks off every adapter and puts back what the state file records; the
// count of adapters mended, -1 on failure.
int DetachAll(const std::string& state_file);

}  // namespace korvell::linuxdrv
