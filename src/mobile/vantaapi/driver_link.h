// The library's access to the packet driver: its control device, the list of network adapters
// with their addresses, the ports the user has opened and the port-control type, the file
// portcontrol.cf from which those are loaded into the driver at its next start, and the
// statistics with the baselines that let the caller clear the counters it shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/vantaapi/vantaapi.h"

namespace korvell::vantaapi {

struct AdapterEntry {
    std::string name;
    std::uint32_t index = 0;
    std::vector<std::uint32_t> addresses;  // network order
    VantaAdapterStatus baseline{};
};

// A statistic of the driver by name, and where its value goes in a record.
struct StatisticName {
    std::string_view name;
    std::size_t offset;
    std::size_t size;
};

struct PortEntry {
    std::uint32_t protocol = 0;
    std::uint32_t port = 0;
    bool written = false;
    bool from_driver = false;
};

// What the driver link asks of the driver; a test puts its own in place.
struct DriverAccess {
    std::function<bool()> open;
    std::function<void()> close;
    // A parameter path's value bytes (or its description); nothing when the driver refuses.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::string& path)> get;
    std::function<std::optional<std::vector<std::uint8_t>>(const std::string& path)> describe;
    std::function<bool(const std::string& path, std::span<const std::uint8_t> value)> set;
    std::function<bool(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode)> port_control;
    std::function<std::vector<AdapterEntry>()> adapters;
};
DriverAccess device_access();

class DriverLink {
  public:
    explicit DriverLink(DriverAccess access) : access_(std::move(access)) {}

    unsigned open();
    unsigned close();
    bool is_open() const { return open_; }

    unsigned rebuild_adapters();
    std::vector<AdapterEntry> adapters();
    // Lookups by address (network order).
    std::optional<std::uint32_t> adapter_of(std::uint32_t address);
    std::string adapter_name_of(std::uint32_t address);
    bool is_local(std::uint32_t address);
    bool holds_local(std::uint32_t destination, std::uint32_t mask);

    unsigned next_adapter(VantaAdapter& adapter);
    unsigned adapter_list(VantaAdapter* buffer, unsigned* size);

    unsigned add_port(const VantaPortControl& entry);
    unsigned remove_port(const VantaPortControl& entry);
    unsigned next_port(VantaPortControl& entry);
    unsigned port_list(VantaPortControl* buffer, unsigned* size);
    unsigned port_type(VantaPortControlType& type);
    unsigned set_port_type(VantaPortControlType type);
    // Reads the driver's port list into the list (entries marked as the driver's).
    unsigned read_driver_ports();
    // Rewrites portcontrol.cf in `directory` when the list changed.
    unsigned write_port_file(const std::string& directory);
    bool ports_changed() const { return ports_changed_; }

    unsigned statistics(const VantaAdapter& adapter, VantaAdapterStatus& status);
    unsigned clear_statistics(const VantaAdapter& adapter);
    unsigned driver_statistics(VantaDriverStatistics& statistics, bool subtract = true);
    unsigned clear_driver_statistics();

  private:
    unsigned read_status(AdapterEntry& adapter, VantaAdapterStatus& status);
    void insert_port(PortEntry entry);
    unsigned change_port(const VantaPortControl& entry, std::uint32_t mode);
    unsigned read_by_names(const std::string& path, std::uint8_t* record,
                           std::span<const StatisticName> table);

    DriverAccess access_;
    bool open_ = false;
    std::shared_mutex lock_;
    std::vector<AdapterEntry> adapters_;
    std::vector<PortEntry> ports_;
    bool ports_changed_ = false;
    VantaDriverStatistics baseline_{};
};

}  // namespace korvell::vantaapi
