// Tunnel handles: the 12 bytes that name a tunnel by its owning daemon, its number and its
// peer, and the one text form in which every program writes a handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/wire.h"

namespace korvell::user {

// Owners, the top byte of the tunnel id.
enum class tunnel_owner : std::uint8_t {
    KeyExchange = 2,  // "isakmp"
    Mobile = 4,       // "mobile"
    Static = 5,       // "static"
};

// Bit 31 of the handle word: the owner and number stand in the tunnel id (the long text form).
inline constexpr std::uint32_t kHandleLongForm = 0x80000000;
// The tunnel number shown in the text form: bit 0 is never part of it.
inline constexpr std::uint32_t kTunnelNumberShown = 0x00fffffe;
inline constexpr int kTunnelOwnerShift = 24;
// The longest text form and its NUL.
inline constexpr std::size_t kTunnelTextSize = 43;
// Room that the display name needs at the least: " <", something, ">" and the NUL.
inline constexpr std::size_t kTunnelNameRoom = 11;

struct tunnel_handle {
    wire::le32 tunnel_id;  // owner in the top byte, the tunnel's number below
    wire::le32 handle;
    wire::le32 peer;  // IPv4 address, its bytes in network order; 0 none
};
static_assert(sizeof(tunnel_handle) == 12);

constexpr std::uint32_t make_tunnel_id(tunnel_owner owner, std::uint32_t number) {
    return static_cast<std::uint32_t>(owner) << kTunnelOwnerShift | (number & 0x00ffffff);
}

// Writes the text form (at most 42 characters) into the buffer, cut to fit; answers the buffer.
char* tunhndl_to_text(std::span<char> buffer, const tunnel_handle& handle);
std::string tunhndl_to_text(const tunnel_handle& handle);

// The text form and, when there is room, " <display name>"; the display name comes from the
// statistics module (through the source below) and is left out when it is empty.
char* tunhndl_name_text_of(std::span<char> buffer, const tunnel_handle& handle);
// The same for the handle at the start of a tunnel record's identification; empty for NULL.
char* tunhndl_name_text(std::span<char> buffer, const tunnel_handle* record_id);
char* tunhndl_record_text(std::span<char> buffer, const tunnel_handle* record_id);

// The statistics module's name of a tunnel: writes it into `name` (NUL-terminated, possibly
// empty). Until one is set, tunnels have no display names.
using tunnel_name_source = void (*)(const tunnel_handle& handle, std::span<char> name);
void tunhndl_set_name_source(tunnel_name_source source);

}  // namespace korvell::user
