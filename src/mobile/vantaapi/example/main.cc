// A short program on the client API library: it keeps its user database in a file, defines a
// gateway, its tunnels and their policies, connects, waits for the tunnels to come up, shows
// what was negotiated and the statistics, and disconnects. Every step prints its result.
//
//   vantaexample --gateway ADDRESS --key SHARED-KEY --local-id ID [--remote-id ID]
//                --tunnel NETWORK/PREFIX ... --database FILE --password PASS-PHRASE
//                [--own-line] [--wait SECONDS] [--hold-file FILE] [--hold SECONDS]
//                [--user NAME] [--user-password PASSWORD]
//                [--save-credentials] [--open-port tcp|udp/PORT ...] [--ports] [--cancel-after SECONDS]
//                [--idle-minutes MINUTES]
//
// With --idle-minutes, a connection without tunnel traffic for that long ends the hold early, as
// the console disconnects on the idle notice.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mobile/vantaapi/text_inserts.h"
#include "mobile/vantaapi/vantaapi.h"

namespace api = korvell::vantaapi;

namespace {

constexpr const char* kIkePolicyName = "LAB IKE";
constexpr const char* kVpnPolicyName = "LAB ESP";
constexpr unsigned kIkeLifetime = 480;
constexpr unsigned kVpnLifetime = 60;
constexpr unsigned kVpnInactivity = 30;
constexpr unsigned kVpnVolume = 1000000;
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr std::uint32_t kHighestPort = 65535;

struct Options {
    std::string gateway, key, local_id, remote_id, database, password, hold_file, user, user_password;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tunnels;  // network order
    std::vector<api::VantaPortControl> open_ports;
    bool own_line = false;
    bool ports = false;
    bool save_credentials = false;
    int wait = 30;
    int hold = 0;
    int cancel_after = 0;
    int idle_minutes = 0;
};

std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr value{address};
    inet_ntop(AF_INET, &value, text, sizeof(text));
    return text;
}

// What a step is about, for the inserts of its result's text.
struct About {
    std::string gateway;
    std::uint32_t destination = 0, mask = 0;  // a tunnel's, network order
};

enum class Named { Gateway, Tunnel, IkePolicy, VpnPolicy };

// The results whose texts name what the step is about, filled as the library's own traces fill
// them.
constexpr std::pair<unsigned, Named> kNamedResults[] = {
    {api::rc::GatewayNotDefined, Named::Gateway}, {api::rc::GatewayDefined, Named::Gateway},
    {api::rc::GatewayLocal, Named::Gateway},      {api::rc::TunnelNotDefined, Named::Tunnel},
    {api::rc::TunnelDefined, Named::Tunnel},      {api::rc::TunnelNotModifiable, Named::Tunnel},
    {api::rc::IkeNotDefined, Named::IkePolicy},   {api::rc::IkeDefined, Named::IkePolicy},
    {api::rc::IkeInUse, Named::IkePolicy},        {api::rc::IkeNotModifiable, Named::IkePolicy},
    {api::rc::VpnNotDefined, Named::VpnPolicy},   {api::rc::VpnDefined, Named::VpnPolicy},
    {api::rc::VpnInUse, Named::VpnPolicy},        {api::rc::VpnNotModifiable, Named::VpnPolicy},
};

// The text of a result or notice with its inserts in place. A text whose inserts the example
// does not know is shown by its short form, as a caller without inserts shows it.
std::string text_of(unsigned code, const About& about = {}) {
    const auto* named = std::find_if(std::begin(kNamedResults), std::end(kNamedResults),
                                     [code](const auto& entry) { return entry.first == code; });
    if (named == std::end(kNamedResults)) {
        const std::string_view brief = api::VantaText(code + api::rc::kShortForm);
        return api::fill_inserts(brief.empty() ? api::VantaText(code) : brief, {});
    }
    std::vector<api::Insert> inserts;
    switch (named->second) {
        case Named::Gateway:
            inserts = {about.gateway};
            break;
        case Named::Tunnel:
            inserts = {about.gateway, dotted(about.destination), dotted(about.mask)};
            break;
        case Named::IkePolicy:
            inserts = {std::string(kIkePolicyName)};
            break;
        case Named::VpnPolicy:
            inserts = {std::string(kVpnPolicyName)};
            break;
    }
    return api::fill_inserts(api::VantaText(code), inserts);
}

