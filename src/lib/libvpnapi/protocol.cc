#include "lib/libvpnapi/protocol.h"

#include <array>

namespace korvell::vpnapi {

namespace {

constexpr std::array<std::string_view, 47> kTypeNames = {
    "Delete",
    "DeleteResponse",
    "Add",
    "AddResponse",
    "Update",
    "UpdateResponse",
    "Reconfig",
    "ReconfigResponse",
    "Reload",
    "ReloadResponse",
    "Rekey",
    "RekeyResponse",
    "DeleteAll",
    "DeleteAllResponse",
    "Dump",
    "DumpResponse",
    "Ping",
    "PingResponse",
    "Startup",
    "StartupResponse",
    "Disconnect",
    "DisconnectResponse",
    "Exit",
    "ExitResponse",
    "DownloadTunnels",
    "DownloadTunnelsResponse",
    "DownloadParams",
    "DownloadParamsResponse",
    "Suspend",
    "SuspendResponse",
    "UserAuth",
    "Resume",
    "ResumeResponse",
    "AdapterChanges",
    "AdapterChangesResponse",
    "Cancel",
    "CancelResponse",
    "UpdateDns",
    "UpdateDnsResponse",
    "Route",
    "RouteResponse",
    "QueryPeer",
    "QueryPeerResponse",
    "RekeyTemplate",
    "RekeyTemplateResponse",
    "Other",
    "Unknown",
};

constexpr std::array<std::string_view, 12> kDaemonNames = {
    "none",       "other",          "isakmp",    "tunmgrd",        "vpnconsoled",
    "statictund", "monitor",        "zazoduvod", "RemoteIkehostd", "Korvell Client VPN",
    "VantaRoute", "Unknown daemon",
};

struct RequestRule {
    MessageType type;
    BodyRule rule;
};

constexpr RequestRule kRequestRules[] = {
    {MessageType::Delete, {BodyKind::None, 0, true}},
    {MessageType::Add, {BodyKind::Tunnel, 0, true}},
    {MessageType::Update, {BodyKind::Tunnel, 0, true}},
    {MessageType::Reconfig, {BodyKind::None, 0, true}},
    {MessageType::Reload, {BodyKind::None, 0, true}},
    {MessageType::Rekey, {BodyKind::None, 0, true}},
    {MessageType::DeleteAll, {BodyKind::None, 0, true}},
    {MessageType::Dump, {BodyKind::None, 0, true}},
    {MessageType::Ping, {BodyKind::None, 0, true}},
    {MessageType::Startup, {BodyKind::Fixed, kStartupBody, true}},
    {MessageType::Disconnect, {BodyKind::Fixed, kNameBody, true}},
    {MessageType::Exit, {BodyKind::None, 0, true}},
    {MessageType::DownloadTunnels, {BodyKind::Fixed, kNameBody, true}},
    {MessageType::DownloadParams, {BodyKind::Fixed, kDownloadParamsBody, true}},
    {MessageType::Suspend, {BodyKind::None, 0, true}},
    {MessageType::UserAuth, {BodyKind::UserAuth, kUserAuthFixed, false}},
    {MessageType::Resume, {BodyKind::None, 0, true}},
    {MessageType::AdapterChanges, {BodyKind::None, 0, true}},
    {MessageType::Cancel, {BodyKind::None, 0, true}},
    {MessageType::UpdateDns, {BodyKind::Fixed, kUpdateDnsBody, true}},
    {MessageType::Route, {BodyKind::Fixed, kRouteBody, true}},
    {MessageType::QueryPeer, {BodyKind::None, 0, false}},
    {MessageType::RekeyTemplate, {BodyKind::Fixed, kRekeyTemplateBody, false}},
    {MessageType::Other, {BodyKind::Raw, 0, false}},
};

}  // namespace

std::string_view type_name(std::uint32_t type) {
    return type < kTypeNames.size() ? kTypeNames[type] : kTypeNames.back();
}

std::string_view daemon_name(std::uint32_t id) {
    return id < kDaemonNames.size() ? kDaemonNames[id] : kDaemonNames.back();
}

std::optional<BodyRule> request_body_rule(MessageType type) {
    for (const auto& row : kRequestRules)
        if (row.type == type)
            return row.rule;
    return std::nullopt;
}

std::optional<std::size_t> user_auth_body_size(wire::Bytes body) {
    wire::ByteReader in(body);
    if (!in.seek(kUserAuthFirstLength))
        return std::nullopt;
    const auto first = in.le_u16();
    const auto second = in.le_u16();
    if (!first || !second || body.size() < kUserAuthFixed)
        return std::nullopt;
    return std::size_t{kUserAuthFixed} + *first + *second;
}

std::optional<std::size_t> build_message(wire::MutableBytes area, MessageType type, std::uint32_t sender,
                                         std::uint32_t destination, std::uint32_t tunnel_id,
                                         wire::Bytes body) {
    const std::size_t length = kHeaderSize + body.size();
    if (length > area.size())
        return std::nullopt;
    MessageHeader header{};
    header.marker = kMarker;
    header.length = static_cast<std::uint32_t>(length);
    header.type = type_value(type);
    header.sender = sender;
    header.destination = destination;
    header.tunnel_id = tunnel_id;
    wire::ByteWriter out(area);
    out.write(header);
    out.bytes(body);
    if (!out.ok())
        return std::nullopt;
    return length;
}

std::optional<MessageHeader> parse_header(wire::Bytes message) {
    wire::ByteReader in(message);
    const auto header = in.read<MessageHeader>();
    if (!header || header->marker != kMarker || header->length != message.size())
        return std::nullopt;
    return header;
}

}  // namespace korvell::vpnapi
