// Tunnel records made from protocol SA records: the template that lets traffic to a protected
// network start a negotiation.
#pragma once

#include "daemons/ikehostd/sadb.h"
#include "lib/libvpn/tunnel_record.h"

namespace korvell::ikehostd {

namespace tunflag {
inline constexpr std::uint32_t Dynamic = 0x2;
inline constexpr std::uint32_t PassThrough = 0x10;
inline constexpr std::uint32_t Template = 0x100;
inline constexpr std::uint32_t Suspended = 0x200;
inline constexpr std::uint32_t Always = 0x100000;
inline constexpr std::uint32_t OwnedHere = 0x200000;
}  // namespace tunflag

inline constexpr std::uint16_t kTunnelTypeAh = 0x10;
inline constexpr std::uint16_t kTunnelTypeEsp = 0x20;
inline constexpr std::uint16_t kTunnelTypeCompression = 0x100;

// The template tunnel of a record: no SPIs and no keys.
vpn::Tunnel make_template(const PsaRecord& psa);

}  // namespace korvell::ikehostd
