#include "tools/drvutil/vpn_tool.h"

#include "tools/drvutil/tool_common.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "messages/catalogue.h"
#include "platform/address_text.h"
#include "platform/wire.h"

namespace korvell::drvutil {
namespace {

namespace e = msg::event;
namespace p = msg::param;
namespace r = msg::res;

constexpr std::size_t kValueArea = 4096;
constexpr std::size_t kMaxStringValue = 4095;
constexpr std::size_t kTunnelDumpFirst = 384;
constexpr std::size_t kTunnelDumpMax = 1 << 20;
constexpr std::size_t kTunnelEntry = 32;
constexpr std::size_t kMaxRanges = 128;
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as a socket address holds it
constexpr std::string_view kProgram = "vpn";
constexpr std::uint32_t kHighestPort = 65535;

// The protocols of a port rule, by their IP protocol numbers.
struct RuleProtocol {
    std::string_view name;
    std::uint8_t number;
};
constexpr RuleProtocol kRuleProtocols[] = {{"ip", 0}, {"udp", 17}, {"tcp", 6}};

// The mode word of the driver's port-control request.
enum class RuleMode : std::uint32_t { Open = 1, OpenTransparent = 2, Remove = 3 };

// A leading decimal number as atoi reads it.
std::int64_t leading_number(std::string_view text) {
    std::int64_t value = 0;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value < (1LL << 40); ++i)
        value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// A number with C base prefixes, as the configuration reads it.
std::uint32_t config_number(std::string_view text) {
    const std::string copy(text);
    return static_cast<std::uint32_t>(std::strtoll(copy.c_str(), nullptr, 0));
}

bool config_yes(std::string_view text) {
    return !text.empty() && std::string_view("1EeTtYy").find(text[0]) != std::string_view::npos;
}

std::optional<std::uint32_t> inet_addr(std::string_view text) {
    const auto parts = split(text, ".");
    if (parts.size() != 4 || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto value = decimal(parts[i]);
        if (!value || *value > 255)
            return std::nullopt;
        out |= static_cast<std::uint32_t>(*value) << (8 * i);
    }
    return out;
}

using platform::dotted;

// Bits of a mask up to its last set one.
int mask_bits(std::uint32_t s_addr) {
    const std::uint32_t host =
        (s_addr & 0xFF) << 24 | (s_addr & 0xFF00) << 8 | (s_addr >> 8 & 0xFF00) | s_addr >> 24;
    if (host == 0)
        return 0;
    int bits = 32;
    for (std::uint32_t m = host; (m & 1) == 0; m >>= 1)
        --bits;
    return bits;
}

std::uint32_t swap32(std::uint32_t value) {
    return (value & 0xFF) << 24 | (value & 0xFF00) << 8 | (value >> 8 & 0xFF00) | value >> 24;
}

// One entry of a describe answer: its type letter and name.
struct Entry {
    char type;
    std::string name;
};
std::vector<Entry> entries_of(const std::vector<std::uint8_t>& answer) {
    std::vector<Entry> out;
    std::size_t at = 0;
    while (at < answer.size() && answer[at] != 0) {
        const char type = static_cast<char>(answer[at++]);
        const auto start = at;
        while (at < answer.size() && answer[at] != 0)
            ++at;
        out.push_back({type, std::string(answer.begin() + static_cast<std::ptrdiff_t>(start),
                                         answer.begin() + static_cast<std::ptrdiff_t>(at))});
        ++at;
    }
    return out;
}

std::string join(std::string_view path, std::string_view name) {
    return path.empty() ? std::string(name) : std::string(path) + "/" + std::string(name);
}

class Tool {
  public:
    Tool(ToolHost& host, bool print_texts) : host_(host), print_texts_(print_texts) {}

