// The driver's four devices on Linux: a SEQPACKET socket each in the run directory, served on
// a thread of their own. The kernel names every opener, so each open is classed as the
// driver's owner (root or the driver's own account), the product's group, or anyone else, and
// the engine's device rules decide from that. The named events of the driver are files of the
// run directory too, and the log buffer is a memfd that the log device hands to its opener.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "driver/common/host.h"
#include "driver/common/vpnioctl.h"
#include "platform/descriptor.h"

namespace korvell::linuxdrv {

struct DeviceSettings {
    std::string directory;                 // where the sockets go; the run directory when empty
    uid_t owner = static_cast<uid_t>(-1);  // the driver's own account; the process's when -1
    gid_t group = static_cast<gid_t>(-1);  // the product's group; none when -1
    bool adapter_link = true;              // serve the adapter edges' table (InstallAdapterLink)
    // The control table the requests go to.
    engine::ControlAnswer (*dispatch)(engine::ControlRequest& request) = engine::VpnControlDispatch;
};

// The product's group by its name ("korvell"), or -1 when the system has none.
gid_t ProductGroup();

// The socket of a device in a directory: <directory>/Vpn, /VpnPacket, /VpnLog, /VpnIoctl.
std::string DevicePath(const std::string& directory, engine::DeviceKind device);

// Plugs the adapter table of the driver's adapter edges into the control requests
// (SET_IF_PARMS, INTERFACE_GET, the Windows section's bits and Packet Control).
void InstallAdapterLink();

class DeviceServer {
  public:
    explicit DeviceServer(DeviceSettings settings);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Starts the device layer of the engine, gives it the shared log buffer, creates the four
    // sockets and starts serving. Opens and closes work from here on; reads, writes and
    // control requests are refused until make_ready(). False (errno set) when a socket or the
    // log buffer cannot be made; nothing is left behind then.
    bool start();
    // Creates the driver's named events, then has `hook` put the adapters' frames through the
    // driver, and only once it has serves reads, writes and control requests: the service and
    // the tools see the driver ready no earlier than its adapters are. False when an event cannot
    // be created yet or `hook` answered false (call again after the start-up interval).
    bool make_ready(const std::function<bool()>& hook = {});
    // Stops serving, closes every open (as its closes would), removes the sockets and closes
    // the named events. Runs before the engine stops.
    void stop();

  private:
    void serve();
    struct Sessions;

    DeviceSettings settings_;
    platform::UniqueFd wake_;
    platform::UniqueFd log_area_;
    std::span<std::uint8_t> log_buffer_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::unique_ptr<Sessions> sessions_;
};

// The host services behind the engine's named events and shared areas. The program's Host
// forwards EventCreate, EventSet, EventReset, AreaMap and AreaUnmap here.
engine::NtStatus DeviceEventCreate(engine::EventId event);
void DeviceEventSet(engine::EventId event);
void DeviceEventReset(engine::EventId event);
std::optional<std::uint32_t> DeviceAreaMap(engine::SharedArea area, std::span<std::uint8_t> bytes);
void DeviceAreaUnmap(engine::SharedArea area);
// Closes every named event (after the driver stopped).
void DeviceEventsClose();

// The name of an engine event in the run directory.
std::string DeviceEventName(engine::EventId event);

}  // namespace korvell::linuxdrv
