// The NAT rules of natpool.cf: on a cluster node they rewrite the protected networks of a
// tunnel that another node owns when it is added. A rule maps a real address range to a NAT
// range, for the tunnels of one handle or of any.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libvpn/tunnel_record.h"

namespace korvell::tunmgrd {

namespace nat_flag {
inline constexpr std::uint32_t Candidate = 0x10;
inline constexpr std::uint32_t Applies = 0x2000000;
}  // namespace nat_flag

// Addresses in host order.
struct NatRule {
    std::uint32_t real_first = 0;
    std::uint32_t real_last = 0;
    std::uint32_t nat_first = 0;
    std::uint32_t nat_last = 0;
    bool source = false;       // else a destination rule
    std::uint32_t handle = 0;  // 0: any tunnel
};

// The rule of one line of natpool.cf; nothing for a comment, a line without "action=nat" or a
// line whose tunnel or either range is unusable.
std::optional<NatRule> nat_rule_of(std::string_view line);

class NatRules {
  public:
    // Reads the file afresh; false when it cannot be opened, which keeps the old rules.
    bool load(const std::string& path);
    bool empty() const;
    // Rewrites direction 1's network by the source rule and direction 2's by the destination
    // rule of the tunnel's handle (else of any), for a NAT tunnel owned elsewhere.
    void apply(vpn::TunnelRecord& record) const;

  private:
    mutable std::mutex lock_;
    std::vector<NatRule> rules_;  // the file's last rule first
};

}  // namespace korvell::tunmgrd