    std::string text(std::uint32_t id) const { return host_.text ? host_.text(id) : std::string(); }
    void report(std::uint32_t msgid, std::initializer_list<user::qovl_param> params) {
        if (host_.report)
            host_.report(msgid, user::ParamList(params.begin(), params.size()));
    }
    // A message of the set and stats commands: printed, one a line.
    void say(std::uint32_t id, std::string_view subject) {
        *host_.err << text(id) << ": " << subject << "\n";
    }
    int fatal(std::uint32_t msgid, std::initializer_list<user::qovl_param> params, std::string_view subject) {
        report(msgid, params);
        if (print_texts_)
            *host_.err << text(msgid) << " " << subject << "\n";
        return 1;
    }

    bool open(bool stats) {
        link_ = host_.open ? host_.open(stats) : nullptr;
        return link_ != nullptr;
    }

    void enable();
    void simple(std::uint32_t control, std::uint32_t context) {
        std::size_t returned = 0;
        link_->control(control, {}, {}, returned, context);
    }
    int interfaces();
    void spoof();
    void set(const std::string& path, const std::string& value);
    void stats(const std::string& path);
    void shortlived_ports();
    void portcontrol_load();
    void port_rule(std::string_view mode, std::string_view protocol, std::string_view port,
                   std::string_view address);
    void tunnels();

  private:
    void print_values(const std::string& path, const std::vector<Entry>& entries, wire::ByteReader& values);

    ToolHost& host_;
    bool print_texts_;
    std::unique_ptr<DriverLink> link_;
};

void Tool::enable() {
    std::vector<std::uint8_t> answer;
    if (link_->describe("Global", answer) == 0) {
        for (const auto& entry : entries_of(answer)) {
            const auto name = entry.name.substr(0, entry.name.find(' '));
            const auto value = host_.config ? host_.config("driver.Global." + name) : std::string();
            if (value.empty())
                continue;
            std::vector<std::uint8_t> bytes;
            switch (entry.type) {
                case 'B':
                    bytes.push_back(config_yes(value) ? 1 : 0);
                    break;
                case 'C':
                    bytes.push_back(static_cast<std::uint8_t>(value[0]));
                    break;
                case 'I': {
                    const auto number = config_number(value);
                    bytes.resize(4);
                    wire::store(bytes, 0, wire::le32(number));
                    break;
                }
                default:
                    continue;
            }
            const auto path = "Global/" + name;
            if (link_->set(path, bytes) != 0)
                report(e::VpnDriverValueRefused,
                       {user::arg::text(p::Name, path), user::arg::text(p::Value, value)});
        }
    }
    simple(code::VpnEnable, r::VpnEnabling);
}

void Tool::set(const std::string& path, const std::string& value) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        say(r::VpnNoSuchParameter, path);
        return;
    }
    const auto section = path.substr(0, slash);
    const auto name = path.substr(slash + 1);
    std::vector<std::uint8_t> answer;
    if (link_->describe(section, answer) != 0) {
        say(r::VpnNoSuchParameter, section);
        return;
    }
    const auto entries = entries_of(answer);
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& entry) { return iequal(entry.name, name); });
    if (found == entries.end()) {
        say(r::VpnNoSuchParameter, section);
        return;
    }
    std::vector<std::uint8_t> bytes;
    const auto word = [&bytes](std::uint32_t number) {
        bytes.resize(4);
        wire::store(bytes, 0, wire::le32(number));
    };
    switch (found->type) {
        case 'B':
            bytes.push_back(!value.empty() && (value[0] == 'T' || value[0] == 't') ? 1 : 0);
            break;
        case 'C':
            bytes.push_back(static_cast<std::uint8_t>(leading_number(value)));
            break;
        case 'H': {
            const std::string_view digits =
                std::string_view(value).substr(std::min<std::size_t>(2, value.size()));
            std::uint32_t number = 0;
            const auto [end, error] = std::from_chars(
                digits.data(), digits.data() + std::min<std::size_t>(digits.size(), 8), number, 16);
            if (!value.starts_with("0x") || error != std::errc{} || end == digits.data()) {
                say(r::VpnHexFormat, value);
                return;
            }
            word(number);
            break;
        }
        case 'I':
            word(static_cast<std::uint32_t>(leading_number(value)));
            break;
        case 'L': {
            std::uint32_t bits = 0;
            std::string_view rest(value);
            while (!rest.empty()) {
                std::size_t digits = 0;
                while (digits < rest.size() && digits < 2 &&
                       std::isdigit(static_cast<unsigned char>(rest[digits])))
                    ++digits;
                const auto number = decimal(rest.substr(0, digits));
                if (!number || *number < 1) {
                    say(r::VpnBadSeparator, value);
                    return;
                }
                if (*number > 32) {
                    say(r::VpnBitOver32, value);
                    return;
                }
                bits |= 1u << (*number - 1);
                rest.remove_prefix(digits);
                if (rest.empty())
                    break;
                if (rest[0] != ',') {
                    say(r::VpnBadSeparator, value);
                    return;
                }
                rest.remove_prefix(1);
            }
            word(bits);
            break;
        }
        case 'N':
            say(r::VpnSectionNotSettable, path);
            return;
        case 'S': {
            const auto cut = value.substr(0, kMaxStringValue);
            *host_.out << section << "/" << found->type << found->name << ": " << cut << "\n";
            bytes.assign(cut.begin(), cut.end());
            bytes.push_back(0);
            break;
        }
        default:
            say(r::VpnUnknownType, path);
            return;
    }
    if (link_->set(path, bytes) != 0)
        say(r::VpnSetRefused, path);
}

