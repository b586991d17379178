#include "lib/libuser/ifacecf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/report.h"
#include "lib/libuser/resolver.h"
#include "messages/catalogue.h"
#include "platform/dirs.h"

namespace korvell::user {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::size_t kEntriesAtCreation = 16;
constexpr std::string_view kSeparators = ", \t";
constexpr std::string_view kDynamicKey = "interface.dynamic.";
constexpr std::string_view kLocalAddress = ".local.";
constexpr int kReportedLineBase = 1;

struct FlagWord {
    std::string_view word;
    std::uint32_t bit;
};
constexpr FlagWord kInterfaceWords[] = {
    {"ias", kIfaceIas},
    {"internal", kIfaceInternal},
    {"protect", kIfaceProtect},
    {"multicast", kIfaceMulticast},
    {"vpnxparent", kIfaceVpnTransparent},
    {"synprotect", kIfaceSynProtect},
    {"portscan", kIfacePortScan},
    {"dhcp", kIfaceDhcp},
    {"no_df_vpn", kIfaceNoDfVpn},
    {"allowrecenthosts", kIfaceAllowRecentHosts},
    {"noportcontrol", kIfaceNoPortControl},
    {"intrusiondetect", kIfaceIntrusionDetect},
    {"no_tx_err_pkt", kIfaceNoTxErrorPacket},
};
constexpr FlagWord kRoleWords[] = {
    {"client", kSpecClient}, {"noclient", kSpecNoClient}, {"server", kSpecServer},
    {"trust", kSpecTrust},   {"protect", kSpecProtect},
};

struct ProtocolWord {
    std::string_view word;
    std::uint16_t number;
};
constexpr ProtocolWord kProtocols[] = {{"tcp", 6}, {"udp", 17}, {"icmp", 1}, {"ip", 0}};

enum class Filter { Input, Output, Forward };
struct FilterWord {
    std::string_view keyword;  // recognised by its whole length, any case
    Filter which;
};
constexpr FilterWord kFilterWords[] = {
    {"inputfilter", Filter::Input}, {"outputfilter", Filter::Output}, {"forwardfilter", Filter::Forward}};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::optional<std::uint32_t> find_word(std::span<const FlagWord> table, std::string_view word) {
    for (const auto& entry : table)
        if (entry.word == word)
            return entry.bit;
    return std::nullopt;
}

// The table and its lock: the one program that reads the file does so on one thread, but a reader
// of the live table may run beside it.
struct IfaceState {
    std::mutex mutex;
    iface_cf_table live;
};
IfaceState& state() {
    static auto* s = new IfaceState;  // outlives every thread that may still read it at exit
    return *s;
}

void add_entry(iface_cf_record& record, const iface_cf_spec& spec) {
    try {
        if (record.entries.capacity() < kEntriesAtCreation)
            record.entries.reserve(kEntriesAtCreation);
        record.entries.push_back(spec);
    } catch (const std::bad_alloc&) {
        qovl_error(msg::event::IfaceNoMemory, kUserLibraryFacility, msg::reason::NoMemory, nullptr, ENOMEM,
                   kSecondCodeDefault);
        // A fatal failure ends the process with a failure status.
        end_process(1);
    }
}

void report_line(msg::Id event, int line, std::string_view what) {
    const std::string text(what);
    const qovl_param extra[] = {arg::text(msg::param::Action, text)};
    qovl_error_text(event, path_interfaces_cf().c_str(), msg::reason::FileFormat, kReportedLineBase, line,
                    extra);
}

std::uint16_t parse_filter_number(std::string_view word, std::size_t keyword_length) {
    if (word.size() <= keyword_length + 1)
        return 0;
    const std::string digits(word.substr(keyword_length + 1));
    return static_cast<std::uint16_t>(std::strtol(digits.c_str(), nullptr, 10));
}

bool parse_port(std::string_view text, std::uint16_t& value) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    const long number = std::strtol(std::string(text).c_str(), nullptr, 10);
    if (number > 0xFFFF)
        return false;
    value = static_cast<std::uint16_t>(number);
    return true;
}

std::optional<std::uint32_t> dotted_host_order(std::string_view text) {
    const std::string copy(text);
    std::uint32_t address = 0;
    if (inet_aton(copy.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address);
}

}  // namespace

const iface_cf_table& iface_cf_live_table() {
    return state().live;
}

int iface_dynamic_key(std::string_view name) {
    std::string key(kDynamicKey);
    key += name;
    return config_get_flag(key, false) ? 1 : 0;
}

std::uint32_t iface_cf_resolve(std::string_view text) {
    if (text.empty())
        return 0;
    const std::string copy(text);
    in_addr parsed{};
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) == 1)
        return parsed.s_addr;
    return ifaddr(text).value_or(kNone);
}