// Answers the library's questions from the command line.
class User final : public api::VantaUser {
  public:
    explicit User(const Options& options) : options_(options) {}
    unsigned VantaPrompt(const char* text, unsigned flags, char reply[api::kPromptReplySize]) override {
        const std::string& answer =
            (flags & api::kPromptHidden) != 0 ? options_.user_password : options_.user;
        std::printf("prompt: %s\n", text != nullptr ? text : "");
        std::snprintf(reply, api::kPromptReplySize, "%s", answer.c_str());
        return answer.empty() ? api::rc::UserCanceled : api::rc::Success;
    }
    void VantaNotify(unsigned code, void*) override {
        std::printf("notice: %u %s\n", code, text_of(code).c_str());
        std::fflush(stdout);
        if (code == api::rc::IdleTimerFired)
            idle = true;
    }
    std::atomic<bool> idle{false};

  private:
    const Options& options_;
};

bool report(const char* step, unsigned code, const About& about = {}) {
    std::printf("%s: %u %s\n", step, code, code == 0 ? "" : text_of(code, about).c_str());
    std::fflush(stdout);
    return code == 0;
}

bool parse_network(const char* text, std::uint32_t& network, std::uint32_t& mask) {
    std::string value = text;
    const auto slash = value.find('/');
    const int prefix = slash == std::string::npos ? 32 : std::atoi(value.c_str() + slash + 1);
    value = value.substr(0, slash);
    in_addr address{};
    if (prefix < 0 || prefix > 32 || inet_pton(AF_INET, value.c_str(), &address) != 1)
        return false;
    mask = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
    network = address.s_addr & mask;
    return true;
}

constexpr const char* kPortProtocols[] = {"", "ip", "tcp", "udp"};

bool parse_port(const char* text, api::VantaPortControl& entry) {
    const std::string value = text;
    const auto slash = value.find('/');
    for (std::uint32_t p = api::port_protocol::Tcp; p <= api::port_protocol::Udp; ++p)
        if (value.substr(0, slash) == kPortProtocols[p])
            entry.protocol = p;
    entry.port =
        slash == std::string::npos ? 0 : static_cast<std::uint32_t>(std::atoi(value.c_str() + slash + 1));
    return entry.protocol != 0 && entry.port > 0 && entry.port <= kHighestPort;
}

// The driver's open ports, as the library reads them.
void show_ports() {
    api::VantaPortControl entry{};
    std::printf("ports:");
    while (api::VantaGetNextPortControl(&entry) == 0)
        std::printf(" %s/%u",
                    entry.protocol < std::size(kPortProtocols) ? kPortProtocols[entry.protocol] : "?",
                    entry.port);
    std::printf("\n");
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const std::pair<const char*, bool*> flags[] = {{"--own-line", &options.own_line},
                                                       {"--ports", &options.ports},
                                                       {"--save-credentials", &options.save_credentials}};
        const auto flag =
            std::find_if(std::begin(flags), std::end(flags), [&](const auto& f) { return name == f.first; });
        if (flag != std::end(flags)) {
            *flag->second = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (name == "--gateway")
            options.gateway = value;
        else if (name == "--key")
            options.key = value;
        else if (name == "--local-id")
            options.local_id = value;
        else if (name == "--remote-id")
            options.remote_id = value;
        else if (name == "--database")
            options.database = value;
        else if (name == "--password")
            options.password = value;
        else if (name == "--hold-file")
            options.hold_file = value;
        else if (name == "--hold")
            options.hold = std::atoi(value);
        else if (name == "--cancel-after")
            options.cancel_after = std::atoi(value);
        else if (name == "--idle-minutes")
            options.idle_minutes = std::atoi(value);
        else if (name == "--wait")
            options.wait = std::atoi(value);
        else if (name == "--user")
            options.user = value;
        else if (name == "--user-password")
            options.user_password = value;
        else if (name == "--open-port") {
            api::VantaPortControl entry{};
            if (!parse_port(value, entry))
                return false;
            options.open_ports.push_back(entry);
        } else if (name == "--tunnel") {
            std::uint32_t network = 0, mask = 0;
            if (!parse_network(value, network, mask))
                return false;
            options.tunnels.emplace_back(network, mask);
        } else {
            return false;
        }
    }
    return !options.gateway.empty() && !options.database.empty() && !options.password.empty();
}

// Adds a record, or keeps the one a previous run stored.
bool define(const char* step, unsigned code, unsigned exists, const About& about = {}) {
    return report(step, code == exists ? 0 : code, about);
}