void Tool::print_values(const std::string& path, const std::vector<Entry>& entries,
                        wire::ByteReader& values) {
    for (const auto& entry : entries) {
        const auto full = join(path, entry.name);
        auto& out = *host_.out;
        switch (entry.type) {
            case 'B':
                if (auto byte = values.u8())
                    out << full << ": " << (*byte != 0 ? "True" : "False") << "\n";
                break;
            case 'C':
                if (auto byte = values.u8()) {
                    if (*byte >= 0x20 && *byte <= 0x7F)
                        out << full << ": '" << static_cast<char>(*byte) << "'\n";
                    else {
                        char line[32];
                        std::snprintf(line, sizeof line, "%d (0x%x)", *byte, *byte);
                        out << full << ": " << line << "\n";
                    }
                }
                break;
            case 'H':
                if (auto number = values.le_u32()) {
                    char line[16];
                    std::snprintf(line, sizeof line, "0x%08X", *number);
                    out << full << ": " << line << "\n";
                }
                break;
            case 'I':
                if (auto number = values.le_u32())
                    out << full << ": " << *number << "\n";
                break;
            case 'L':
                if (auto number = values.le_u32()) {
                    std::string bits;
                    for (int bit = 0; bit < 32; ++bit)
                        if ((*number >> bit) & 1)
                            bits += (bits.empty() ? "" : ",") + std::to_string(bit + 1);
                    out << full << ": " << (bits.empty() ? "0" : bits) << "\n";
                }
                break;
            case 'A':
                values.skip(4);  // an address value takes its four bytes, though it is not shown
                break;
            case 'Q':
                if (auto number = values.le_u64())
                    out << full << ": " << static_cast<std::int64_t>(*number) << "\n";
                break;
            case 'S':
                if (auto textual = values.cstring(values.remaining()))
                    out << full << ": " << *textual << "\n";
                else
                    values.skip(values.remaining());
                break;
            case 'N':
                stats(full);
                break;
            default:
                break;
        }
    }
}

