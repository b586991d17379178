#include "mobile/vpnconsole/core/port_rules.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>

#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {
namespace {

namespace proto = vantaapi::port_protocol;
namespace rc = vantaapi::rc;

constexpr std::size_t kLineLimit = 254;
constexpr std::string_view kBlanks = " \f\n\r\v\t";
// Positions (from 0) of the fields that are read.
constexpr std::size_t kNameField = 1;
constexpr std::size_t kProtocolField = 3;
constexpr std::size_t kPortField = 5;
constexpr std::size_t kIpNumberField = 6;
constexpr std::uint32_t kIpProtocolLimit = 255;
constexpr std::uint32_t kPortLimit = 65536;

std::optional<std::uint32_t> number_of(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool same(const VantaPortControl& a, const VantaPortControl& b) {
    return a.protocol == b.protocol && a.port == b.port;
}

// The system's services and protocols databases, through the calls that are safe on any thread.
constexpr std::size_t kDatabaseEntryLimit = 1024;

std::optional<std::string> system_service_name(std::uint32_t port, const char* protocol) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, kDatabaseEntryLimit> scratch{};
    if (getservbyport_r(htons(static_cast<std::uint16_t>(port)), protocol, &entry, scratch.data(),
                        scratch.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return std::string(found->s_name);
}

std::optional<std::string> system_protocol_name(std::uint32_t number) {
    protoent entry{};
    protoent* found = nullptr;
    std::array<char, kDatabaseEntryLimit> scratch{};
    if (getprotobynumber_r(static_cast<int>(number), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return std::string(found->p_name);
}

}  // namespace

const VantaPortControl kSharingEntries[6] = {{proto::Tcp, 137}, {proto::Udp, 137}, {proto::Tcp, 138},
                                             {proto::Udp, 138}, {proto::Tcp, 139}, {proto::Udp, 139}};

std::vector<std::string> pkapps_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(kBlanks, at);
        if (at == std::string_view::npos)
            break;
        std::size_t end = 0;
        if (line[at] == '{' && line.substr(at, 2) != "{}") {
            const std::size_t close = line.find('}', at + 1);
            end = close == std::string_view::npos ? line.size() : close + 1;
            fields.emplace_back(
                line.substr(at + 1, (close == std::string_view::npos ? line.size() : close) - at - 1));
        } else {
            end = line.find_first_of(kBlanks, at);
            if (end == std::string_view::npos)
                end = line.size();
            fields.emplace_back(line.substr(at, end - at));
        }
        at = end;
    }
    return fields;
}

void KnownApps::load(const std::string& path) {
    lines_.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        add_line(line);
}

void KnownApps::add_line(std::string_view line) {
    if (line.size() > kLineLimit)
        line = line.substr(0, kLineLimit);
    auto fields = pkapps_fields(line);
    if (fields.size() > kProtocolField)
        lines_.push_back(std::move(fields));
}

std::optional<std::string> KnownApps::port_name(std::uint32_t port, std::string_view protocol) const {
    for (const auto& fields : lines_)
        if (fields.size() > kPortField && fields[kProtocolField] == protocol &&
            number_of(fields[kPortField]) == port)
            return fields[kNameField];
    return std::nullopt;
}

std::optional<std::string> KnownApps::protocol_name(std::uint32_t number) const {
    for (const auto& fields : lines_)
        if (fields.size() > kIpNumberField && number_of(fields[kIpNumberField]) == number)
            return fields[kNameField];
    return std::nullopt;
}

QString port_protocol_text(std::uint32_t protocol) {
    switch (protocol) {
        case proto::Ip:
            return gui_text(Str::IpProtocolText);
        case proto::Tcp:
            return gui_text(Str::TcpText);
        case proto::Udp:
            return gui_text(Str::UdpText);
        default:
            return QString::number(protocol);
    }
}

std::vector<PortRow> port_rows(const std::vector<VantaPortControl>& entries, const KnownApps& apps) {
    std::vector<PortRow> rows;
    for (const auto& entry : entries) {
        std::optional<std::string> name;
        if (entry.protocol == proto::Tcp || entry.protocol == proto::Udp) {
            const char* protocol = entry.protocol == proto::Tcp ? "TCP" : "UDP";
            name = apps.port_name(entry.port, protocol);
            if (!name)
                name = system_service_name(entry.port, entry.protocol == proto::Tcp ? "tcp" : "udp");
        } else {
            name = apps.protocol_name(entry.port);
            if (!name)
                name = system_protocol_name(entry.port);
        }
        const QString protocol = port_protocol_text(entry.protocol);
        const QString number = QString::number(entry.port);
        rows.push_back(
            {entry, name ? gui_text(Str::NamedPortRow, QString::fromStdString(*name), number, protocol)
                         : gui_text(Str::PortRow, number, protocol)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const PortRow& a, const PortRow& b) {
        return QString::localeAwareCompare(a.text, b.text) < 0;
    });
    return rows;
}

Sharing sharing_state(const std::vector<VantaPortControl>& entries) {
    std::size_t matches = 0;
    for (const auto& wanted : kSharingEntries)
        if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return same(e, wanted); }))
            ++matches;
    return matches == std::size(kSharingEntries) ? Sharing::On : matches > 0 ? Sharing::Partly : Sharing::Off;
}

QString tray_icon_resource(VantaPortControlType type, Sharing sharing, bool connected) {
    const bool open = type == vantaapi::PortControlWideOpen || sharing != Sharing::Off;
    return QStringLiteral(":/icons/tray-%1%2.svg")
        .arg(open ? QStringLiteral("open") : QStringLiteral("protected"),
             connected ? QStringLiteral("-connected") : QString());
}

unsigned add_port_control(Api& api, bool ip_protocol, std::uint32_t number, bool tcp, bool udp) {
    if (number == kIsakmpPort)
        return kPortRequired;
    if (ip_protocol) {
        if (number == 0 || number >= kIpProtocolLimit)
            return rc::OutOfRange;
        VantaPortControl entry{proto::Ip, number};
        return api.AddPortControl(&entry);
    }
    if (number == 0 || number >= kPortLimit)
        return rc::OutOfRange;
    unsigned first_failure = rc::Success;
    for (const auto& [wanted, protocol] : {std::pair{tcp, proto::Tcp}, std::pair{udp, proto::Udp}}) {
        if (!wanted)
            continue;
        VantaPortControl entry{protocol, number};
        const unsigned result = api.AddPortControl(&entry);
        if (first_failure == rc::Success)
            first_failure = result;
    }
    return first_failure;
}

int port_type_row(VantaPortControlType type) {
    switch (type) {
        case vantaapi::PortControlWideOpen:
            return 0;
        case vantaapi::PortControlRecentHosts:
            return 2;
        default:
            return 1;
    }
}

VantaPortControlType port_type_of_row(int row) {
    switch (row) {
        case 0:
            return vantaapi::PortControlWideOpen;
        case 2:
            return vantaapi::PortControlRecentHosts;
        default:
            return vantaapi::PortControlStandard;
    }
}

}  // namespace korvell::console
