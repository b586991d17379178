#include "mobile/vantaroute/dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "lib/libuser/config.h"
#include "lib/libuser/errors.h"
#include "mobile/util/util.h"
#include "mobile/vantaroute/texts.h"
#include "platform/addresses.h"
#include "platform/registry.h"

namespace korvell::vantaroute {

namespace {

using platform::Hive;

constexpr std::string_view kResolverKey = "vantaroute.resolver_file";
constexpr std::string_view kDefaultResolver = "/etc/resolv.conf";
constexpr std::string_view kNameserverWord = "nameserver";
constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::size_t kListMax = 255;
constexpr std::uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr std::size_t kResolverMax = 1 << 20;

// Saved values.
constexpr std::string_view kOriginalDns = "OriginalDnsServers";
constexpr std::string_view kCurrentDns = "CurrentDnsServers";
constexpr std::string_view kOriginalText = "OriginalResolverText";
constexpr std::string_view kOriginalWins = "OriginalWinsServers";
constexpr std::string_view kCurrentWins = "CurrentWinsServers";
constexpr std::string_view kWinsAdapters = "WinsAdapters";
constexpr std::string_view kOriginalDomains = "OriginalDomains";
constexpr std::string_view kDnsLinks = "DnsLinks";
constexpr char kRouteOnlyMark = '~';
// Values of the stack.
constexpr std::string_view kNameServerList = "NameServerList";
constexpr std::string_view kNetbiosOptions = "NetbiosOptions";
constexpr std::string_view kNodeType = "NodeType";
constexpr std::string_view kEnableDns = "EnableDNS";
constexpr std::string_view kEnableLmhosts = "EnableLMHOSTS";
constexpr std::uint32_t kNodeHybrid = 8;
constexpr std::uint32_t kNodePeer = 2;
constexpr std::uint32_t kNetbiosEnabled = 1;

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end + 1));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The server of a `nameserver` line; nothing for another line.
std::optional<std::string> nameserver_of_line(std::string_view line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    line.remove_prefix(start);
    if (!line.starts_with(kNameserverWord))
        return std::nullopt;
    line.remove_prefix(kNameserverWord.size());
    if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
        return std::nullopt;
    const auto first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return std::string();
    line.remove_prefix(first);
    return std::string(line.substr(0, line.find_first_of(kBlanks)));
}

std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> out;
    std::istringstream in{std::string(list)};
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

std::string to_hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// Root writes the resolver file only where no one else can put a link in its place.
bool may_follow_links(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0)
        return false;
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> read_file(const std::string& path) {
    const int flags = O_RDONLY | O_CLOEXEC | (may_follow_links(path) ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || text.size() > kResolverMax) {
            ::close(fd);
            if (got < 0)
                return std::nullopt;
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

// In place, so that a file bound into a namespace or reached through a link stays that file.
bool write_file(const std::string& path, std::string_view text) {
    const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (may_follow_links(path) ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        log_message("400 vantaroute error: the resolver file %s could not be written: %s.", path.c_str(),
                    user::error_text(errno).c_str());
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            log_message("400 vantaroute error: the resolver file %s could not be written: %s.", path.c_str(),
                        user::error_text(errno).c_str());
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return ::close(fd) == 0;
}

std::optional<std::string> saved(std::string_view key, std::string_view name) {
    return platform::registry_get_string(Hive::Machine, key, name);
}

std::string pair_text(std::uint32_t primary, std::uint32_t secondary) {
    std::string text = util::RmAddrToText(primary);
    if (secondary != 0)
        text += " " + util::RmAddrToText(secondary);
    return text;
}

// A WINS pair from a text; addresses that do not parse count as 0.
std::pair<std::uint32_t, std::uint32_t> parse_pair(std::string_view text) {
    const auto words = split_list(text);
    std::uint32_t first = 0, second = 0;
    if (!words.empty())
        util::RmTextToAddr(words[0].c_str(), &first);
    if (words.size() > 1)
        util::RmTextToAddr(words[1].c_str(), &second);
    return {first, second};
}

std::string list_value(std::uint32_t primary, std::uint32_t secondary) {
    return util::RmAddrToText(primary) + " " + util::RmAddrToText(secondary);
}

bool usable_adapter_name(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '=' || c == 0x7F;
    });
}

bool save(std::string_view key, std::string_view name, std::string_view value) {
    return platform::registry_set_string(Hive::Machine, key, name, value);
}

// Search domains as one saved text: a routing-only domain is marked by a leading '~'.
std::string domains_text(const std::vector<platform::SearchDomain>& domains) {
    std::vector<std::string> words;
    words.reserve(domains.size());
    for (const auto& domain : domains)
        words.push_back(domain.route_only ? kRouteOnlyMark + domain.name : domain.name);
    return join_list(words);
}

std::vector<platform::SearchDomain> domains_of(std::string_view text) {
    std::vector<platform::SearchDomain> domains;
    for (auto& word : split_list(text)) {
        const bool route_only = word.front() == kRouteOnlyMark;
        domains.push_back({route_only ? word.substr(1) : word, route_only});
    }
    return domains;
}

void remember_link(const std::string& name) {
    auto names = split_list(saved(kIpConfigKey, kDnsLinks).value_or(""));
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
        save(kIpConfigKey, kDnsLinks, join_list(names));
    }
}