void Tool::stats(const std::string& path) {
    std::vector<std::uint8_t> answer;
    std::vector<Entry> entries;
    std::string base = path;
    if (link_->describe(path, answer) == 0) {
        entries = entries_of(answer);
    } else {
        const auto slash = path.rfind('/');
        base = slash == std::string::npos ? std::string() : path.substr(0, slash);
        const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
        answer.clear();
        if (link_->describe(base, answer) == 0)
            for (const auto& entry : entries_of(answer))
                if (iequal(entry.name, name))
                    entries.push_back(entry);
        if (entries.empty()) {
            say(r::VpnNoSuchParameter, path);
            return;
        }
    }
    std::vector<std::uint8_t> values;
    if (link_->get(path, values) != 0) {
        say(r::VpnCannotRead, path);
        return;
    }
    wire::ByteReader reader(values);
    print_values(base, entries, reader);
}

void Tool::shortlived_ports() {
    const auto value = (host_.config ? host_.config("ports.shortlived") : std::string()).substr(0, 255);
    std::vector<std::uint16_t> ports;
    for (auto word : split(value, " ,\t\n")) {
        const auto number = decimal(word);
        if (!number || *number < 1 || *number > kHighestPort)
            return;  // nothing is sent
        ports.push_back(static_cast<std::uint16_t>(*number));
    }
    if (ports.empty())
        ports.push_back(0);
    std::vector<std::uint8_t> request(12 + 2 * ports.size());
    wire::ByteWriter out(request);
    out.le_u32(1);
    out.le_u32(static_cast<std::uint32_t>(ports.size()));
    out.le_u32(static_cast<std::uint32_t>(2 * ports.size()));
    for (auto port : ports)
        out.be_u16(port);
    std::size_t returned = 0;
    link_->control(code::ShortlivedPorts, request, {}, returned, 0);
}

void Tool::port_rule(std::string_view mode, std::string_view protocol_word, std::string_view port_word,
                     std::string_view address_word) {
    const auto* known =
        std::find_if(std::begin(kRuleProtocols), std::end(kRuleProtocols),
                     [&](const RuleProtocol& candidate) { return iequal(protocol_word, candidate.name); });
    if (known == std::end(kRuleProtocols)) {
        report(e::VpnUnknownProtocol, {user::arg::text(p::Reporter, std::string(protocol_word))});
        return;
    }
    const std::uint8_t protocol = known->number;
    const RuleMode mode_value = iequal(mode, "enable")        ? RuleMode::Open
                                : iequal(mode, "transparent") ? RuleMode::OpenTransparent
                                                              : RuleMode::Remove;
    std::uint32_t port = 0;
    if (const auto number = decimal(port_word); number && *number != 0) {
        port = static_cast<std::uint32_t>(std::min<std::uint64_t>(*number, 0xFFFFFFFF));
    } else if (host_.service_port) {
        port = host_.service_port(port_word, protocol_word);
    }
    const std::string port_text(port_word), protocol_text(protocol_word), mode_text(mode);
    // A port outside 1..65535 would be cut to another port: refused before anything is sent.
    if (port == 0 || port > kHighestPort) {
        report(e::VpnPortRuleRefused,
               {user::arg::text(p::Port, port_text), user::arg::text(p::Reporter, protocol_text),
                user::arg::text(p::Mode, mode_text)});
        return;
    }
    const std::uint32_t address = address_word.empty() ? 0 : inet_addr(address_word).value_or(0xFFFFFFFF);
    if (link_->port_control(protocol, static_cast<std::uint16_t>(port),
                            static_cast<std::uint32_t>(mode_value), address) != 0)
        report(e::VpnPortRuleRefused,
               {user::arg::text(p::Port, port_text), user::arg::text(p::Reporter, protocol_text),
                user::arg::text(p::Mode, mode_text)});
}

