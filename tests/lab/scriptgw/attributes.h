// Configuration-mode attribute payloads as the maker's gateway and its client exchange them:
// the payload kinds, the attribute types (standard, XAUTH and private), and a reader and writer
// for one payload with its generic header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire.h"

namespace korvell::scriptgw {

enum class AttrKind : std::uint8_t { Request = 1, Reply = 2, Set = 3, Ack = 4 };

namespace attr {
inline constexpr std::uint16_t kBasic = 0x8000;
inline constexpr std::uint16_t Ip4Address = 1;
inline constexpr std::uint16_t Ip4Netmask = 2;
inline constexpr std::uint16_t Ip4Dns = 3;
inline constexpr std::uint16_t Ip4Nbns = 4;
inline constexpr std::uint16_t AppVersion = 7;
inline constexpr std::uint16_t XauthType = 16520;  // basic
inline constexpr std::uint16_t XauthUserName = 16521;
inline constexpr std::uint16_t XauthPassword = 16522;
inline constexpr std::uint16_t XauthPasscode = 16523;
inline constexpr std::uint16_t XauthMessage = 16524;
inline constexpr std::uint16_t XauthChallenge = 16525;
inline constexpr std::uint16_t XauthStatus = 16527;  // basic
inline constexpr std::uint16_t Filters = 19385;      // 16-byte filter entries
inline constexpr std::uint16_t Tunnels = 19386;      // 36-byte tunnel entries
inline constexpr std::uint16_t More = 19387;         // basic: the attribute that continues
inline constexpr std::uint16_t GatewaySetting = 19388;
inline constexpr std::uint16_t ConnectThreshold = 19389;
inline constexpr std::uint16_t NatReport = 19394;  // 16 bytes: two address and port pairs
}  // namespace attr

// A pushed tunnel: the sender's protected network and the policy of its tunnel.
struct TunnelEntry {
    wire::be32 network;
    wire::be32 mask;
    std::uint8_t mode;  // 1 tunnel, 2 transport
    std::uint8_t ah;
    std::uint8_t esp;
    std::uint8_t compression;
    std::uint8_t cipher;  // codes of the policy files
    std::uint8_t hash;
    std::uint8_t compression_code;
    std::uint8_t pfs_group;  // 0: no PFS
    std::uint8_t redirect;
    std::uint8_t padding[3];
    wire::be32 filter;  // the sender's filter number, 0 none
    wire::be32 life;    // minutes
    wire::be32 volume;
    wire::be32 inactivity;
};
static_assert(sizeof(TunnelEntry) == 36);

// A pushed filter: eight 16-bit words.
struct FilterEntry {
    wire::be16 action;  // 1 allow, 0 deny
    wire::be16 number;
    wire::be16 source_low, source_high;
    wire::be16 destination_low, destination_high;
    wire::be16 protocol;
    wire::be16 protocol_flags;
};
static_assert(sizeof(FilterEntry) == 16);

inline constexpr std::size_t kTunnelEntrySize = sizeof(TunnelEntry);
inline constexpr std::size_t kFilterEntrySize = sizeof(FilterEntry);
inline constexpr std::size_t kNatReportSize = 16;
// What one answer carries of the entry lists; the rest follows on the next request.
inline constexpr std::size_t kEntryBudget = 1024;

struct Attribute {
    std::uint16_t type = 0;  // without the basic bit
    bool basic = false;
    std::uint16_t value = 0;          // a basic attribute's value
    std::vector<std::uint8_t> bytes;  // a variable attribute's value

    std::uint32_t number() const;  // a basic value, or a variable one of up to 4 bytes
    std::string text() const { return {bytes.begin(), bytes.end()}; }
};

struct AttrPayload {
    AttrKind kind = AttrKind::Request;
    std::uint16_t identifier = 0;
    std::vector<Attribute> attributes;

    const Attribute* find(std::uint16_t type) const;
    bool has(std::uint16_t type) const { return find(type) != nullptr; }

    AttrPayload& basic(std::uint16_t type, std::uint16_t value);
    AttrPayload& variable(std::uint16_t type, std::vector<std::uint8_t> value);
    AttrPayload& text(std::uint16_t type, std::string_view value);
    AttrPayload& address(std::uint16_t type, std::uint32_t address_host_order);
    AttrPayload& ask(std::uint16_t type) { return variable(type, {}); }
};

template <wire::Layout T>
std::vector<std::uint8_t> bytes_of(const T& layout) {
    std::vector<std::uint8_t> out(sizeof(T));
    wire::store(out, 0, layout);
    return out;
}

// The entries of a list attribute; a short tail is left out.
template <wire::Layout T>
std::vector<T> entries_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<T> out;
    wire::ByteReader in(bytes.data(), bytes.size());
    while (const auto entry = in.read<T>())
        out.push_back(*entry);
    return out;
}

// The payload with its generic header (next payload 0), as the kit takes and hands it.
std::vector<std::uint8_t> encode(const AttrPayload& payload);
// Reads a payload with or without its generic header; nothing when an attribute runs past it.
std::optional<AttrPayload> decode(wire::Bytes data);

// The NAT report: one side's view of the two end points, all in network order on the wire.
struct NatView {
    std::uint32_t local_address = 0;  // host order here
    std::uint16_t local_port = 0;
    std::uint32_t gateway_address = 0;
    std::uint16_t gateway_port = 0;
};
std::vector<std::uint8_t> encode_nat(const NatView& view);
std::optional<NatView> decode_nat(const Attribute& attribute);

// How the client judges the gateway's view against its own (nat_state).
enum class NatState : std::uint32_t { Unknown = 0, GatewayTranslated = 1, BehindNat = 2, None = 3 };
NatState judge_nat(const NatView& own, const NatView& gateways);

}  // namespace korvell::scriptgw
