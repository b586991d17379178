// Links and addresses through rtnetlink: listing, following changes, and the few settings the
// driver makes on its own devices. No tool is run and no tool output is read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/linux/fd.h"

namespace korvell::linuxdrv {

struct LinkInfo {
    int index = 0;
    std::string name;
    std::uint16_t type = 0;   // ARPHRD_*
    std::uint32_t flags = 0;  // IFF_*
    std::uint32_t mtu = 0;
    std::array<std::uint8_t, 6> address{};
    std::string kind;        // IFLA_INFO_KIND ("veth", "bridge", "tun", ...)
    std::string slave_kind;  // IFLA_INFO_SLAVE_KIND ("bridge" for a bridge port)
    int master = 0;

    bool up() const;
    bool running() const;  // IFF_RUNNING: the carrier is there
};

struct AddressInfo {
    int index = 0;
    std::uint32_t address = 0;  // network order
    std::uint8_t prefix = 0;
};

enum class LinkEventKind { LinkChanged, LinkRemoved, AddressAdded, AddressRemoved };

struct LinkEvent {
    LinkEventKind kind;
    LinkInfo link;        // for link events
    AddressInfo address;  // for address events
};

// One rtnetlink socket for requests. Every call waits for the kernel's answer and returns false
// (errno set) on a refusal.
class Rtnl {
  public:
    Rtnl();
    bool valid() const { return socket_.valid(); }

    std::vector<LinkInfo> links();
    std::optional<LinkInfo> link(int index);
    std::vector<AddressInfo> addresses(int index = 0);

    bool set_up(int index, bool up);
    bool set_mtu(int index, std::uint32_t mtu);
    // No IPv6 link-local address on the device, so that the host itself never sends on it.
    bool set_no_ipv6_addresses(int index);

    // The tc filters on one clsact hook of a link (parent ingress or egress), as (priority, handle).
    struct FilterId {
        std::uint16_t priority;
        std::uint32_t handle;
    };
    std::vector<FilterId> filters(int index, bool ingress);

  private:
    std::vector<LinkInfo> get_links(bool dump, int index);
    bool request(void* message, const std::function<void(const void*)>& each = {});

    Fd socket_;
    std::uint32_t sequence_ = 0;
    std::uint32_t port_ = 0;
};

// A socket subscribed to link and IPv4 address changes.
class LinkMonitor {
  public:
    LinkMonitor();
    bool valid() const { return socket_.valid(); }
    int fd() const { return socket_.get(); }
    // Reads what is waiting without blocking and calls back for each change; false when the
    // kernel had to drop changes, so that the caller must look at every link afresh.
    bool drain(const std::function<void(const LinkEvent&)>& each);

  private:
    Fd socket_;
};

}  // namespace korvell::linuxdrv