void Tool::portcontrol_load() {
    std::vector<std::string> lines;
    if (!host_.read_lines || !host_.read_lines(host_.portcontrol_cf, lines))
        return;
    bool typed = false;
    int number = 0;
    for (const auto& line : lines) {
        ++number;
        const auto words = split(std::string_view(line).substr(0, 255), " \t\r\n");
        if (words.empty() || words[0].front() == '#')
            continue;
        if (words[0].front() == 'T' || words[0].front() == 't') {
            if (!iequal(words[0], "type") || typed)
                continue;
            typed = true;
            const auto kind = words.size() > 1 ? words[1] : std::string_view();
            std::uint8_t control = 0, recent = 0;
            if (iequal(kind, "wide-open")) {
                control = 0;
            } else if (iequal(kind, "standard")) {
                control = 1;
            } else if (iequal(kind, "recent-hosts")) {
                control = 1;
                recent = 1;
            } else {
                report(e::VpnUnknownPortType, {user::arg::text(p::File, host_.portcontrol_cf),
                                               user::arg::integer(p::Number2, number)});
                continue;
            }
            if (link_->set("Callout/Port_Control", std::span(&control, 1)) != 0)
                report(e::VpnPortControlRefused, {user::arg::integer(p::Value, control)});
            if (link_->set("Global/Allow_Packets_From_Recent_Hosts", std::span(&recent, 1)) != 0)
                report(e::VpnRecentHostsRefused, {user::arg::integer(p::Value, recent)});
            continue;
        }
        if (words.size() < 3) {
            report(e::ConfigLineRefused,
                   {user::arg::text(p::File, host_.portcontrol_cf), user::arg::integer(p::Number2, number)});
            continue;
        }
        port_rule(words[0], words[1], words[2], words.size() > 3 ? words[3] : std::string_view());
    }
}

void Tool::tunnels() {
    std::vector<std::uint8_t> answer(kTunnelDumpFirst);
    std::size_t returned = 0;
    if (link_->control(code::TunnelDump, {}, answer, returned, 0) != 0)
        return;
    if (returned == 4) {
        const auto needed = wire::load<wire::le32>(answer, 0)->get();
        if (needed < 4 || needed > kTunnelDumpMax)
            return;
        answer.assign(needed, 0);
        if (link_->control(code::TunnelDump, {}, answer, returned, 0) != 0)
            return;
    }
    returned = std::min(returned, answer.size());
    if (returned < 64)
        return;
    auto& out = *host_.out;
    out << "\n  Remote Network  <--> Remote Gateway  <--->  Local Gateway  <-->  Local Network\n";
    int count = 0;
    for (std::size_t at = 0; at + kTunnelEntry <= returned; at += kTunnelEntry) {
        const auto entry = std::span(answer).subspan(at, kTunnelEntry);
        if (std::all_of(entry.begin(), entry.end(), [](std::uint8_t b) { return b == 0; }))
            break;
        const auto word = [&](std::size_t offset) { return wire::load<wire::le32>(entry, offset)->get(); };
        const auto protocol = wire::load<wire::le16>(entry, 28)->get();
        const char* encapsulation = entry[30] == 2   ? "UDP"
                                    : protocol == 50 ? "ESP"
                                    : protocol == 51 ? "-AH"
                                                     : "???";
        char line[160];
        const auto remote = dotted(word(4)) + "/" + std::to_string(mask_bits(word(8)));
        const auto local = dotted(word(16)) + "/" + std::to_string(mask_bits(word(20)));
        std::snprintf(line, sizeof line, "%-18s<-->%-15s<--%s-->%15s<-->%s\n", remote.c_str(),
                      dotted(word(0)).c_str(), encapsulation, dotted(word(12)).c_str(), local.c_str());
        out << line;
        ++count;
    }
    if (count > 2)
        out << "\n  " << count << " tunnels\n";
}

// Driver flag bits of the interface flags.
struct FlagMap {
    std::uint32_t entry;
    std::uint32_t driver;
};
constexpr FlagMap kDriverFlags[] = {
    {user::kIfaceIas, 0x1},
    {user::kIfaceInternal, 0x2},
    {user::kIfaceMulticast, 0x4},
    {user::kIfaceVpnTransparent, 0x8},
    {user::kIfaceSynProtect, 0x10},
    {user::kIfacePortScan, 0x80},
    {user::kIfaceNoDfVpn, 0x40},
    {user::kIfaceAllowRecentHosts, 0x200},
    {user::kIfaceNoPortControl, 0x400},
    {user::kIfaceIntrusionDetect, 0x800},
    {user::kIfaceNoTxErrorPacket, 0x100},
};
constexpr std::uint32_t kDriverMulticast = 0x4;
constexpr std::uint32_t kRangeKinds = user::kSpecServer | user::kSpecClient;

