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
#include "daemons/ikehostd/policy_host.h"
#include "daemons/ikehostd/sadb.h"
#include "fuzz/scratch.h"

namespace ike = korvell::ikehostd;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kNamed = 0xc0000209;  // where gw.example.com points
constexpr std::uint32_t kDaemonId = 2;
constexpr const char* kFiles[] = {"filter.cf", "netent.cf", "ikephase1.cf", "vpnpolicy.cf", "vpnsp.cf"};

ike::PolicyHost host() {
    static const std::optional<std::uint32_t> named = kNamed;
    return ike::testing::stand_in_policy_host(named);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvell::fuzz::Scratch scratch("korvell-fuzz-policy");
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
