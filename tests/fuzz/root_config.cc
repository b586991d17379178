// The configuration files that root reads and that no other target covers, each read by the code
// that reads it in the system: interfaces.cf and spoof.cf (vpn if), portcontrol.cf
// (vpn portcontrol_load), filter.cf and entgroup.cf (filter), natpool.cf (the tunnel daemon),
// keystore.cf and the machine's registry values; and the text of a start list (startgw.cmd and
// rstartgw.cmd have one parser). Each input is written to each file in turn, the others holding
// nothing, in one install directory. The driver is a stand-in, no name is looked up and no event
// is sent.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemons/corvexsvc/start_list.h"
#include "daemons/tunmgrd/nat.h"
#include "fuzz/scratch.h"
#include "lib/libuser/cfgfile.h"
#include "lib/libvpn/keystore.h"
#include "messages/catalogue.h"
#include "platform/registry.h"
#include "tools/drvutil/fake_driver.h"
#include "tools/drvutil/filter_tool.h"
#include "tools/drvutil/tool_common.h"
#include "tools/drvutil/vpn_tool.h"

namespace fs = std::filesystem;
namespace user = korvell::user;
namespace drvutil = korvell::drvutil;
namespace platform = korvell::platform;

namespace {

constexpr std::string_view kPassword = "a pass phrase";
// The key the driver's values live under, some of them, and the console's two.
constexpr std::string_view kParameterKey = R"(System\CurrentControlSet\Services\plmxvpn\Parameters)";
constexpr std::string_view kValues[] = {"Adapters", "SoftwareIpsecOffload", "MTUAdj", "MinOnConnect"};

// The tools' host as the runtime library gives it (its file readers, settings and texts), made
// once the install directory is set, but for the driver, the adapters, names, events and output.
const drvutil::ToolHost& library_host() {
    static const drvutil::ToolHost made = drvutil::standard_tool_host(korvell::msg::facility::DriverUtility);
    return made;
}

struct Tools {
    std::ostringstream sink;
    drvutil::FakeDriver driver;
    drvutil::ToolHost host = library_host();

    explicit Tools(const fs::path& directory) {
        host.out = host.err = &sink;
        host.report = [](std::uint32_t, user::ParamList) {};
        // 192.0.2.2/24 in network order.
        host.adapters = [] { return std::vector<drvutil::Adapter>{{"eth0", {{0x020200c0, 0x00ffffff}}}}; };
        host.service_port = [](std::string_view name, std::string_view) -> std::uint16_t {
            return name == "http" ? 80 : 0;
        };
        host.resolve = [](const std::string&) { return std::vector<std::uint32_t>{}; };
        host.portcontrol_cf = (directory / "portcontrol.cf").string();
        host.filter_cf = (directory / "filter.cf").string();
        host.entgroup_cf = (directory / "entgroup.cf").string();
        host.open = [this](bool) { return std::make_unique<drvutil::FakeLink>(driver); };
    }
};

void vpn(const fs::path& directory, const char* command) {
    Tools tools(directory);
    const std::string arguments[] = {"vpn", command};
    drvutil::run_vpn(arguments, tools.host);
}

void read_interfaces(const fs::path& directory, std::string_view) {
    vpn(directory, "if");
}
void read_port_control(const fs::path& directory, std::string_view) {
    vpn(directory, "portcontrol_load");
}

void read_filters(const fs::path& directory, std::string_view) {
    Tools tools(directory);
    const std::string arguments[] = {"filter"};
    drvutil::run_filter(arguments, tools.host);
}

void read_nat_rules(const fs::path& directory, std::string_view) {
    korvell::tunmgrd::NatRules rules;
    rules.load((directory / "natpool.cf").string());
}

void read_keystore(const fs::path&, std::string_view) {
    korvell::vpn::keystore_load({});
    korvell::vpn::keystore_load(kPassword);
    korvell::vpn::keystore_cleanup();
}

void read_registry(const fs::path&, std::string_view) {
    for (const auto name : kValues) {
        platform::registry_get_string(platform::Hive::Machine, kParameterKey, name);
        platform::registry_get_number(platform::Hive::Machine, kParameterKey, name);
    }
    // A write rewrites the file with every line it held.
    platform::registry_set_number(platform::Hive::Machine, kParameterKey, "MTUAdj", 1);
}

void read_start_list(const fs::path& directory, std::string_view text) {
    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "VURIROZOD")
            return directory.string();
        return std::nullopt;
    };
    korvell::corvexsvc::parse_list(text, environment);
}

struct File {
    const char* name;  // nullptr: the reader takes the text itself
    void (*read)(const fs::path& directory, std::string_view text);
};

constexpr File kFiles[] = {
    {"interfaces.cf", read_interfaces}, {"spoof.cf", read_interfaces},  {"portcontrol.cf", read_port_control},
    {"filter.cf", read_filters},        {"entgroup.cf", read_filters},  {"natpool.cf", read_nat_rules},
    {"keystore.cf", read_keystore},     {"registry.cf", read_registry}, {nullptr, read_start_list},
};

void write(const fs::path& path, std::string_view text) {
    // A new file each time: truncating one in place makes the file system flush it at close.
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvell::fuzz::Scratch scratch("korvell-fuzz-root-config", korvell::fuzz::memory_folder());
    static const bool ready = [] {
        ::setenv("VURIROZOD", scratch.path.c_str(), 1);
        // The library's start sets its own test of section headers, which may look names up.
        library_host();
        user::cfg_set_host_test([](const char* name) { return name[0] == 'a'; });
        for (const auto& file : kFiles)
            if (file.name != nullptr)
                write(scratch.path / file.name, {});
        return true;
    }();
    (void)ready;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& file : kFiles) {
        if (file.name == nullptr) {
            file.read(scratch.path, text);
            continue;
        }
        write(scratch.path / file.name, text);
        file.read(scratch.path, text);
        write(scratch.path / file.name, {});
    }
    return 0;
}