// A revert drops what the link was given over the bus, so that settings that came from the
// network configuration come back; whatever still differs from before is set again.
bool put_back(platform::ResolvedBus& bus, int index, const platform::LinkDnsSettings& before) {
    if (!bus.revert_link(index))
        return false;
    const auto after = bus.link_settings(index);
    if (!after)
        return false;
    if (after->servers != before.servers && !bus.set_link_servers(index, before.servers))
        return false;
    return after->domains == before.domains || bus.set_link_domains(index, before.domains);
}

}  // namespace

std::optional<DnsRequest> parse_dns_body(wire::Bytes body) {
    wire::ByteReader in(body);
    const auto raw = in.read<UpdateDnsBody>();
    if (!raw)
        return std::nullopt;
    DnsRequest request;
    request.flags = raw->flags;
    request.dns1 = stored_value(raw->dns1);
    request.dns2 = stored_value(raw->dns2);
    request.wins1 = stored_value(raw->wins1);
    request.wins2 = stored_value(raw->wins2);
    const auto end = std::find(raw->adapter.begin(), raw->adapter.end(), '\0');
    request.adapter_ended = end != raw->adapter.end();
    if (request.adapter_ended)
        request.adapter.assign(raw->adapter.begin(), end);
    return request;
}

std::vector<std::string> nameservers_of(std::string_view text) {
    std::vector<std::string> servers;
    for (const auto line : split_lines(text))
        if (auto server = nameserver_of_line(line); server && !server->empty())
            servers.push_back(std::move(*server));
    return servers;
}

std::string with_nameservers(std::string_view text, const std::vector<std::string>& servers) {
    std::string block;
    for (const auto& server : servers)
        block += std::string(kNameserverWord) + " " + server + "\n";
    std::string out;
    bool placed = false;
    for (const auto line : split_lines(text)) {
        if (nameserver_of_line(line)) {
            if (!placed)
                out += block;
            placed = true;
            continue;
        }
        out += line;
    }
    if (!placed) {
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += block;
    }
    return out;
}

std::string join_list(const std::vector<std::string>& servers) {
    std::string out;
    for (const auto& server : servers) {
        if (!out.empty())
            out += ' ';
        out += server;
    }
    return out;
}

std::string server_list(std::string_view text) {
    std::string out;
    std::string copy(text);
    char delimiter = 0;
    for (char* token = util::RmStrToken(copy.data(), " \t\r\n", &delimiter); token != nullptr;
         token = delimiter != 0 ? util::RmStrTokenNext(token, " \t\r\n", &delimiter) : nullptr) {
        std::uint32_t address = 0;
        if (!util::RmTextToAddr(token, &address) || address == 0 || address == kBroadcast)
            continue;
        const std::string dotted = util::RmAddrToText(address);
        if (out.size() + (out.empty() ? 0 : 1) + dotted.size() > kListMax)
            break;
        if (!out.empty())
            out += ' ';
        out += dotted;
    }
    return out;
}