struct AdapterParams {
    std::uint32_t flags = 0;
    std::uint16_t filters[3] = {0, 0, 0};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // host order
    bool applied = false;
};

int Tool::interfaces() {
    std::vector<user::iface_cf_record> entries;
    if (!host_.interface_entries || !host_.interface_entries(entries))
        return fatal(e::VpnInterfacesOpenFailed, {user::arg::text(p::File, host_.interfaces_cf)},
                     host_.interfaces_cf);
    const auto adapters = host_.adapters ? host_.adapters() : std::vector<Adapter>{};
    std::vector<AdapterParams> params(adapters.size());
    for (const auto& entry : entries) {
        bool owned = entry.address == 0;
        for (std::size_t a = 0; a < adapters.size(); ++a) {
            const auto& addresses = adapters[a].addresses;
            if (entry.address != 0) {
                const auto found = std::find_if(addresses.begin(), addresses.end(), [&](const auto& pair) {
                    return pair.first == entry.address;
                });
                if (found == addresses.end())
                    continue;
                owned = true;
                if (found != addresses.begin()) {
                    report(e::VpnEntryNotFirstAddress,
                           {user::arg::address(p::Address, entry.address),
                            user::arg::address(p::Host, addresses.front().first)});
                    continue;
                }
            }
            auto& target = params[a];
            target.applied = true;
            for (const auto& map : kDriverFlags)
                if ((entry.flags & map.entry) != 0)
                    target.flags |= map.driver;
            const std::uint16_t filters[3] = {entry.input_filter, entry.output_filter, entry.forward_filter};
            for (int i = 0; i < 3; ++i)
                if (filters[i] != 0)
                    target.filters[i] = filters[i];
            for (const auto& spec : entry.entries) {
                if ((spec.flags & kRangeKinds) == 0)
                    continue;
                const std::pair range{spec.first_address, spec.last_address};
                const auto inside = [](const auto& small, const auto& big) {
                    return small.first >= big.first && small.second <= big.second;
                };
                if (std::any_of(target.ranges.begin(), target.ranges.end(),
                                [&](const auto& have) { return inside(range, have); }))
                    continue;
                const auto replaced = std::find_if(target.ranges.begin(), target.ranges.end(),
                                                   [&](const auto& have) { return inside(have, range); });
                if (replaced != target.ranges.end()) {
                    *replaced = range;
                    continue;
                }
                if (target.ranges.size() >= kMaxRanges) {
                    report(e::VpnTooManyRanges, {user::arg::text(p::Name, adapters[a].name)});
                    break;
                }
                target.ranges.push_back(range);
            }
        }
        if (!owned) {
            const auto dynamic =
                host_.config ? host_.config("interface.dynamic." + dotted(entry.address)) : "";
            if (!config_yes(dynamic))
                report(e::VpnEntryNoAdapter, {user::arg::address(p::Address, entry.address)});
        }
    }
    for (std::size_t a = 0; a < adapters.size(); ++a) {
        const auto& adapter = adapters[a];
        auto& target = params[a];
        if ((target.flags & kDriverMulticast) != 0) {
            std::uint32_t broadcast = 0;
            bool covered = false;
            for (const auto& [address, mask] : adapter.addresses) {
                broadcast = swap32(address | ~mask);
                covered = covered ||
                          std::any_of(target.ranges.begin(), target.ranges.end(), [&](const auto& range) {
                              return broadcast >= range.first && broadcast <= range.second;
                          });
            }
            const auto log_missing = host_.config ? host_.config("vpn.log_missing_multicast_address") : "";
            if (!covered && (log_missing.empty() || config_yes(log_missing)))
                report(e::VpnMissingMulticast, {user::arg::text(p::Name, adapter.name),
                                                user::arg::address(p::Address, swap32(broadcast))});
        }
        if (std::any_of(adapter.addresses.begin(), adapter.addresses.end(),
                        [](const auto& pair) { return pair.first == kLoopback; }))
            continue;
        if (adapter.addresses.empty()) {
            report(e::VpnAdapterNoAddress, {user::arg::text(p::Name, adapter.name)});
            continue;
        }
        // The head of SET_IF_PARMS: the name with its first word replaced by the adapter's
        // address in host order, the two lists' counts and offsets, switches and filter sets.
        const std::size_t pairs = adapter.addresses.size(), ranges = target.ranges.size();
        std::vector<std::uint8_t> request(52 + 8 * (pairs + ranges), 0);
        std::copy_n(adapter.name.begin(), std::min<std::size_t>(adapter.name.size(), 15), request.begin());
        wire::store(request, 0, wire::le32(swap32(adapter.addresses.front().first)));
        wire::store(request, 16, wire::le32(static_cast<std::uint32_t>(pairs)));
        wire::store(request, 20, wire::le32(52));
        wire::store(request, 24, wire::le32(static_cast<std::uint32_t>(ranges)));
        wire::store(request, 28, wire::le32(static_cast<std::uint32_t>(52 + 8 * pairs)));
        wire::store(request, 32, wire::le32(target.flags));
        for (int i = 0; i < 3; ++i)
            wire::store(request, 36 + 2 * static_cast<std::size_t>(i), wire::le16(target.filters[i]));
        std::size_t at = 52;
        for (const auto& [address, mask] : adapter.addresses) {
            wire::store(request, at, wire::le32(address));
            wire::store(request, at + 4, wire::le32(mask));
            at += 8;
        }
        for (const auto& [first, last] : target.ranges) {
            wire::store(request, at, wire::be32(first));
            wire::store(request, at + 4, wire::be32(last));
            at += 8;
        }
        std::size_t returned = 0;
        if (link_->control(code::SetIfParms, request, {}, returned, r::VpnInterfaceParams) == 0)
            report(e::VpnInterfaceParamsSet, {user::arg::text(p::Name, adapter.name)});
    }
    spoof();
    return 0;
}

