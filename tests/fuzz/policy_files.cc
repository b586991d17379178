// The five policy files as the key-exchange daemon reloads them from its configuration directory.
// Form feeds split the input into filter.cf, netent.cf, ikephase1.cf, vpnpolicy.cf and vpnsp.cf,
// in that order. Each input loads into a fresh database twice, so that a reload of what is
// already held (and its sweep) is reached as well.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "daemons/ikehostd/policy_files.h"
#include "daemons/ikehostd/sadb.h"
#include "lib/libvpn/report.h"

namespace ike = korvell::ikehostd;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLocal = 0x0a000001;  // 10.0.0.1, this system
constexpr std::uint32_t kNamed = 0xc0000209;  // where gw.example.com points
constexpr std::uint32_t kDaemonId = 2;
constexpr const char* kFiles[] = {"filter.cf", "netent.cf", "ikephase1.cf", "vpnpolicy.cf", "vpnsp.cf"};

// A stand-in host: 10.0.0.1 is ours and the interface eth0.100; shared keys are their own bytes.
ike::PolicyHost host() {
    ike::PolicyHost h;
    h.resolve = [](const std::string& name) -> std::optional<std::uint32_t> {
        if (name == "gw.example.com")
            return kNamed;
        return std::nullopt;
    };
    h.interface_address = [](const std::string& name) -> std::optional<std::uint32_t> {
        if (name == "eth0.100")
            return kLocal;
        return std::nullopt;
    };
    h.is_local = [](std::uint32_t address) { return address == kLocal; };
    h.decrypt_key = [](std::span<const std::uint8_t> blob) -> std::optional<std::string> {
        if (blob.empty())
            return std::nullopt;
        return std::string(blob.begin(), blob.end());
    };
    h.dn_to_der = [](const std::string& text) -> std::optional<std::vector<std::uint8_t>> {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    h.store_shared_key = [](const ike::Gateway&) { return true; };
    return h;
}

// The configuration directory of this process, removed at exit.
struct Scratch {
    fs::path path = fs::temp_directory_path() / ("korvell-fuzz-policy-" + std::to_string(::getpid()));
    Scratch() {
        korvell::vpn::set_report_sink([](std::uint32_t, auto) {});
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    const fs::path& directory = scratch.path;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (const char* name : kFiles) {
        const auto end = rest.find('\f');
        // A new file each time: truncating one in place makes the file system flush it at close.
        fs::remove(directory / name);
        std::ofstream(directory / name, std::ios::binary) << rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    ike::PolicyDatabase db;
    db.host = host();
    ike::SaDatabase sa{
        db, kDaemonId,
        ike::TunnelSink{[](const ike::PsaRecord&) { return true; }, [](const ike::PsaRecord&) {},
                        [](std::uint32_t, const korvell::vpn::Tunnel&) { return true; },
                        [](std::uint32_t) {}}};
    db.sa = &sa;
    ike::PolicyLoader loader{db};
    loader.reload(directory.string());
    loader.reload(directory.string());
    return 0;
}
