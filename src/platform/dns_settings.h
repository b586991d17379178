// The DNS settings of a link through systemd-resolved on the system bus: its servers and search
// domains, read, set and reverted. Without libsystemd, or without a bus, nothing opens and the
// caller keeps to the resolver file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::platform {

struct SearchDomain {
    std::string name;
    bool route_only = false;  // used to route queries, never appended to a short name
    bool operator==(const SearchDomain&) const = default;
};

struct LinkDnsSettings {
    std::vector<std::string> servers;  // IPv4 dotted or IPv6 text, in resolved's order
    std::vector<SearchDomain> domains;
    bool operator==(const LinkDnsSettings&) const = default;
};

class ResolvedBus {
  public:
    // The system bus, or the bus at this address (a test's own). Nothing when it cannot be
    // reached.
    static std::unique_ptr<ResolvedBus> open(std::string_view address = {});
    virtual ~ResolvedBus() = default;

    // True when resolved holds its name on the bus.
    virtual bool running() = 0;
    // What resolved has for the link, its global settings left out; nothing when it cannot be asked.
    virtual std::optional<LinkDnsSettings> link_settings(int ifindex) = 0;
    // Each false when resolved refused or did not answer.
    virtual bool set_link_servers(int ifindex, const std::vector<std::string>& servers) = 0;
    virtual bool set_link_domains(int ifindex, const std::vector<SearchDomain>& domains) = 0;
    // Drops every setting that was made for the link over the bus.
    virtual bool revert_link(int ifindex) = 0;
};

}  // namespace korvell::platform
