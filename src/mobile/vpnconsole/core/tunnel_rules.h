// What the Tunnels page and the tunnel dialogs decide: the texts of a VPN policy's settings,
// the automatic network mask, and the page's working list of tunnels, whose additions reach
// the library only once the gateway itself was stored.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {

QString hash_text(std::uint8_t value);
QString cipher_text(std::uint8_t value);
QString compression_text(std::uint8_t value);
QString group_text(std::uint8_t value);
QString mode_text(std::uint8_t mode);
QString protocol_text(bool use_ah);
QString tunnel_state_text(std::uint8_t state);
// The policy name, or "Custom*" for a tunnel's private policy.
QString policy_name_text(const VantaSecureTunnel& tunnel);

struct TunnelSummary {
    QString protocol, hash, cipher, compression, mode, group, volume, lifetime, inactivity;
};
// A policy's settings as the tunnel dialogs show them. `hide_algorithms` (a downloaded tunnel)
// shows "Any" for what the gateway decides.
TunnelSummary summarize(const VantaVpnPolicy& policy, bool hide_algorithms = false);

// The mask that follows a typed network address (host order): the class default, widened to
// every non-zero octet when the address has bits outside it.
std::uint32_t automatic_mask(std::uint32_t address, std::uint32_t current_mask);

// The tunnels of one gateway while its sheet is open.
class TunnelList {
  public:
    struct Item {
        VantaSecureTunnel tunnel;
        bool is_new = false;  // not yet given to the library
    };

    void load(Api& api, const char* gateway);
    const std::vector<Item>& items() const { return items_; }

    void add(const VantaSecureTunnel& tunnel) { items_.push_back({tunnel, true}); }
    // Modifies a stored tunnel at once; a new one only here. The message of a failure.
    std::optional<Str> modify(Api& api, std::size_t index, const VantaSecureTunnel& tunnel);
    std::optional<Str> remove(Api& api, std::size_t index);
    // Once the gateway was stored as one that downloads its tunnels: its stored tunnels, read
    // again under its final address, lose those that are not up. New tunnels stay for the commit.
    void drop_for_download(Api& api, const char* gateway);
    // Adds the new tunnels under the gateway's (final) address. One message per failure.
    std::vector<Str> commit(Api& api, const char* gateway);

  private:
    std::vector<Item> items_;
};

}  // namespace korvell::console
