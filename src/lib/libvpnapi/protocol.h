// The loopback messaging protocol of the daemons and the client API library: the 21-byte header,
// the table of message types, the daemon ids and their ports, and the body each type carries.
// Every multi-byte field is little-endian and the header is packed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "platform/wire.h"

namespace korvell::vpnapi {

inline constexpr std::uint8_t kMarker = 0x56;  // "V"

struct MessageHeader {
    std::uint8_t marker;
    wire::le32 length;  // of the whole message, header included
    wire::le32 type;
    wire::le32 sender;
    wire::le32 destination;
    wire::le32 tunnel_id;
};
static_assert(sizeof(MessageHeader) == 21);

inline constexpr std::size_t kHeaderSize = sizeof(MessageHeader);
inline constexpr std::size_t kLengthOffset = 1;
inline constexpr std::size_t kResponseSize = kHeaderSize + 1;  // the header and a status byte

// Status byte of a response.
inline constexpr std::uint8_t kStatusSuccess = 0;
inline constexpr std::uint8_t kStatusFailure = 1;

// Seconds that the API library waits for the key-exchange daemon's answer to a request that
// negotiates (Rekey, Connect); a Rekey that joins a running negotiation waits as long.
inline constexpr int kNegotiationAnswerTimeout = 45;

// The largest message built: an Add of AH with HMAC-SHA-1 and ESP with 3DES and HMAC-SHA-1.
inline constexpr std::size_t kMessageArea = 2109;

// Text commands of peers without a header: "Q" and "D" stand alone, any other first byte
// starts a text of at most 256 further bytes.
inline constexpr std::uint8_t kCommandQuery = 'Q';
inline constexpr std::uint8_t kCommandDump = 'D';
inline constexpr std::size_t kTextCommandMax = 256;

enum class MessageType : std::uint32_t {
    Delete = 0,
    DeleteResponse,
    Add,
    AddResponse,
    Update,
    UpdateResponse,
    Reconfig,
    ReconfigResponse,
    Reload,
    ReloadResponse,
    Rekey,
    RekeyResponse,
    DeleteAll,
    DeleteAllResponse,
    Dump,
    DumpResponse,
    Ping,
    PingResponse,
    Startup,
    StartupResponse,
    Disconnect,
    DisconnectResponse,
    Exit,
    ExitResponse,
    DownloadTunnels,
    DownloadTunnelsResponse,
    DownloadParams,
    DownloadParamsResponse,
    Suspend,
    SuspendResponse,
    UserAuth,
    Resume,
    ResumeResponse,
    AdapterChanges,
    AdapterChangesResponse,
    Cancel,
    CancelResponse,
    UpdateDns,
    UpdateDnsResponse,
    Route,
    RouteResponse,
    QueryPeer,
    QueryPeerResponse,
    RekeyTemplate,
    RekeyTemplateResponse,
    Other,
    Unknown,
};
inline constexpr std::uint32_t kLastRequestType =
    static_cast<std::uint32_t>(MessageType::RekeyTemplateResponse);

constexpr std::uint32_t type_value(MessageType type) {
    return static_cast<std::uint32_t>(type);
}
// The answer to a request is the next type; UserAuth has none.
constexpr MessageType response_type(MessageType request) {
    return static_cast<MessageType>(type_value(request) + 1);
}
// The printed name of a type; "Unknown" beyond the table.
std::string_view type_name(std::uint32_t type);

enum class DaemonId : std::uint32_t {
    None = 0,
    Other = 1,  // a peer that speaks raw bodies
    Isakmp = 2,
    Tunmgrd = 3,
    Vpnconsoled = 4,
    Statictund = 5,
    Monitor = 6,
    Zazoduvod = 7,  // the gateway control side; raw bodies
    RemoteIkehostd = 8,
    Client = 9,  // the client API library acting for the console
    VantaRoute = 10,
};
constexpr std::uint32_t id_value(DaemonId id) {
    return static_cast<std::uint32_t>(id);
}
// "Unknown daemon" beyond the table.
std::string_view daemon_name(std::uint32_t id);

// Peers to which only the body of a message is written.
constexpr bool speaks_raw_bodies(std::uint32_t id) {
    return id == id_value(DaemonId::Other) || id == id_value(DaemonId::Zazoduvod);
}

// The top byte of a tunnel id names the daemon that created and owns the tunnel.
inline constexpr unsigned kTunnelOwnerShift = 24;
inline constexpr std::uint32_t kTunnelCounterMask = 0x00FFFFFF;
constexpr std::uint32_t vpncomm_tunnel_owner(std::uint32_t tunnel_id) {
    return tunnel_id >> kTunnelOwnerShift;
}

inline constexpr std::uint16_t kProtocolTcp = 6;

// One row of the port table, in its order; the port is filled at channel set-up.
struct PortRule {
    DaemonId id;
    std::string_view service;  // empty: none
    std::string_view config_key;
    std::uint16_t fallback;
};
// Ids 4 and 9 both name the client API library's listener, so they share its default port.
inline constexpr std::uint16_t kApiListenerDefaultPort = 420;
inline constexpr PortRule kPortRules[] = {
    {DaemonId::Tunmgrd, "tervane-tunmgrd", "tunmgrd.port", 421},
    {DaemonId::Statictund, "tervane-statictund", "statictund.port", 422},
    {DaemonId::Vpnconsoled, "", "vpnconsoled.port", kApiListenerDefaultPort},
    {DaemonId::Isakmp, "tervane-ikehostd", "ikehostd.port", 424},
    {DaemonId::Client, "", "mobile.port", kApiListenerDefaultPort},
    {DaemonId::VantaRoute, "", "vantaroute.port", 428},
};
inline constexpr std::size_t kPortRuleCount = std::size(kPortRules);

// What a request carries and whether its sender waits for the answer.
enum class BodyKind { None, Tunnel, Fixed, UserAuth, Raw };
struct BodyRule {
    BodyKind kind;
    std::uint32_t size;  // for Fixed
    bool waits;
};
// The rule of a request type; nothing for responses and types beyond the table.
std::optional<BodyRule> request_body_rule(MessageType type);

inline constexpr std::uint32_t kStartupBody = 132;
inline constexpr std::uint32_t kNameBody = 260;  // Disconnect, DownloadTunnels
inline constexpr std::uint32_t kDownloadParamsBody = 32;
inline constexpr std::uint32_t kUpdateDnsBody = 68;
inline constexpr std::uint32_t kRouteBody = 24;
inline constexpr std::uint32_t kRekeyTemplateBody = 12;

// An IPv4 address as it stands in the bodies to the routing daemon: network byte order.
struct StoredAddress {
    std::array<std::uint8_t, 4> bytes{};
};
inline StoredAddress stored_address(std::uint32_t network_order) {
    StoredAddress address;
    std::memcpy(address.bytes.data(), &network_order, sizeof network_order);
    return address;
}
inline std::uint32_t stored_value(const StoredAddress& address) {
    std::uint32_t value = 0;
    std::memcpy(&value, address.bytes.data(), sizeof value);
    return value;
}

// Route: the operation (1 add, 2 delete, 3 change), the fields it gives and the route.
struct RouteBody {
    wire::le32 operation;
    wire::le32 fields;
    StoredAddress destination;
    StoredAddress mask;
    StoredAddress gateway;
    wire::le32 metric;
};
static_assert(sizeof(RouteBody) == kRouteBody);

// UpdateDns: what to set or put back, the servers, and the adapter the WINS servers are for.
inline constexpr std::size_t kAdapterNameSize = 48;
struct UpdateDnsBody {
    wire::le32 flags;
    StoredAddress dns1;
    StoredAddress dns2;
    StoredAddress wins1;
    StoredAddress wins2;
    std::array<char, kAdapterNameSize> adapter;
};
static_assert(sizeof(UpdateDnsBody) == kUpdateDnsBody);
// UserAuth: 52 fixed bytes, then the two texts whose u16 lengths stand at body offsets 40 and 42.
inline constexpr std::uint32_t kUserAuthFixed = 52;
inline constexpr std::size_t kUserAuthFirstLength = 40;
inline constexpr std::size_t kUserAuthSecondLength = 42;
// The UserAuth body size that its fixed part announces; nothing when the fixed part is cut.
std::optional<std::size_t> user_auth_body_size(wire::Bytes body);

// Builds a message into `area`: the header and the body. Its length, or nothing when it does not fit.
std::optional<std::size_t> build_message(wire::MutableBytes area, MessageType type, std::uint32_t sender,
                                         std::uint32_t destination, std::uint32_t tunnel_id,
                                         wire::Bytes body);
// Reads the header of a received message; nothing when it is shorter than the header, does not
// start with the marker or announces another length than it has.
std::optional<MessageHeader> parse_header(wire::Bytes message);

}  // namespace korvell::vpnapi
