// vpn: configures the packet driver from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "lib/libuser/cfgfile.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/ifacecf.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/render.h"
#include "messages/catalogue.h"
#include "platform/dirs.h"
#include "tools/drvutil/driver_link.h"
#include "tools/drvutil/vpn_tool.h"

namespace {

using namespace korvell;

constexpr std::size_t kLineSize = 512;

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

std::vector<drvutil::Adapter> adapters() {
    std::vector<user::if_parms> records;
    std::vector<drvutil::Adapter> out;
    if (user::get_if_parms(records) != 0)
        return out;
    for (const auto& record : records) {
        drvutil::Adapter adapter{record.name, {}};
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

}  // namespace

int main(int argc, char** argv) {
    user::qovl_set_facility(msg::facility::DriverUtility);
    user::initlibuser();
    user::qovl_init(msg::facility::DriverUtility);
    user::translate_load_language(user::translate_current_language());

    std::vector<std::string> arguments(argv, argv + argc);
    drvutil::ToolHost host;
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
    host.interfaces_cf = user::path_interfaces_cf();
    host.spoof_cf = user::path_spoof_cf();
    host.portcontrol_cf = user::path_portcontrol_cf();
    host.open = drvutil::open_driver_link;
    const int code = drvutil::run_vpn(arguments, host);
    user::qovl_close();
    return code;
}
