// The proposals this daemon offers when it starts a negotiation: phase-1 transforms from the
// IKE policy, and the ESP, AH and IPComp proposals of quick mode from the VPN policy, each with
// a fresh SPI or CPI.
#pragma once

#include <cstdint>
#include <functional>

#include "daemons/ikehostd/policy.h"
#include "kits/kmpapi32/kmpapi32.h"
#include "messages/catalogue.h"

namespace korvell::ikehostd {

// The two reasons that event 4610535 gives for UDP encapsulation.
inline constexpr const char* kUdpEncapForNat = "a NAT lies on the path";
inline constexpr const char* kUdpEncapEnforced = "ikehostd.enforce_udp_encap asks for it";

inline constexpr std::size_t kMaxPhase1Transforms = 20;
inline constexpr std::uint16_t kEncapUdpTunnel = 61443;

// NAT states of an ISAKMP SA.
inline constexpr std::uint32_t kNatUnknown = 0;
inline constexpr std::uint32_t kNatPeerTranslated = 1;
inline constexpr std::uint32_t kNatBehind = 2;
inline constexpr std::uint32_t kNatNone = 3;

struct ProposalSettings {
    bool enable_udp_encap = false;
    bool enforce_udp_encap = false;
    // A random value r with min(a, b) <= r < max(a, b).
    std::function<std::uint32_t(std::uint32_t, std::uint32_t)> random;
    int debug = 0;
    std::uint32_t gateway = 0;  // host order, named in the events
};
std::uint32_t random_in_range(std::uint32_t a, std::uint32_t b);

// A transform list, an attribute list and a long-value buffer, released on every way out.
struct KitLists {
    kmp::TransformList* transforms = nullptr;
    kmp::AttributeList* attributes = nullptr;
    kmp::Buffer* long_value = nullptr;

    KitLists() = default;
    ~KitLists();
    KitLists(const KitLists&) = delete;
    KitLists& operator=(const KitLists&) = delete;
    // Makes both lists; false when the kit cannot.
    bool create();
};

// Adds a life duration in seconds: up to 65535 as a basic attribute, a longer one as a 4-byte
// value in network order.
bool add_life_duration(KitLists& lists, std::uint16_t type, std::uint32_t seconds);

// The event of a phase-1 transform attribute that the kit does not take, by attribute type;
// the offer and the answer to a gateway's offer share them.
msg::Id phase1_attribute_event(std::uint16_t type);

// Each failing kit call is reported by its own event, then the whole build once more.
int build_phase1_proposal(kmp::ProposalList* list, const IkePolicy& ike, AuthMethod method,
                          kmp::ExchangeMode mode, std::uint32_t gateway);
int build_phase2_proposals(kmp::ProposalList* list, const VpnPolicy* vpn, std::uint32_t nat_state,
                           const ProposalSettings& settings);

}  // namespace korvell::ikehostd
