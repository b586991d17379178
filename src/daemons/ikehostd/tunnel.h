// Tunnel records made from protocol SA records: the template that lets traffic to a protected
// network start a negotiation.
#pragma once

#include <optional>
#include <string>
#include "daemons/ikehostd/proposals.h"
#include "daemons/ikehostd/sadb.h"

#include "lib/libvpn/tunnel_record.h"

namespace korvell::ikehostd {

namespace tunflag {
inline constexpr std::uint32_t Dynamic = 0x2;
inline constexpr std::uint32_t PassThrough = 0x10;
inline constexpr std::uint32_t Template = 0x100;
inline constexpr std::uint32_t Expired = 0x80;
inline constexpr std::uint32_t Suspended = 0x200;
inline constexpr std::uint32_t Always = 0x100000;
inline constexpr std::uint32_t OwnedHere = 0x200000;
inline constexpr std::uint32_t UdpAllowed = 0x400000;
// The tunnel daemon sends keep-alives on the UDP-encapsulated path of a record behind a NAT.
inline constexpr std::uint32_t KeepAlive = 0x1000000;
// The tunnel that announces a redundant pair of networks (cluster ownership).
inline constexpr std::uint32_t Primary = 0x2000000;
}  // namespace tunflag

inline constexpr std::uint16_t kTunnelTypeAh = 0x10;
inline constexpr std::uint16_t kTunnelTypeEsp = 0x20;
inline constexpr std::uint16_t kTunnelTypeCompression = 0x100;

struct InstanceOptions {
    std::uint32_t lifetime_cap = 0;  // minutes; the ISAKMP policy's lifetime
    bool udp_allowed = false;
    // A tunnel-mode instance runs UDP-encapsulated when encapsulation is enabled and either a
    // NAT lies between the peers or encapsulation is enforced, as the proposal offered it.
    bool enable_udp_encap = false;
    bool enforce_udp_encap = false;
    std::uint32_t nat_state = kNatUnknown;
    int lifetime_threshold = 1;
    int bytecount_threshold = 90;
};

// The cluster's part of a record's tunnel: the owned-here and primary bits and the owner's node
// index, as the record holds them now.
void set_ownership(vpn::TunnelRecord& r, const PsaRecord& psa);

// The template tunnel of a record: no SPIs and no keys; the limits take the thresholds of
// `options` under the record's own lifetime cap.
vpn::Tunnel make_template(const PsaRecord& psa, const InstanceOptions& options = {});

// The negotiated tunnel of a record from its SPIs and key bytes: nothing when a direction lacks
// the keys its transforms need.
std::optional<vpn::Tunnel> make_instance(const PsaRecord& psa, const InstanceOptions& options);

// A tunnel as the debug events of its Add and Delete name it: its handle, template or instance,
// the gateway and the networks on either side.
std::string hand_off_text(const vpn::TunnelRecord& r);

}  // namespace korvell::ikehostd
