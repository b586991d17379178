#include "tools/drvutil/filter_tool.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "messages/catalogue.h"
#include "platform/wire.h"
#include "tools/drvutil/tool_common.h"

namespace korvell::drvutil {
namespace {

namespace e = msg::event;
namespace p = msg::param;
namespace r = msg::res;

constexpr std::string_view kProgram = "filter";
constexpr std::string_view kSeparators = " \t\r\n";
constexpr std::size_t kLineMax = 511;
constexpr std::size_t kGroups = 256;
constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;
constexpr std::uint32_t kNoHost = 0x00000001;  // 0.0.0.1 with a full mask matches no real host
constexpr std::uint64_t kPortMax = 65535;
constexpr std::uint64_t kByteMax = 255;
constexpr std::size_t kRuleWords = 16;

// Group state bits.
constexpr std::uint8_t kLoaded = 0x01;
constexpr std::uint8_t kRefusedUnusable = 0x40;
constexpr std::uint8_t kMemberFailed = 0x80;

// FILTER_ADD's record, host byte order.
struct FilterAddRecord {
    wire::le16 rule;
    wire::le16 source_kind;
    wire::le16 source_group;
    wire::le16 reserved;
    wire::le32 source_address;
    wire::le32 source_mask;
    wire::le16 destination_kind;
    wire::le16 destination_group;
    wire::le32 destination_address;
    wire::le32 destination_mask;
    wire::le16 source_low;
    wire::le16 source_high;
    wire::le16 destination_low;
    wire::le16 destination_high;
    wire::le16 extra;
    std::uint8_t protocol;
    std::uint8_t action;
};
static_assert(sizeof(FilterAddRecord) == 40);

struct GroupAddRecord {
    std::array<std::uint8_t, 8> unused{};
    wire::le32 address;
    wire::le32 mask;
    wire::le16 group;
    wire::le16 flags;
};
static_assert(sizeof(GroupAddRecord) == 20);

std::uint32_t host_order(std::uint32_t s_addr) {
    return (s_addr & 0xFF) << 24 | (s_addr & 0xFF00) << 8 | (s_addr >> 8 & 0xFF00) | s_addr >> 24;
}

// A dotted address, completed with ".0" parts; nothing when it is not one (host order).
std::optional<std::uint32_t> dotted_address(std::string_view word) {
    const auto dots = static_cast<std::size_t>(std::count(word.begin(), word.end(), '.'));
    if (dots > 3 || word.empty() || word.front() == '.' || word.back() == '.' ||
        word.find("..") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t address = 0;
    std::size_t part = 0;
    for (const auto piece : split(word, ".")) {
        const auto value = decimal(piece);
        if (!value || *value > kByteMax)
            return std::nullopt;
        address |= static_cast<std::uint32_t>(*value) << (8 * (3 - part));
        ++part;
    }
    return address;
}

// The words of a line of either file; none for an empty or comment line.
std::vector<std::string_view> entry_words(const std::string& line) {
    auto words = split(std::string_view(line).substr(0, kLineMax), kSeparators);
    if (!words.empty() && words[0].front() == '#')
        words.clear();
    return words;
}

// A mask word: an address or the all-ones address.
std::optional<std::uint32_t> mask_word(std::string_view word) {
    return dotted_address(word);
}

struct Side {
    std::uint16_t kind = 0;
    std::uint16_t group = 0;
    std::vector<std::uint32_t> addresses;  // host order; one 0 entry for a group side
    std::uint32_t mask = 0;
};

struct Rule {
    std::uint16_t number = 0;
    std::uint8_t action = 0;
    Side source, destination;
    std::uint16_t source_low = 0, source_high = 0, destination_low = 0, destination_high = 0;
    std::uint8_t protocol = 0, extra = 0;
};

struct SideMessages {
    std::uint32_t bad_kind, bad_group, bad_address, bad_mask;
    std::uint32_t deny_empty_group, allow_empty_group;
};
constexpr SideMessages kSourceMessages{e::FilterBadSourceKind,        e::FilterBadSourceGroup,
                                       e::FilterBadSourceAddress,     e::FilterBadMask,
                                       e::FilterDenySourceGroupEmpty, e::FilterAllowSourceGroupEmpty};
constexpr SideMessages kDestinationMessages{
    e::FilterBadDestinationKind, e::FilterBadDestinationGroup,       e::FilterBadDestinationAddress,
    e::FilterBadDestinationMask, e::FilterDenyDestinationGroupEmpty, e::FilterAllowDestinationGroupEmpty};

class Loader {
  public:
    Loader(ToolHost& host, DriverLink& link) : host_(host), link_(link) {}

    void load();

  private:
    // A line failure naming the file and line (and the word when given).
    void bad_line(std::uint32_t msgid, const std::string& file, int line,
                  std::optional<std::string_view> word) {
        if (!host_.report)
            return;
        const std::string value(word.value_or(""));
        std::vector<user::qovl_param> params;
        if (word)
            params.push_back(user::arg::text(p::Value, value));
        params.push_back(user::arg::text(p::File, file));
        params.push_back(user::arg::integer(p::Number2, line));
        host_.report(msgid, user::ParamList(params.data(), params.size()));
    }
    void report(std::uint32_t msgid, std::initializer_list<user::qovl_param> params) {
        if (host_.report)
            host_.report(msgid, user::ParamList(params.begin(), params.size()));
    }
    bool usable(std::uint16_t group) const {
        return (state_[group] & kLoaded) != 0 && (state_[group] & kMemberFailed) == 0;
    }
    std::vector<std::uint32_t> resolve(std::string_view name) const {
        if (!host_.resolve)
            return {};
        std::vector<std::uint32_t> out;
        for (const auto s_addr : host_.resolve(std::string(name)))
            out.push_back(host_order(s_addr));
        return out;
    }
    // An address word: a dotted address, the all-ones address or a host name's addresses.
    std::vector<std::uint32_t> addresses_of(std::string_view word) const {
        if (const auto address = dotted_address(word))
            return {*address};
        return resolve(word);
    }

    void prescan(const std::vector<std::string>& lines);
    bool load_groups();
    std::optional<Rule> parse_rule(std::string_view line, int number);
    bool parse_side(const std::vector<std::string_view>& words, std::size_t at, Side& side, const Rule& rule,
                    const SideMessages& messages, int line);
    void send_rule(const Rule& rule);

    ToolHost& host_;
    DriverLink& link_;
    std::array<std::uint8_t, kGroups> state_{};
    std::array<bool, kGroups> referenced_{};
    std::array<std::string, kGroups> failures_{};
};

void Loader::prescan(const std::vector<std::string>& lines) {
    // The loader's own splitter: a rule written with tabs must mark its groups too.
    constexpr std::size_t kSourceKind = 2, kSourceGroup = 3, kDestinationKind = 6, kDestinationGroup = 7;
    for (const auto& line : lines) {
        const auto words = entry_words(line);
        if (words.empty())
            continue;
        for (const auto& [kind, group] :
             {std::pair{kSourceKind, kSourceGroup}, std::pair{kDestinationKind, kDestinationGroup}}) {
            if (words.size() <= group || decimal(words[kind]) != 1u)
                continue;
            const auto number = decimal(words[group]);
            if (number && *number >= 1 && *number < kGroups)
                referenced_[*number] = true;
        }
    }
}

bool Loader::load_groups() {
    std::vector<std::string> lines;
    if (!host_.read_lines || !host_.read_lines(host_.entgroup_cf, lines))
        return true;
    int number = 0;
    for (const auto& line : lines) {
        ++number;
        const auto words = entry_words(line);
        if (words.empty())
            continue;
        const auto group = decimal(words[0]);
        if (!group || *group >= kGroups) {
            bad_line(e::FilterBadRuleNumber, host_.entgroup_cf, number, words[0]);
            continue;
        }
        if (!referenced_[*group])
            continue;
        if (words.size() < 2) {
            bad_line(e::FilterGroupNoAddress, host_.entgroup_cf, number, std::nullopt);
            state_[*group] |= kMemberFailed;
            continue;
        }
        const auto mask = words.size() > 2 ? mask_word(words[2]) : std::nullopt;
        if (!mask) {
            bad_line(e::FilterBadMask, host_.entgroup_cf, number,
                     words.size() > 2 ? std::optional(words[2]) : std::nullopt);
            state_[*group] |= kMemberFailed;
            continue;
        }
        const auto addresses = addresses_of(words[1]);
        if (addresses.empty()) {
            auto& failed = failures_[*group];
            failed += (failed.empty() ? "" : ", ") + std::string(words[1]);
            state_[*group] |= kMemberFailed;
            continue;
        }
        state_[*group] |= kLoaded;
        for (const auto address : addresses) {
            GroupAddRecord record;
            record.address = address;
            record.mask = *mask;
            record.group = static_cast<std::uint16_t>(*group);
            std::array<std::uint8_t, sizeof(record)> bytes{};
            wire::store(bytes, 0, record);
            std::size_t returned = 0;
            if (link_.control(code::GroupAdd, bytes, {}, returned, r::FilterGroupAdd) != 0)
                return false;
        }
    }
    return true;
}

bool Loader::parse_side(const std::vector<std::string_view>& words, std::size_t at, Side& side,
                        const Rule& rule, const SideMessages& m, int line) {
    const auto& file = host_.filter_cf;
    const auto word = [&](std::size_t i) {
        return i < words.size() ? std::optional(words[i]) : std::nullopt;
    };
    const auto kind = word(at) ? decimal(*word(at)) : std::nullopt;
    if (!kind || *kind > 1) {
        bad_line(m.bad_kind, file, line, word(at));
        return false;
    }
    side.kind = static_cast<std::uint16_t>(*kind);
    if (side.kind == 1) {
        const auto group = word(at + 1) ? decimal(*word(at + 1)) : std::nullopt;
        if (!group || *group < 1 || *group >= kGroups) {
            bad_line(m.bad_group, file, line, word(at + 1));
            return false;
        }
        side.group = static_cast<std::uint16_t>(*group);
        side.addresses = {0};
        if (!usable(side.group)) {
            state_[side.group] |= kRefusedUnusable;
            const bool allow = rule.action == 1;
            report(allow ? m.allow_empty_group : m.deny_empty_group,
                   {user::arg::integer(p::Number1, rule.number),
                    user::arg::integer(p::FilterGroup, side.group)});
            // A DENY rule must not be weakened by a group that failed to load: it matches all.
            if (!allow)
                side = Side{0, 0, {0}, 0};
        }
        return true;
    }
    if (!word(at + 2)) {
        bad_line(m.bad_address, file, line, std::nullopt);
        return false;
    }
    side.addresses = addresses_of(*word(at + 2));
    if (side.addresses.empty()) {
        const std::string name(*word(at + 2));
        report(m.bad_address, {user::arg::integer(p::Number1, rule.number), user::arg::text(p::Value, name)});
        // Unresolved: an ALLOW side matches no host, a DENY side every host.
        side.addresses = {rule.action == 1 ? kNoHost : 0};
        side.mask = rule.action == 1 ? kAllOnes : 0;
        return true;
    }
    const auto mask = word(at + 3) ? mask_word(*word(at + 3)) : std::nullopt;
    if (!mask) {
        bad_line(m.bad_mask, file, line, word(at + 3));
        return false;
    }
    side.mask = *mask;
    return true;
}

std::optional<Rule> Loader::parse_rule(std::string_view text, int line) {
    const auto words = split(text.substr(0, kLineMax), kSeparators);
    const auto& file = host_.filter_cf;
    const auto word = [&](std::size_t i) {
        return i < words.size() ? std::optional(words[i]) : std::nullopt;
    };
    Rule rule;
    const auto number = decimal(words[0]);
    if (!number || *number > kByteMax) {
        bad_line(e::FilterBadRuleNumber, file, line, words[0]);
        return std::nullopt;
    }
    rule.number = static_cast<std::uint16_t>(*number);
    if (!word(1)) {
        bad_line(e::FilterNoAction, file, line, std::nullopt);
        return std::nullopt;
    }
    if (iprefix(*word(1), "ALLOW", 5)) {
        rule.action = 1;
    } else if (iprefix(*word(1), "DENY", 4)) {
        rule.action = 0;
    } else {
        bad_line(e::FilterBadAction, file, line, word(1));
        return std::nullopt;
    }
    constexpr std::size_t kSource = 2, kDestination = 6, kPorts = 10;
    if (!parse_side(words, kSource, rule.source, rule, kSourceMessages, line) ||
        !parse_side(words, kDestination, rule.destination, rule, kDestinationMessages, line))
        return std::nullopt;

    // The ports, protocol and extra number: (message when bad, upper bound).
    struct Field {
        std::uint32_t message;
        std::uint64_t max;
    };
    constexpr std::array<Field, kRuleWords - kPorts> kFields = {{{e::FilterBadSourcePortLow, kPortMax},
                                                                 {e::FilterBadSourcePortHigh, kPortMax},
                                                                 {e::FilterBadDestinationPortLow, kPortMax},
                                                                 {e::FilterBadDestinationPortHigh, kPortMax},
                                                                 {e::FilterBadProtocol, kByteMax},
                                                                 {e::FilterBadExtra, kByteMax}}};
    std::array<std::uint64_t, kFields.size()> values{};
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const auto value = word(kPorts + i) ? decimal(*word(kPorts + i)) : std::nullopt;
        if (!value || *value > kFields[i].max) {
            bad_line(kFields[i].message, file, line, word(kPorts + i));
            return std::nullopt;
        }
        values[i] = *value;
        if (i == 1 && values[1] < values[0]) {
            bad_line(e::FilterSourcePortsReversed, file, line, word(kPorts + i));
            return std::nullopt;
        }
        if (i == 3 && values[3] < values[2]) {
            bad_line(e::FilterDestinationPortsReversed, file, line, word(kPorts + i));
            return std::nullopt;
        }
    }
    rule.source_low = static_cast<std::uint16_t>(values[0]);
    rule.source_high = static_cast<std::uint16_t>(values[1]);
    rule.destination_low = static_cast<std::uint16_t>(values[2]);
    rule.destination_high = static_cast<std::uint16_t>(values[3]);
    rule.protocol = static_cast<std::uint8_t>(values[4]);
    rule.extra = static_cast<std::uint8_t>(values[5]);
    return rule;
}

void Loader::send_rule(const Rule& rule) {
    FilterAddRecord record{};
    record.rule = rule.number;
    record.source_kind = rule.source.kind;
    record.source_group = rule.source.group;
    record.source_mask = rule.source.kind == 0 ? rule.source.mask : 0;
    record.destination_kind = rule.destination.kind;
    record.destination_group = rule.destination.group;
    record.destination_mask = rule.destination.kind == 0 ? rule.destination.mask : 0;
    record.source_low = rule.source_low;
    record.source_high = rule.source_high;
    record.destination_low = rule.destination_low;
    record.destination_high = rule.destination_high;
    record.extra = rule.extra;
    record.protocol = rule.protocol;
    record.action = rule.action;
    for (const auto source : rule.source.addresses) {
        for (const auto destination : rule.destination.addresses) {
            record.source_address = source;
            record.destination_address = destination;
            std::array<std::uint8_t, sizeof(record)> bytes{};
            wire::store(bytes, 0, record);
            std::size_t returned = 0;
            // A refusal is reported by the device layer; the loading goes on.
            link_.control(code::FilterAdd, bytes, {}, returned, r::FilterRuleAdd);
        }
    }
}

void Loader::load() {
    report(e::FilterLoadStarted, {});
    std::vector<std::string> lines;
    if (!host_.read_lines || !host_.read_lines(host_.filter_cf, lines) || lines.empty())
        return;
    prescan(lines);
    if (!load_groups())
        return;

    int last_rule = -1;
    int failed = 0;
    int number = 0;
    for (const auto& line : lines) {
        ++number;
        // Empty and comment lines give no rule and break no run.
        if (entry_words(line).empty())
            continue;
        const auto rule = parse_rule(line, number);
        if (!rule) {
            ++failed;
            continue;
        }
        if (rule->number != last_rule) {
            if (failed != 0)
                report(e::FilterRunSkipped,
                       {user::arg::integer(p::Number1, last_rule), user::arg::integer(p::Count, failed)});
            failed = 0;
            send_rule(*rule);
        } else if (failed == 0) {
            send_rule(*rule);
        } else {
            ++failed;
        }
        last_rule = rule->number;
    }
    if (failed != 0)
        report(e::FilterLastRunSkipped,
               {user::arg::integer(p::Number1, last_rule), user::arg::integer(p::Count, failed)});
    for (std::size_t group = 0; group < kGroups; ++group)
        if ((state_[group] & kRefusedUnusable) != 0 && !failures_[group].empty())
            report(e::FilterGroupHostsUnresolved,
                   {user::arg::integer(p::FilterGroup, static_cast<int>(group)),
                    user::arg::text(p::FailedHosts, failures_[group])});
}

void usage(ToolHost& host, std::string_view program) {
    usage_head(host, program);
    for (const char* line : {"delete", "enable_frag", "disable_frag", "enable_rst", "disable_rst"})
        *host.err << "\t" << line << "\n";
}

}  // namespace

int run_filter(std::span<const std::string> arguments, ToolHost& host) {
    const std::string program =
        arguments.empty() ? std::string(kProgram) : arguments[0].substr(arguments[0].rfind('/') + 1);
    std::size_t first = 1;
    bool print_texts = false;
    if (arguments.size() > 1 && arguments[1] == "-a") {
        print_texts = true;
        first = 2;
    }
    if (arguments.size() > first && arguments[first] == "-h") {
        usage(host, program);
        return 1;
    }
    struct Command {
        std::string_view name;
        std::uint32_t code;
        std::uint32_t text;
    };
    constexpr Command kSwitches[] = {{"enable_rst", code::FilterEnableRst, r::FilterEnableRst},
                                     {"disable_rst", code::FilterDisableRst, r::FilterDisableRst},
                                     {"enable_frag", code::FilterEnableFrag, r::FilterEnableFrag},
                                     {"disable_frag", code::FilterDisableFrag, r::FilterDisableFrag}};
    const Command* chosen = nullptr;
    bool remove_only = false;
    if (arguments.size() > first) {
        if (arguments.size() > first + 1) {
            usage(host, program);
            return 1;
        }
        const std::string_view command = arguments[first];
        for (const auto& candidate : kSwitches)
            if (iprefix(command, candidate.name, candidate.name.size()))
                chosen = &candidate;
        remove_only = iprefix(command, "delete", 6);
        if (chosen == nullptr && !remove_only) {
            usage(host, program);
            return 1;
        }
    }
    auto link = host.open ? host.open(false) : nullptr;
    if (link == nullptr) {
        const std::string name(kProgram);
        if (host.report) {
            const user::qovl_param params[] = {user::arg::text(p::Facility, name)};
            host.report(e::VpnDeviceOpenFailed, params);
        }
        if (print_texts)
            *host.err << (host.text ? host.text(e::VpnDeviceOpenFailed) : std::string()) << " " << name
                      << "\n";
        return 1;
    }
    std::size_t returned = 0;
    if (chosen != nullptr) {
        link->control(chosen->code, {}, {}, returned, chosen->text);
        return 0;
    }
    link->control(code::FilterFlush, {}, {}, returned, r::FilterFlush);
    link->control(code::GroupFlush, {}, {}, returned, r::FilterGroupFlush);
    if (!remove_only)
        Loader(host, *link).load();
    return 0;
}

}  // namespace korvell::drvutil