std::string netbt_interface_key(std::string_view adapter) {
    return "System\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_{" +
           std::string(adapter) + "}";
}

std::string saved_adapter_key(std::string_view adapter) {
    return std::string(kIpConfigKey) + "\\Adapters\\" + std::string(adapter);
}

DnsSystem system_dns() {
    DnsSystem system;
    system.resolver_path = [] { return user::config_get_root_string(kResolverKey, kDefaultResolver); };
    system.links = [] {
        std::vector<DnsLink> found;
        if (const auto links = platform::list_links())
            for (const auto& link : *links)
                if (!link.loopback)
                    found.push_back({link.name, link.index});
        return found;
    };
    system.adapter_exists = [links = system.links](std::string_view name) {
        const auto found = links();
        return std::any_of(found.begin(), found.end(),
                           [&](const DnsLink& link) { return link.name == name; });
    };
    system.resolved = [] { return platform::ResolvedBus::open(); };
    return system;
}

DnsKeeper::DnsKeeper(DnsSystem system) : system_(std::move(system)) {
    if (!system_.links)
        system_.links = [] { return std::vector<DnsLink>{}; };
    if (!system_.resolved)
        system_.resolved = [] { return std::unique_ptr<platform::ResolvedBus>{}; };
}

int DnsKeeper::apply(const std::optional<DnsRequest>& request) {
    const std::lock_guard hold(lock_);
    if (!request) {
        log_text(Text::MissingDns);
        return 1;
    }
    if ((request->flags & (dns_flag::Restore | dns_flag::Shutdown)) != 0) {
        const bool wins = restore_wins_locked();
        const bool dns = restore_dns_locked();
        return wins && dns ? 0 : 1;
    }
    bool changed = false;
    if ((request->flags & dns_flag::Dns) != 0)
        changed = set_dns(pair_text(request->dns1, request->dns2)) || changed;
    const std::uint32_t wins_bits = request->flags & (dns_flag::WinsPrimary | dns_flag::WinsSecondary);
    if (wins_bits != 0) {
        // The adapter name goes into registry keys: it must be ended within its field, plain,
        // and name an adapter of this machine.
        if (!request->adapter_ended || !usable_adapter_name(request->adapter) ||
            !system_.adapter_exists(request->adapter)) {
            log_message("400 vantaroute error: the WINS servers name no adapter of this machine.");
        } else {
            const std::uint32_t primary = (wins_bits & dns_flag::WinsPrimary) != 0 ? request->wins1 : 0;
            const std::uint32_t secondary = (wins_bits & dns_flag::WinsSecondary) != 0 ? request->wins2 : 0;
            changed = set_wins(request->adapter, primary, secondary) || changed;
            netbios_step();
        }
    }
    return changed ? 0 : 1;
}

bool DnsKeeper::set_dns(std::string_view text) {
    const std::string list = server_list(text);
    if (const auto bus = system_.resolved(); bus && bus->running())
        return set_link_servers(*bus, list);
    return set_file_servers(list);
}

bool DnsKeeper::set_link_servers(platform::ResolvedBus& bus, const std::string& list) {
    if (list.empty())
        return false;
    bool changed = false;
    for (const auto& link : system_.links()) {
        if (!usable_adapter_name(link.name))
            continue;
        const auto now = bus.link_settings(link.index);
        if (!now) {
            log_message("400 vantaroute error: resolved did not tell the DNS servers of %s.",
                        link.name.c_str());
            continue;
        }
        // As with the file: the originals are saved once, unless someone changed the link's
        // servers since we set them; a link whose originals cannot be saved is left alone.
        const std::string key = saved_adapter_key(link.name);
        const std::string current = join_list(now->servers);
        const auto original = saved(key, kOriginalDns);
        const auto ours = saved(key, kCurrentDns);
        if (!original || !ours || !same_text(current, *ours)) {
            if (!save(key, kOriginalDns, current) ||
                !save(key, kOriginalDomains, domains_text(now->domains))) {
                log_message(
                    "400 vantaroute error: the DNS servers of %s could not be saved; they are not changed.",
                    link.name.c_str());
                continue;
            }
        }
        remember_link(link.name);
        if (!save(key, kCurrentDns, list))
            continue;
        if (!bus.set_link_servers(link.index, split_list(list))) {
            log_message("400 vantaroute error: resolved refused the DNS servers of %s.", link.name.c_str());
            continue;
        }
        changed = true;
    }
    return changed;
}