int iface_cf_spec_parse(iface_cf_spec& spec, std::string_view text) {
    spec = {};
    std::string_view address = text;
    std::string_view ports, protocol;
    if (const auto slash = address.find('/'); slash != std::string_view::npos) {
        ports = address.substr(slash + 1);
        address = address.substr(0, slash);
        if (const auto second = ports.find('/'); second != std::string_view::npos) {
            protocol = ports.substr(second + 1);
            ports = ports.substr(0, second);
        }
    }
    unsigned host_bits = 0;
    if (const auto amp = address.find('&'); amp != std::string_view::npos) {
        const std::string bits(address.substr(amp + 1));
        host_bits = static_cast<unsigned>(std::strtoul(bits.c_str(), nullptr, 10));
        address = address.substr(0, amp);
    }

    std::string protocol_text(protocol);
    if (!ports.empty()) {
        if (std::isdigit(static_cast<unsigned char>(ports.front()))) {
            const auto dash = ports.find('-');
            std::uint16_t low = 0, high = 0;
            if (!parse_port(ports.substr(0, dash), low))
                return 0;
            high = low;
            if (dash != std::string_view::npos && !parse_port(ports.substr(dash + 1), high))
                return 0;
            spec.low_port = htons(low);
            spec.high_port = htons(high);
        } else if (const auto service = platform::lookup_service(ports, protocol_text)) {
            spec.low_port = spec.high_port = htons(service->port);
            protocol_text = service->protocol;
        }
    }
    if (!protocol_text.empty()) {
        const auto known =
            std::find_if(std::begin(kProtocols), std::end(kProtocols),
                         [&](const ProtocolWord& p) { return iequals(p.word, protocol_text); });
        if (known == std::end(kProtocols))
            return 0;
        spec.protocol = known->number;
    }

    std::optional<std::uint32_t> last;
    if (const auto dash = address.find('-'); dash != std::string_view::npos) {
        last = dotted_host_order(address.substr(dash + 1));
        if (!last)
            return 0;
        address = address.substr(0, dash);
    }
    if (const auto first = dotted_host_order(address)) {
        spec.first_address = *first;
    } else if (address == kLocalAddress) {
        spec.first_address = 0xFFFFFFFF;
        last = 0x00000001;
    } else {
        std::uint32_t resolved = 0;
        const std::string name(address);
        if (name.empty() || cache_gethostbyname(name.c_str(), {&resolved, 1}) < 1)
            return 0;
        spec.first_address = ntohl(resolved);
    }
    if (last) {
        spec.last_address = *last;
    } else if (host_bits >= 32) {
        spec.last_address = 0xFFFFFFFF;
    } else {
        spec.last_address = spec.first_address | ((1U << host_bits) - 1);
    }
    return 1;
}

void interfaces_cf_read(cfg_file* reader) {
    if (reader == nullptr)
        return;
    std::vector<std::unique_ptr<iface_cf_record>> incoming;
    std::array<char, kIfaceLineSize> buffer{};

    while (cfg_gets(buffer, reader) != nullptr) {
        std::string_view line(buffer.data());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (const auto end = line.find_first_of("\r\n"); end != std::string_view::npos)
            line = line.substr(0, end);
        const auto colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const int line_number = cfg_line_number(reader);

        const std::uint32_t address = iface_cf_resolve(name);
        iface_cf_record* record = nullptr;
        if (address != kNone) {
            const auto known = std::find_if(incoming.begin(), incoming.end(),
                                            [&](const auto& r) { return r->address == address; });
            if (known != incoming.end()) {
                record = known->get();
            } else if (incoming.size() < kIfaceTableSlots) {
                incoming.push_back(std::make_unique<iface_cf_record>());
                record = incoming.back().get();
                record->address = address;
            }
        }
        if (record == nullptr) {
            if (iface_dynamic_key(name) == 0)
                report_line(msg::event::IfaceUnknown, line_number, name);
            continue;
        }

        if (colon == std::string_view::npos) {
            // A plain protected interface.
            record->flags = (record->flags & ~(kIfaceSynProtect | kIfacePortScan)) | kIfaceIas |
                            kIfaceInternal | kIfaceProtect;
            record->input_filter = record->output_filter = record->forward_filter = 0;
            add_entry(*record, iface_cf_spec{.flags = kSpecServer});
            continue;
        }

        std::optional<iface_cf_spec> pending;
        std::string_view words = line.substr(colon + 1);
        while (!words.empty()) {
            const auto start = words.find_first_not_of(kSeparators);
            if (start == std::string_view::npos)
                break;
            words.remove_prefix(start);
            const auto length = std::min(words.find_first_of(kSeparators), words.size());
            const std::string_view word = words.substr(0, length);
            words.remove_prefix(length);

            if (word == "ias" || word == "internal") {
                record->flags |= *find_word(kInterfaceWords, word);
                continue;
            }
            if (pending) {
                if (const auto role = find_word(kRoleWords, word)) {
                    pending->flags |= *role;
                    continue;
                }
                add_entry(*record, *pending);
                pending.reset();
            } else {
                if (const auto bit = find_word(kInterfaceWords, word)) {
                    record->flags |= *bit;
                    continue;
                }
                const auto filter =
                    std::find_if(std::begin(kFilterWords), std::end(kFilterWords), [&](const auto& f) {
                        return word.size() >= f.keyword.size() &&
                               iequals(word.substr(0, f.keyword.size()), f.keyword);
                    });
                if (filter != std::end(kFilterWords)) {
                    const std::uint16_t number = parse_filter_number(word, filter->keyword.size());
                    (filter->which == Filter::Input    ? record->input_filter
                     : filter->which == Filter::Output ? record->output_filter
                                                       : record->forward_filter) = number;
                    continue;
                }
            }
            iface_cf_spec spec{};
            if (iface_cf_spec_parse(spec, word) != 1) {
                report_line(msg::event::IfaceBadSpecification, line_number, word);
                break;
            }
            pending = spec;
        }
        if (pending)
            add_entry(*record, *pending);
    }

    // A record equal to the one in its slot keeps it, so that a caller holding it still holds the live one;
    // records not carried over stay alive while a caller holds them.
    IfaceState& s = state();
    std::lock_guard lock(s.mutex);
    iface_cf_table merged{};
    for (std::size_t slot = 0; slot < incoming.size(); ++slot) {
        const auto& live = s.live[slot];
        if (live && *live == *incoming[slot])
            merged[slot] = live;
        else
            merged[slot] = std::shared_ptr<const iface_cf_record>(std::move(incoming[slot]));
    }
    s.live = std::move(merged);
}

}  // namespace korvell::user