void Tool::spoof() {
    std::size_t returned = 0;
    if (link_->control(code::SpoofFlush, {}, {}, returned, r::VpnSpoofFlush) != 0)
        return;
    std::vector<std::string> lines;
    if (!host_.read_lines || !host_.read_lines(host_.spoof_cf, lines))
        return;
    int number = 0;
    for (const auto& line : lines) {
        ++number;
        const auto words = split(std::string_view(line).substr(0, 511), " \t\r\n");
        if (words.empty() || words[0].front() == '#')
            continue;
        const auto bad = [&](std::uint32_t msgid, std::string_view word) {
            const std::string value(word);
            const user::qovl_param params[] = {user::arg::text(p::Value, value),
                                               user::arg::text(p::File, host_.spoof_cf),
                                               user::arg::integer(p::Number2, number)};
            if (host_.report)
                host_.report(msgid, params);
        };
        const auto network = inet_addr(words[0]);
        if (!network) {
            bad(e::VpnSpoofBadNetwork, words[0]);
            continue;
        }
        const auto mask = words.size() > 1 ? inet_addr(words[1]) : std::nullopt;
        if (!mask) {
            bad(e::VpnSpoofBadMask, words.size() > 1 ? words[1] : "");
            continue;
        }
        const auto adapter = words.size() > 2 ? inet_addr(words[2]) : std::nullopt;
        if (!adapter) {
            bad(e::VpnSpoofBadAdapter, words.size() > 2 ? words[2] : "");
            continue;
        }
        std::array<std::uint8_t, 12> request{};
        // The driver's record: adapter, network, mask, each as inet_addr gives it.
        wire::store(request, 0, wire::le32(*adapter));
        wire::store(request, 4, wire::le32(*network));
        wire::store(request, 8, wire::le32(*mask));
        if (link_->control(code::SpoofAdd, request, {}, returned, r::VpnSpoofAdd) != 0)
            return;
    }
}

