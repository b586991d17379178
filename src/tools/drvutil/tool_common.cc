#include "tools/drvutil/tool_common.h"

#include <strings.h>
#include <algorithm>
#include <charconv>
#include <iostream>

#include "lib/libuser/cfgfile.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/ifacecf.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/render.h"
#include "lib/libuser/resolver.h"
#include "messages/catalogue.h"
#include "platform/dirs.h"
#include "tools/drvutil/driver_link.h"

namespace korvell::drvutil {

namespace {

namespace r = msg::res;

constexpr std::size_t kLineSize = 512;
constexpr std::size_t kHostAddresses = 32;

bool read_lines(const std::string& path, std::vector<std::string>& lines) {
    auto* reader = user::cfg_open(path, "r");
    if (reader == nullptr)
        return false;
    std::array<char, kLineSize> line{};
    while (user::cfg_gets(line, reader) != nullptr)
        lines.emplace_back(line.data());
    user::cfg_close(reader);
    return true;
}

bool interface_entries(std::vector<user::iface_cf_record>& entries) {
    auto* reader = user::cfg_open(user::path_interfaces_cf(), "r");
    if (reader == nullptr)
        return false;
    user::interfaces_cf_read(reader);
    user::cfg_close(reader);
    for (const auto& record : user::iface_cf_live_table())
        if (record)
            entries.push_back(*record);
    return true;
}

std::vector<Adapter> adapters() {
    std::vector<user::if_parms> records;
    std::vector<Adapter> out;
    // The count of adapters, or negative on failure.
    if (user::get_if_parms(records) < 0)
        return out;
    for (const auto& record : records) {
        Adapter adapter{record.name, {}};
        for (const auto& pair : record.pairs)
            adapter.addresses.emplace_back(pair.address, pair.mask);
        out.push_back(std::move(adapter));
    }
    return out;
}

// Texts of the selected language: resource strings from the shared table when the log service
// made it, else from the language's resource dictionary.
std::string text_of(std::uint32_t id) {
    const int language = user::translate_current_language();
    if (id < user::kResourceFirst || id > user::kResourceLast) {
        const char* found = user::translate_find_message(language, id);
        return found != nullptr ? found : "";
    }
    return user::resource_text_or_dictionary(id);
}

std::vector<std::uint32_t> resolve(const std::string& name) {
    std::array<std::uint32_t, kHostAddresses> found{};
    const int count = user::cache_gethostbyname(name.c_str(), found);
    return {found.begin(), found.begin() + std::max(count, 0)};
}

}  // namespace

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool iprefix(std::string_view word, std::string_view command, std::size_t n) {
    return word.size() >= n && ::strncasecmp(word.data(), command.data(), n) == 0;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const auto start = text.find_first_not_of(separators);
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const auto end = std::min(text.find_first_of(separators), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string filled_text(const ToolHost& host, std::uint32_t id, std::string_view argument) {
    auto found = host.text ? host.text(id) : std::string();
    const auto at = found.find("%s");
    if (at == std::string::npos)
        return found.empty() ? std::string(argument) : found + " " + std::string(argument);
    return found.replace(at, 2, argument);
}

void usage_head(const ToolHost& host, std::string_view program) {
    auto& err = *host.err;
    err << filled_text(host, r::VpnUsage, std::string(program) + " [-ah] [params]") << "\n\n";
    err << "\t" << filled_text(host, r::VpnOptionA, "-a") << "\n";
    err << "\t" << filled_text(host, r::VpnOptionH, "-h") << "\n";
    err << "\n" << (host.text ? host.text(r::VpnCommands) : std::string()) << "\n";
}

ToolHost standard_tool_host(std::uint32_t facility) {
    user::qovl_set_facility(facility);
    user::initlibuser();
    user::qovl_init(facility);
    user::translate_load_language(user::translate_current_language());

    ToolHost host;
    host.out = &std::cout;
    host.err = &std::cerr;
    host.report = [](std::uint32_t msgid, user::ParamList params) { user::qovl_event(msgid, params); };
    host.text = text_of;
    host.config = [](std::string_view key) { return user::config_get_string(key, ""); };
    host.read_lines = read_lines;
    host.adapters = adapters;
    host.interface_entries = interface_entries;
    host.service_port = [](std::string_view name, std::string_view protocol) -> std::uint16_t {
        const auto found = platform::lookup_service(name, protocol);
        return found ? found->port : 0;
    };
    host.resolve = resolve;
    host.interfaces_cf = user::path_interfaces_cf();
    host.spoof_cf = user::path_spoof_cf();
    host.portcontrol_cf = user::path_portcontrol_cf();
    host.filter_cf = user::path_filter_cf();
    host.entgroup_cf = user::path_entgroup_cf();
    host.open = open_driver_link;
    return host;
}

void standard_tool_end() {
    user::qovl_close();
}

}  // namespace korvell::drvutil