bool DnsKeeper::set_file_servers(const std::string& list) {
    const std::string path = system_.resolver_path();
    const auto current_text = read_file(path);
    if (!current_text) {
        log_message("400 vantaroute error: the resolver file %s could not be read: %s.", path.c_str(),
                    user::error_text(errno).c_str());
        return false;
    }
    const std::string current = join_list(nameservers_of(*current_text));
    // The originals are saved once, unless someone changed the servers since we set them.
    const auto original = saved(kIpConfigKey, kOriginalDns);
    const auto ours = saved(kIpConfigKey, kCurrentDns);
    if (!original || !ours || !same_text(current, *ours)) {
        if (!save(kIpConfigKey, kOriginalText, to_hex(*current_text)) ||
            !save(kIpConfigKey, kOriginalDns, current)) {
            log_message(
                "400 vantaroute error: the DNS servers in use could not be saved; nothing is changed.");
            return false;
        }
    }
    if (list.empty())
        return false;
    if (!save(kIpConfigKey, kCurrentDns, list))
        return false;
    return write_file(path, with_nameservers(*current_text, split_list(list)));
}

bool DnsKeeper::restore_dns() {
    const std::lock_guard hold(lock_);
    return restore_dns_locked();
}

bool DnsKeeper::restore_wins() {
    const std::lock_guard hold(lock_);
    return restore_wins_locked();
}

// Both places: a run may have found resolved and the next one not, or the other way round.
bool DnsKeeper::restore_dns_locked() {
    const bool file = restore_file_locked();
    const bool links = restore_links_locked();
    return file && links;
}

bool DnsKeeper::restore_links_locked() {
    const auto names = split_list(saved(kIpConfigKey, kDnsLinks).value_or(""));
    if (names.empty())
        return true;
    const auto bus = system_.resolved();
    if (!bus || !bus->running()) {
        log_message(
            "400 vantaroute error: resolved does not run; the DNS servers of the links are put back later.");
        return false;  // the saved values stay for the next try
    }
    const auto links = system_.links();
    std::vector<std::string> left;
    for (const auto& name : names) {
        if (!usable_adapter_name(name))
            continue;
        const std::string key = saved_adapter_key(name);
        const auto ours = saved(key, kCurrentDns);
        const auto original = saved(key, kOriginalDns);
        const auto link =
            std::find_if(links.begin(), links.end(), [&](const DnsLink& l) { return l.name == name; });
        // A link that is gone took its settings with it.
        if (ours && original && link != links.end()) {
            const auto now = bus->link_settings(link->index);
            const platform::LinkDnsSettings before{split_list(*original),
                                                   domains_of(saved(key, kOriginalDomains).value_or(""))};
            // A link whose servers someone changed since keeps them.
            if (!now || (same_text(join_list(now->servers), *ours) && !put_back(*bus, link->index, before))) {
                log_message("400 vantaroute error: the DNS servers of %s could not be put back.",
                            name.c_str());
                left.push_back(name);
                continue;
            }
        }
        for (auto value : {kCurrentDns, kOriginalDns, kOriginalDomains})
            platform::registry_delete(Hive::Machine, key, value);
    }
    if (left.empty()) {
        platform::registry_delete(Hive::Machine, kIpConfigKey, kDnsLinks);
        return true;
    }
    save(kIpConfigKey, kDnsLinks, join_list(left));
    return false;
}