void usage(ToolHost& host, std::string_view program) {
    usage_head(host, program);
    for (const char* line :
         {"disable", "enable", "unload", "if", "type", "stats [statsname]", "port load", "tunnel"})
        *host.err << "\t" << line << "\n";
}

}  // namespace

int run_vpn(std::span<const std::string> arguments, ToolHost& host) {
    const std::string program =
        arguments.empty() ? std::string(kProgram) : arguments[0].substr(arguments[0].rfind('/') + 1);
    std::size_t first = 1;
    bool print_texts = false;
    if (arguments.size() > 2 && arguments[1] == "-a") {
        print_texts = true;
        first = 2;
    }
    Tool tool(host, print_texts);
    if (arguments.size() <= first || arguments[first] == "-h") {
        usage(host, program);
        return 1;
    }
    const std::string_view command = arguments[first];
    const auto rest = arguments.subspan(first + 1);

    enum class Command { Enable, Disable, Unload, If, Set, Shortlived, Stats, PortcontrolLoad, Port, Tunnel };
    std::optional<Command> chosen;
    bool arity = false;
    if (iprefix(command, "enable", 6)) {
        chosen = Command::Enable, arity = rest.empty();
    } else if (iprefix(command, "disabl", 6)) {
        chosen = Command::Disable, arity = rest.empty();
    } else if (iprefix(command, "unload", 6)) {
        chosen = Command::Unload, arity = rest.empty();
    } else if (iprefix(command, "if", 2)) {
        chosen = Command::If, arity = rest.empty();
    } else if (iequal(command, "set")) {
        chosen = Command::Set, arity = rest.size() == 2;
    } else if (iequal(command, "shortlivedports_load")) {
        chosen = Command::Shortlived, arity = rest.empty();
    } else if (iequal(command, "stats")) {
        chosen = Command::Stats, arity = rest.size() <= 1;
    } else if (iequal(command, "portcontrol_load")) {
        chosen = Command::PortcontrolLoad, arity = rest.empty();
    } else if (iequal(command, "port")) {
        chosen = Command::Port, arity = (rest.size() == 1 && iequal(rest[0], "load")) || rest.size() == 3;
    } else if (iprefix(command, "tunnel", 6)) {
        chosen = Command::Tunnel, arity = true;
    }
    if (!chosen || !arity) {
        usage(host, program);
        return 1;
    }
    if (!tool.open(*chosen == Command::Stats))
        return tool.fatal(e::VpnDeviceOpenFailed, {user::arg::text(p::Facility, std::string(kProgram))},
                          kProgram);

    switch (*chosen) {
        case Command::Enable:
            tool.enable();
            break;
        case Command::Disable:
            tool.simple(code::VpnDisable, r::VpnDisabling);
            break;
        case Command::Unload:
            tool.simple(code::TunnelFlush, r::VpnUnloading);
            break;
        case Command::If:
            return tool.interfaces();
        case Command::Set:
            tool.set(rest[0], rest[1]);
            break;
        case Command::Shortlived:
            tool.shortlived_ports();
            break;
        case Command::Stats:
            tool.stats(rest.empty() ? std::string() : rest[0]);
            break;
        case Command::PortcontrolLoad:
            tool.portcontrol_load();
            break;
        case Command::Port:
            if (rest.size() == 1)
                tool.portcontrol_load();
            else
                tool.port_rule(rest[0], rest[1], rest[2], {});
            break;
        case Command::Tunnel:
            tool.tunnels();
            break;
    }
    return 0;
}

}  // namespace korvell::drvutil
