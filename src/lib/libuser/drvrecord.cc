#include "lib/libuser/drvrecord.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "lib/libuser/paths.h"
#include "lib/libuser/stats.h"
#include "messages/catalogue.h"
#include "platform/dirs.h"

namespace korvell::user {
namespace {

// Driver message ids outside the event catalogue's classes: records of the driver's own.
constexpr std::uint32_t kDriverLabelRecord = 4690034;
constexpr std::uint32_t kDriverTextRecord = 4690036;

// Where a parameter's value comes from.
enum class Source : std::uint8_t {
    Word,        // a value word at the row's offset
    Text,        // the text at 68
    SecondText,  // the text after the first one's NUL
    Tunnel,      // the display text of the handle at 28
    LabelAt40,   // a text that starts at 40
};

struct ParamRule {
    std::uint32_t name;
    ParamType type;
    Source source;
    std::uint8_t offset = 0;  // of a word
};

struct RecordRule {
    std::uint32_t first;
    std::uint32_t last;
    std::initializer_list<ParamRule> params;
};

constexpr ParamRule word(std::uint32_t name, std::uint8_t offset, ParamType type = ParamType::Integer) {
    return {name, type, Source::Word, offset};
}
constexpr ParamRule text(std::uint32_t name, Source source = Source::Text) {
    return {name, ParamType::String, source};
}

namespace p = msg::param;
namespace e = msg::event;
using T = ParamType;

const RecordRule kRules[] = {
    {e::InfoText, e::InfoText, {text(p::Slot1), word(p::Version, 44)}},
    {e::DriverReportedMtu, e::DriverReportedMtu, {word(p::Mtu, 40)}},
    {e::DriverProcessors, e::DriverProcessors, {word(p::Count, 40)}},
    {e::DriverScaleFactor, e::DriverScaleFactor, {word(p::Value, 40)}},
    {e::DriverOffloadRefused, e::DriverOffloadRefused, {word(p::OffloadCode, 40)}},
    {e::DriverLockFailed, e::DriverLockFailed, {text(p::Where)}},
    {e::PathMtuEstimated, e::PathMtuEstimated, {word(p::Mtu, 40), word(p::Estimate, 44)}},
    {e::PathMtuNotFragNeeded, e::PathMtuNotFragNeeded, {word(p::Kind, 40)}},
    {e::TunnelNoLocalGateway, e::TunnelBothGatewaysLocal, {text(p::Tunnel, Source::Tunnel)}},
    {e::EngineLogRecordDropped, e::EngineLogRecordDropped, {word(p::Length, 40)}},
    {e::DriverStatusCode,
     e::DriverStatusCode,
     {word(p::Status, 40, T::Hex8), word(p::RecordType, 44, T::Hex4)}},
    {e::DriverByteCounts, e::DriverByteCounts, {word(p::Bytes, 40), word(p::Bytes, 44)}},
    {e::TunnelConnectionConflict,
     e::TunnelConnectionOverwritten,
     {word(p::Address, 40, T::Address), word(p::Port, 44), word(p::Destination, 48, T::Address),
      word(p::ServicePort, 52), word(p::IpProtocol, 56, T::IpProtocol)}},
    {e::DriverReceivePoolLow, e::DriverReceivePoolLow, {word(p::Count, 40)}},
    {e::DriverUnknownType, e::DriverUnknownType, {word(p::RecordType, 40)}},
    {e::TunnelAddFailed, e::TunnelAddFailed, {word(p::Item, 40), word(p::Number2, 44), text(p::Where)}},
    {e::TunnelIdTreeFailed, e::TunnelIdTreeFailed, {word(p::Number2, 40), text(p::Where)}},
    {e::DriverProxyArpInUse,
     e::DriverProxyArpInUse,
     {word(p::InUseAddress, 40, T::Address), word(p::Resource, 44, T::Resource),
      word(p::Host, 48, T::Address), word(p::Remaining, 52, T::Address)}},
    {e::DriverCallFailed,
     e::DriverCallFailed,
     {text(p::Name), text(p::File, Source::SecondText), word(p::Number2, 48)}},
    {e::XformCipherFailed, e::XformCipherFailed, {word(p::ErrorNumber, 40)}},
    {e::TunnelRemoveBadKind, e::TunnelRemoveBadKind, {word(p::Kind, 40), text(p::Where)}},
    {e::DriverNamedFailure, e::DriverNamedFailure, {word(p::Number, 40), text(p::Name)}},
    {e::DriverTextFailure, e::DriverTextFailure, {text(p::Detail)}},
    {e::DriverCodeFailure, e::DriverCodeFailure, {word(p::Code, 40)}},
    {e::DriverLengthMismatch,
     e::DriverLengthMismatch,
     {word(p::PacketLength, 40), word(p::PacketLength, 44)}},
    {e::DriverAdapterOpenFailed,
     e::DriverAdapterOpenFailed,
     {word(p::Details, 40), word(p::SystemError, 44)}},
    {e::DriverAdapterEngineNotReady, e::DriverAdapterEngineNotReady, {text(p::Slot1)}},
    {e::DriverOffloadTasksSet, e::DriverOffloadTasksSet, {text(p::Slot1)}},
    {e::DriverAdapterBindFailed, e::DriverAdapterBindFailed, {text(p::Slot1)}},
    {e::XformEncryptFailed, e::XformEncryptFailed, {word(p::ErrorNumber, 40)}},
    {e::XformUnsupported, e::XformUnsupported, {text(p::Algorithm), text(p::Tunnel, Source::Tunnel)}},
    {e::DriverAllocationFailures, e::DriverAllocationFailures, {word(p::Count, 40)}},
    {e::TunnelTreesFailed, e::TunnelTreesFailed, {word(p::Where, 40)}},
    {e::EngineMemoryPurged, e::EngineMemoryPurged, {word(p::Bytes, 40), word(p::Bytes, 44)}},
    {e::DriverTooManySends, e::DriverTooManySends, {word(p::Length, 40)}},
    {e::DriverQueueFull, e::EngineQueueOverload, {word(p::Count, 40), text(p::Item)}},
    {e::DriverHookMissing, e::DriverHookDetached, {text(p::Component)}},
    {kDriverLabelRecord, kDriverLabelRecord, {text(p::Slot1, Source::LabelAt40)}},
    {kDriverTextRecord, kDriverTextRecord, {text(p::Message)}},
};

const RecordRule* rule_for(std::uint32_t id) {
    for (const auto& rule : kRules)
        if (id >= rule.first && id <= rule.last)
            return &rule;
    return nullptr;
}

// A NUL-terminated text starting at `offset`, ended by the record when no NUL comes first.
std::optional<std::string_view> text_at(wire::Bytes record, std::size_t offset) {
    if (offset >= record.size())
        return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(record.data() + offset);
    const auto room = record.size() - offset;
    const auto* end = static_cast<const char*>(std::memchr(start, 0, room));
    return std::string_view(start, end != nullptr ? static_cast<std::size_t>(end - start) : room);
}

std::optional<std::string> value_text(wire::Bytes record, Source source) {
    switch (source) {
        case Source::Text:
            if (auto found = text_at(record, kRecordTextOffset))
                return std::string(*found);
            return std::nullopt;
        case Source::SecondText: {
            const auto first = text_at(record, kRecordTextOffset);
            if (!first)
                return std::nullopt;
            if (auto found = text_at(record, kRecordTextOffset + first->size() + 1))
                return std::string(*found);
            return std::nullopt;
        }
        case Source::LabelAt40:
            if (auto found = text_at(record, kRecordValueOffset))
                return std::string(*found);
            return std::nullopt;
        case Source::Tunnel: {
            const auto handle = wire::load<tunnel_handle>(record, kRecordHandleOffset);
            if (!handle)
                return std::nullopt;
            return tunnel_display_text(*handle);
        }
        case Source::Word:
            break;
    }
    return std::nullopt;
}

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::string_view kDefaultNoReport = "445/tcp, 137/udp, 113/tcp";
constexpr std::string_view kNoReportKey = "firelogd.no_report_port";
constexpr int kNoReportCheckInterval = 10;

}  // namespace

RecordParams record_event_params(wire::Bytes record) {
    RecordParams out;
    const auto id = wire::load<wire::le32>(record, 0);
    const auto mark = wire::load<wire::le32>(record, kRecordMarkOffset);
    if (!id || !mark || *mark != kMessageRecordMark)
        return out;
    const auto* rule = rule_for(*id);
    if (rule == nullptr)
        return out;
    for (const auto& param : rule->params) {
        if (param.source == Source::Word) {
            const auto value = wire::load<wire::le32>(record, param.offset);
            if (value)
                out.params.push_back({param.name, static_cast<std::uint32_t>(param.type), value->get()});
            continue;
        }
        auto value = value_text(record, param.source);
        if (!value)
            continue;
        out.texts.push_back(std::move(*value));
        out.params.push_back(arg::text(param.name, out.texts.back()));
    }
    return out;
}

std::vector<NoReportPort> parse_no_report_ports(std::string_view value) {
    std::vector<NoReportPort> list;
    constexpr std::string_view kSeparators = " \t,";
    while (!value.empty()) {
        const auto start = value.find_first_not_of(kSeparators);
        if (start == std::string_view::npos)
            break;
        value.remove_prefix(start);
        const auto end = std::min(value.find_first_of(kSeparators), value.size());
        const auto piece = value.substr(0, end);
        value.remove_prefix(end);

        const auto slash = piece.find('/');
        if (slash == std::string_view::npos)
            continue;
        const auto port_text = piece.substr(0, slash);
        const auto protocol_text = piece.substr(slash + 1);
        unsigned protocol = 0;
        const auto [pend, perr] =
            std::from_chars(protocol_text.data(), protocol_text.data() + protocol_text.size(), protocol);
        if (perr != std::errc{} || pend == protocol_text.data())
            protocol = protocol_text == "udp" ? kUdp : kTcp;
        unsigned port = 0;
        const auto [end_port, err] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (err != std::errc{} || end_port == port_text.data()) {
            const auto service = platform::lookup_service(port_text, protocol == kUdp ? "udp" : "tcp");
            if (!service)
                continue;
            port = service->port;
        }
        list.push_back({static_cast<std::uint8_t>(protocol), static_cast<std::uint16_t>(port)});
    }
    return list;
}

NoReportState& no_report_state() {
    static NoReportState state;
    return state;
}

bool no_report_port(wire::Bytes packet, const std::vector<NoReportPort>& list) {
    constexpr std::size_t kProtocolOffset = 9;
    constexpr std::size_t kDestinationPortOffset = 2;
    const auto first = wire::load<std::uint8_t>(packet, 0);
    const auto protocol = wire::load<std::uint8_t>(packet, kProtocolOffset);
    if (!first || !protocol || (*protocol != kTcp && *protocol != kUdp))
        return false;
    const std::size_t header = static_cast<std::size_t>(*first & 0x0F) * 4;
    const auto port = wire::load<wire::be16>(packet, header + kDestinationPortOffset);
    if (!port)
        return false;
    return std::any_of(list.begin(), list.end(), [&](const NoReportPort& entry) {
        return entry.protocol == *protocol && entry.port == *port;
    });
}

bool no_report_port(wire::Bytes packet) {
    auto& state = no_report_state();
    if (!state.built || file_changed(path_config_cf(), state.config_change, kNoReportCheckInterval)) {
        state.ports = parse_no_report_ports(config_get_string(kNoReportKey, kDefaultNoReport));
        state.built = true;
    }
    return no_report_port(packet, state.ports);
}

std::string tunnel_display_text(const tunnel_handle& handle) {
    auto out = tunhndl_to_text(handle);
    std::array<char, kStatsTunnelNameSize> name{};
    stats_tunnel_name(name, handle);
    if (name[0] != '\0') {
        out += " <";
        out += name.data();
        out += ">";
    }
    return out;
}

}  // namespace korvell::user