bool DnsKeeper::restore_file_locked() {
    const auto ours = saved(kIpConfigKey, kCurrentDns);
    const auto original_hex = saved(kIpConfigKey, kOriginalText);
    const auto original_list = saved(kIpConfigKey, kOriginalDns);
    bool ok = true;
    if (ours && original_list) {
        const std::string path = system_.resolver_path();
        const auto now = read_file(path);
        if (!now) {
            log_message("400 vantaroute error: the resolver file %s could not be read: %s.", path.c_str(),
                        user::error_text(errno).c_str());
            ok = false;
        } else if (same_text(join_list(nameservers_of(*now)), *ours)) {
            const auto original = original_hex ? from_hex(*original_hex) : std::nullopt;
            // Nothing else changed: the file as it was, byte for byte. Otherwise only the
            // servers go back, and the other lines keep their edits.
            if (original && *now == with_nameservers(*original, split_list(*ours)))
                ok = write_file(path, *original);
            else
                ok = write_file(path, with_nameservers(*now, split_list(*original_list)));
        }
    }
    if (!ok)
        return false;  // the saved values stay, so that the next start tries again
    for (auto name : {kCurrentDns, kOriginalDns, kOriginalText})
        platform::registry_delete(Hive::Machine, kIpConfigKey, name);
    return true;
}

bool DnsKeeper::set_wins(const std::string& adapter, std::uint32_t primary, std::uint32_t secondary) {
    const std::string saved_key = saved_adapter_key(adapter);
    const std::string stack_key = netbt_interface_key(adapter);
    if (!saved(saved_key, kOriginalWins)) {
        const auto [first, second] = parse_pair(saved(stack_key, kNameServerList).value_or(""));
        if (!platform::registry_set_string(Hive::Machine, saved_key, kOriginalWins, pair_text(first, second)))
            return false;
        auto adapters = split_list(saved(kIpConfigKey, kWinsAdapters).value_or(""));
        if (std::find(adapters.begin(), adapters.end(), adapter) == adapters.end()) {
            adapters.push_back(adapter);
            platform::registry_set_string(Hive::Machine, kIpConfigKey, kWinsAdapters, join_list(adapters));
        }
    }
    if (!platform::registry_set_string(Hive::Machine, stack_key, kNameServerList,
                                       list_value(primary, secondary)) ||
        !platform::registry_set_number(Hive::Machine, stack_key, kNetbiosOptions, kNetbiosEnabled))
        return false;
    platform::registry_set_string(Hive::Machine, saved_key, kCurrentWins, pair_text(primary, secondary));
    return true;
}

bool DnsKeeper::restore_wins_locked() {
    bool ok = true;
    const auto adapters = split_list(saved(kIpConfigKey, kWinsAdapters).value_or(""));
    for (const auto& adapter : adapters) {
        if (!usable_adapter_name(adapter))
            continue;
        const std::string saved_key = saved_adapter_key(adapter);
        const auto original = saved(saved_key, kOriginalWins);
        if (!original)
            continue;
        const auto [first, second] = parse_pair(*original);
        if (!platform::registry_set_string(Hive::Machine, netbt_interface_key(adapter), kNameServerList,
                                           list_value(first, second))) {
            ok = false;
            continue;
        }
        platform::registry_delete(Hive::Machine, saved_key, kOriginalWins);
        platform::registry_delete(Hive::Machine, saved_key, kCurrentWins);
        netbios_step();
    }
    if (ok)
        platform::registry_delete(Hive::Machine, kIpConfigKey, kWinsAdapters);
    return ok;
}

void DnsKeeper::netbios_step() {
    const auto node = platform::registry_get_number(Hive::Machine, kNetbtParameters, kNodeType);
    if (!node || (*node != kNodePeer && *node != kNodeHybrid))
        platform::registry_set_number(Hive::Machine, kNetbtParameters, kNodeType, kNodeHybrid);
    platform::registry_set_number(Hive::Machine, kNetbtParameters, kEnableDns, 1);
    platform::registry_set_number(Hive::Machine, kNetbtParameters, kEnableLmhosts, 1);
}

}  // namespace korvell::vantaroute