About about_tunnel(const Options& options, std::uint32_t network, std::uint32_t mask) {
    return {options.gateway, network, mask};
}

api::VantaSecureTunnel tunnel_of(const Options& options, std::uint32_t network, std::uint32_t mask) {
    api::VantaSecureTunnel tunnel;
    tunnel.destination = network;
    tunnel.mask = mask;
    std::snprintf(tunnel.gateway, sizeof(tunnel.gateway), "%s", options.gateway.c_str());
    std::snprintf(tunnel.vpn.name, sizeof(tunnel.vpn.name), "%s", kVpnPolicyName);
    return tunnel;
}

bool wait_for_tunnels(const Options& options) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.wait);
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (const auto& [network, mask] : options.tunnels) {
            api::VantaSecureTunnel probe = tunnel_of(options, network, mask);
            bool found = false;
            api::VantaSecureTunnel walk;
            while (api::VantaGetNextSecureTunnel(options.gateway.c_str(), &walk) == 0) {
                if (walk == probe) {
                    found = walk.state == api::tunnel_state::Enabled ||
                            walk.state == api::tunnel_state::EnabledHere;
                    break;
                }
            }
            all = all && found;
        }
        if (all)
            return true;
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

void show_tunnels(const Options& options) {
    // Every tunnel of the gateway, the ones it pushed among them.
    api::VantaSecureTunnel walk;
    while (api::VantaGetNextSecureTunnel(options.gateway.c_str(), &walk) == 0)
        std::printf("tunnel %s/%s state=%u\n", dotted(walk.destination).c_str(), dotted(walk.mask).c_str(),
                    walk.state);
    for (const auto& [network, mask] : options.tunnels) {
        api::VantaSecureTunnel tunnel = tunnel_of(options, network, mask);
        const unsigned code = api::VantaGetNegotiatedTunnel(&tunnel);
        std::printf("negotiated %s/%s: %u state=%u auth=%u enc=%u compression=%u\n", dotted(network).c_str(),
                    dotted(mask).c_str(), code, tunnel.state, tunnel.vpn.auth, tunnel.vpn.enc,
                    tunnel.vpn.compression);
    }
}

void show_statistics() {
    api::VantaAdapter adapter;
    std::memset(&adapter, 0, sizeof(adapter));
    while (api::VantaGetNextAdapter(&adapter) == 0) {
        api::VantaAdapterStatus status{};
        const unsigned code = api::VantaGetStatistics(&adapter, &status);
        std::printf("adapter %s (%u) %s: %u packets in=%llu out=%llu tunnel bytes in=%llu out=%llu\n",
                    adapter.name, adapter.id, dotted(status.address).c_str(), code,
                    static_cast<unsigned long long>(status.packetsReceived),
                    static_cast<unsigned long long>(status.packetsSent),
                    static_cast<unsigned long long>(status.tunnelBytesReceived),
                    static_cast<unsigned long long>(status.tunnelBytesSent));
    }
    api::VantaDriverStatistics driver{};
    const unsigned code = api::VantaGetDriverStatistics(&driver);
    std::printf("driver: %u firewall=%u tunnels=%u discarded=%u\n", code, driver.FirewallUp,
                driver.Kernel_Tunnel_Count, driver.PacketsDiscarded);
}

