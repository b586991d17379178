// The driver configuration tool `vpn`: switches the engine, loads the interface, spoof,
// port-control and short-lived port tables, flushes the tunnels, and sets and prints the
// driver's parameter tree. The driver is reached through a link that a test replaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libuser/event.h"
#include "lib/libuser/ifacecf.h"
#include "lib/libuser/qovl_msg.h"

namespace korvell::drvutil {

// Control codes the tool sends itself.
namespace code {
inline constexpr std::uint32_t VpnDisable = 0xCD143030;
inline constexpr std::uint32_t VpnEnable = 0xCD143034;
inline constexpr std::uint32_t PortControl = 0xCD143058;
inline constexpr std::uint32_t SetIfParms = 0xCD14307C;
inline constexpr std::uint32_t SpoofAdd = 0xCD143080;
inline constexpr std::uint32_t SpoofFlush = 0xCD143084;
inline constexpr std::uint32_t TunnelFlush = 0xCD1430A4;
inline constexpr std::uint32_t ShortlivedPorts = 0xCD1430F0;
inline constexpr std::uint32_t TunnelDump = 0xCD1430F4;
}  // namespace code

// What the tool asks of the driver. Each answers 0, or -1 when the driver refused or could not
// be reached (the device layer has reported it when a context text was given).
class DriverLink {
  public:
    virtual ~DriverLink() = default;
    // STATS_DESCRIBE and STATS_GET_VALUES: the value bytes of the answer into `out`.
    virtual int describe(const std::string& path, std::vector<std::uint8_t>& out) = 0;
    virtual int get(const std::string& path, std::vector<std::uint8_t>& out) = 0;
    virtual int set(const std::string& path, std::span<const std::uint8_t> value) = 0;
    // Any other request; `returned` receives the bytes answered.
    virtual int control(std::uint32_t code, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output, std::size_t& returned,
                        std::uint32_t context_text) = 0;
    virtual int port_control(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode,
                             std::uint32_t extra) = 0;
};

// One adapter as the interface command sees it: its name and addresses with their masks
// (network byte order), first address first.
struct Adapter {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses;
};

// What the tool takes from its host: output, reports, texts, configuration and files.
struct ToolHost {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    std::function<void(std::uint32_t msgid, user::ParamList params)> report;
    std::function<std::string(std::uint32_t id)> text;        // a resource or message text; empty: none
    std::function<std::string(std::string_view key)> config;  // empty when the key is absent
    // The lines of a named configuration file with host sections applied; false when it cannot be opened.
    std::function<bool(const std::string& path, std::vector<std::string>& lines)> read_lines;
    std::function<std::vector<Adapter>()> adapters;
    // interfaces.cf read by its one parser; false when the file cannot be opened.
    std::function<bool(std::vector<user::iface_cf_record>& entries)> interface_entries;
    std::function<std::uint16_t(std::string_view name, std::string_view protocol)> service_port;  // 0 unknown
    // Every IPv4 address of a host name (network order); empty when it does not resolve.
    std::function<std::vector<std::uint32_t>(const std::string& name)> resolve;
    std::string interfaces_cf, spoof_cf, portcontrol_cf, filter_cf, entgroup_cf;
    // Opens the driver; `stats` opens it without setting the client mode. Null: it did not open.
    std::function<std::unique_ptr<DriverLink>(bool stats)> open;
};

// The whole program after the library's start: the exit code.
int run_vpn(std::span<const std::string> arguments, ToolHost& host);

}  // namespace korvell::drvutil
