// The console's two address routines: a strict dotted-quad parser, and a resolver that
// remembers what it resolved, so that comparing gateways by address asks the resolver once.
#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/vpnconsole/core/api.h"
#include "platform/address_text.h"

namespace korvell::console {

inline constexpr std::uint32_t kUnresolved = 0xFFFFFFFFu;

// Four groups of 1-3 decimal digits, each at most 255, single dots, nothing after: the address
// in network byte order. nullopt for anything else.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text);
using platform::dotted;
// The same for a window's field.
inline QString dotted_text(std::uint32_t address) {
    return QString::fromStdString(dotted(address));
}

class HostCache {
  public:
    // Looks a name up; the default asks the system's resolver for its first IPv4 address.
    using Lookup = std::function<std::optional<std::uint32_t>(const std::string& name)>;
    explicit HostCache(Lookup lookup = {});

    // The address of a dotted text or a name: from the cache, else looked up and remembered.
    // kUnresolved when it cannot be resolved (nothing is remembered then).
    std::uint32_t resolve(const std::string& text);
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::uint32_t address;
        std::string name;
    };
    Lookup lookup_;
    std::deque<Entry> entries_;  // newest first, at most kLimit
    static constexpr std::size_t kLimit = 256;
};

// Whether the edited gateway's address names another gateway already: `others` are all the
// stored gateways, of which the one equal (all 500 bytes) to `before` is the one being edited.
bool address_taken(HostCache& cache, const std::vector<VantaSecurityGateway>& others,
                   const VantaSecurityGateway& before, const VantaSecurityGateway& edited);

}  // namespace korvell::console