// Keeps the connection (and the library) up for a while, until the hold file appears or the
// connection has been idle too long.
void hold(const Options& options, const User& user) {
    std::printf("holding\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.hold);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!options.hold_file.empty() && std::filesystem::exists(options.hold_file))
            return;
        if (user.idle)
            return;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: vantaexample --gateway ADDRESS --key KEY --local-id ID [--remote-id ID] "
            "--tunnel NET/PREFIX ... "
            "--database FILE --password PASS [--own-line] [--wait S] [--hold S] [--hold-file FILE] "
            "[--user NAME] [--user-password PASSWORD] [--save-credentials] [--open-port tcp|udp/PORT] "
            "[--ports] [--cancel-after SECONDS] [--idle-minutes MINUTES]\n");
        return 2;
    }
    User user(options);
    api::VantaUserFile file(options.database.c_str(), options.password.c_str());
    if (!report("register", api::VantaDataFile::VantaRegister(&file)))
        return 1;
    if (!report("initialize", api::VantaInitialize(&user))) {
        int module = 0;
        api::VantaGetVANTAAPIMODULE(module);
        std::printf("module: %d %s\n", module, text_of(static_cast<unsigned>(module)).c_str());
        api::VantaShutdown();
        return 1;
    }
    bool ok = true;
    if (options.idle_minutes > 0)
        ok = report("inactivity",
                    api::VantaSetInactivityMonitor(static_cast<unsigned>(options.idle_minutes), false));
    for (auto& entry : options.open_ports)
        ok = report("open port", api::VantaAddPortControl(&entry)) && ok;
    if (options.ports)
        show_ports();
    api::VantaIkePolicy ike;
    std::snprintf(ike.name, sizeof(ike.name), "%s", kIkePolicyName);
    ike.auth = api::alg::Second;
    ike.enc = api::alg::Second;
    ike.group = api::alg::Second;
    ike.lifetime = kIkeLifetime;
    ok = define("ike policy", api::VantaAddIkePolicy(&ike), api::rc::IkeDefined) && ok;
    api::VantaVpnPolicy vpn;
    std::snprintf(vpn.name, sizeof(vpn.name), "%s", kVpnPolicyName);
    vpn.auth = api::alg::Second;
    vpn.enc = api::alg::Aes128;
    vpn.compression = api::alg::None;
    vpn.group = api::alg::Second;
    vpn.lifeTimeout = kVpnLifetime;
    vpn.inactivityTimeout = kVpnInactivity;
    vpn.volumeTimeout = kVpnVolume;
    ok = define("vpn policy", api::VantaAddVpnPolicy(&vpn), api::rc::VpnDefined) && ok;

    api::VantaSecurityGateway gateway;
    std::snprintf(gateway.address, sizeof(gateway.address), "%s", options.gateway.c_str());
    std::snprintf(gateway.localPhase1Id, sizeof(gateway.localPhase1Id), "%s", options.local_id.c_str());
    std::snprintf(gateway.remotePhase1Id, sizeof(gateway.remotePhase1Id), "%s", options.remote_id.c_str());
    std::memset(gateway.sharedKey, 0, sizeof(gateway.sharedKey));
    std::snprintf(gateway.sharedKey, sizeof(gateway.sharedKey), "%s", options.key.c_str());
    std::snprintf(gateway.ike.name, sizeof(gateway.ike.name), "%s", kIkePolicyName);
    gateway.type = options.own_line ? api::kGatewayOwnLine : api::kGatewayOtherMake;
    gateway.saveCredentials = options.save_credentials ? 1 : 0;
    const About about_gateway{options.gateway};
    ok = define("gateway", api::VantaAddSecurityGateway(&gateway), api::rc::GatewayDefined, about_gateway) &&
         ok;
    for (const auto& [network, mask] : options.tunnels) {
        api::VantaSecureTunnel tunnel = tunnel_of(options, network, mask);
        ok = define("tunnel", api::VantaAddSecureTunnel(&tunnel), api::rc::TunnelDefined,
                    about_tunnel(options, network, mask)) &&
             ok;
    }

    if (ok) {
        // A user who gives up on a connect that hangs: the running operation is asked to stop.
        std::thread canceller;
        if (options.cancel_after > 0)
            canceller = std::thread([&user, seconds = options.cancel_after] {
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                report("cancel", user.VantaCancel());
            });
        const unsigned connected =
            options.own_line ? api::VantaConnect(&gateway) : api::VantaNonTervaneConnect(&gateway);
        if (canceller.joinable())
            canceller.join();
        ok = report("connect", connected, about_gateway);
        if (ok && !options.own_line)
            for (const auto& [network, mask] : options.tunnels) {
                api::VantaSecureTunnel tunnel = tunnel_of(options, network, mask);
                report("enable", api::VantaEnableSecureTunnel(&tunnel), about_tunnel(options, network, mask));
            }
        if (ok) {
            const bool up = wait_for_tunnels(options);
            report("tunnels up", up ? 0 : api::rc::Failed);
            show_tunnels(options);
            show_statistics();
            if (up || options.hold > 0) {
                hold(options, user);
                show_statistics();  // what went through meanwhile
            }
            ok = up;
            for (const auto& [network, mask] : options.tunnels) {
                api::VantaSecureTunnel tunnel = tunnel_of(options, network, mask);
                const unsigned disabled = api::VantaDisableSecureTunnel(&tunnel);
                report("disable", disabled == api::rc::TunnelDisabled ? 0 : disabled,
                       about_tunnel(options, network, mask));
            }
            ok = report("disconnect", api::VantaDisconnect(&gateway), about_gateway) && ok;
        }
    }
    report("shutdown", api::VantaShutdown());
    return ok ? 0 : 1;
}
