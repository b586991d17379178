// Connect, enable and disconnect: the local checks of a gateway's address, route and adapter,
// the policy files and the commands that make the key-exchange daemon negotiate, and what was
// negotiated. The database lock is never held while a message is sent; each step looks its
// entry up again, since a daemon's report may have removed it meanwhile.
#include <cstring>
#include <mutex>

#include "lib/libvpn/keystore.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/library.h"
#include "mobile/vantaapi/policy_files.h"
#include "mobile/vantaapi/trace.h"
#include "platform/resolver.h"

namespace korvell::vantaapi {

namespace {

constexpr std::uint32_t kHostMask = 0xFFFFFFFF;
constexpr std::uint8_t kModeTransport = 1;
constexpr unsigned kTraceConnect = 559, kTraceDisconnect = 558, kTraceEnable = 529, kTraceDisable = 530,
                   kTraceNegotiated = 556;
constexpr unsigned kValidateConnected = 5;
constexpr unsigned kValidateAdapterGone = 6;
constexpr std::size_t kSealArea = 96;

std::string text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// Resolves the gateway's address: 0, 85, 86, 82 or 81. The caller holds the writer side.
unsigned check_address(Library& lib, GatewayEntry& g) {
    std::uint32_t address = 0;
    if (!util::RmTextToAddr(g.record.address, &address)) {
        const auto answer = platform::lookup_name(text(g.record.address, kAddressSize));
        if (answer.status != platform::LookupStatus::Found) {
            trace(level::Validation, rc::BadAddress);
            g.state = gateway_state::Idle;
            return rc::BadAddress;
        }
        if (answer.addresses.empty()) {
            trace(level::Error, rc::NoAddresses);
            g.state = gateway_state::Idle;
            return rc::NoAddresses;
        }
        address = answer.addresses.front();
    }
    if (lib.driver.is_local(address)) {
        trace(level::Validation, rc::GatewayLocal, {text(g.record.address, kAddressSize)});
        g.state = gateway_state::Idle;
        return rc::GatewayLocal;
    }
    for (const auto& other : lib.database.gateways) {
        if (&other != &g && other.resolved == address) {
            trace(level::Error, rc::GatewayDefined, {text(g.record.address, kAddressSize)});
            g.resolved = 0;
            g.state = gateway_state::Idle;
            return rc::GatewayDefined;
        }
    }
    g.resolved = address;
    g.resolve_needed = false;
    return rc::Success;
}

// The route toward the gateway and the adapter of its local address: 0, the routing codes or 87.
unsigned check_route(Library& lib, GatewayEntry& g, bool refresh) {
    std::uint32_t local = 0;
    if (const unsigned result = lib.routing.find_route(g.resolved, nullptr, &local, nullptr, refresh);
        result != rc::Success)
        return result;
    g.local = local;
    const auto adapter = lib.driver.adapter_of(local);
    if (!adapter) {
        trace(level::Validation, rc::NoVpnAdapter);
        return rc::NoVpnAdapter;
    }
    g.adapter_index = *adapter;
    g.threshold = kDefaultThreshold;
    return rc::Success;
}

PolicyContext policy_context(Library& lib) {
    PolicyContext context;
    context.locate = [&lib](GatewayEntry& g) {
        std::uint32_t local = 0;
        if (lib.routing.find_route(g.resolved, nullptr, &local, nullptr, true) == rc::Success) {
            g.local = local;
            if (const auto adapter = lib.driver.adapter_of(local))
                g.adapter_index = *adapter;
        }
    };
    context.adapter_name = [&lib](std::uint32_t address) { return lib.driver.adapter_name_of(address); };
    context.seal = [](const char* key) {
        std::uint8_t plain[kSharedKeySize] = {};
        const std::size_t length = strnlen(key, kSharedKeySize);
        std::memcpy(plain, key, length);
        std::uint8_t sealed[kSealArea] = {};
        if (!vpn::keystore_state().loaded)
            vpn::keystore_load("");
        const int size = vpn::keystore_encrypt(sealed, std::span<const std::uint8_t>(plain, length));
        std::memset(plain, 0, sizeof(plain));
        if (size < 0)
            return std::string();
        return vpn::binkey_to_hex(std::span<const std::uint8_t>(sealed, static_cast<std::size_t>(size)));
    };
    return context;
}

// The gateway's address field, traced as the call's argument.
std::string traced_address(const VantaSecurityGateway& gateway, unsigned trace_id) {
    std::string address = text(gateway.address, kAddressSize);
    trace_api(trace_id, {address});
    return address;
}

// The gateway that a connect names; traced when none is defined. The caller holds the writer side.
GatewayEntry* gateway_to_connect(Library& lib, const std::string& address) {
    auto* g = lib.database.find_gateway(address.c_str());
    if (g == nullptr)
        trace(level::Error, rc::GatewayNotDefined, {address});
    return g;
}

// The address check, when the entry has no address yet or is to look its name up again.
unsigned resolve_when_needed(Library& lib, GatewayEntry& g) {
    return g.resolved == 0 || g.resolve_needed ? check_address(lib, g) : rc::Success;
}

unsigned write_files(Library& lib) {
    std::unique_lock guard(lib.database.lock);
    return write_policy_files(lib.database, policy_context(lib), lib.directory());
}

void send_dns(Library& lib, const std::vector<DnsRequest>& requests) {
    for (const auto& r : requests)
        lib.daemons.update_dns(r);
}

}  // namespace

unsigned VantaConnect(VantaSecurityGateway* gateway) {
    if (const unsigned gate = pass_reader_gate({gateway}); gate != rc::Success)
        return gate;
    RunningOperation running;
    auto& lib = library();
    const std::string address = traced_address(*gateway, kTraceConnect);
    {
        std::unique_lock guard(lib.database.lock);
        auto* g = gateway_to_connect(lib, address);
        if (g == nullptr) {
            lib.last_result = rc::GatewayNotDefined;
            return rc::GatewayNotDefined;
        }
        if (g->state == gateway_state::Connecting)
            return rc::NoMoreData;
        g->state = gateway_state::Connecting;
        if (const unsigned result = resolve_when_needed(lib, *g); result != rc::Success)
            return result;
    }
    {
        std::unique_lock guard(lib.database.lock);
        auto* g = lib.database.find_gateway(address.c_str());
        if (g == nullptr)
            return rc::GatewayNotDefined;
        // The route check reads the table anew; the entry is looked up again after it.
        const std::uint32_t resolved = g->resolved;
        guard.unlock();
        std::uint32_t local = 0;
        unsigned result = lib.routing.find_route(resolved, nullptr, &local, nullptr, true);
        guard.lock();
        g = lib.database.find_gateway(address.c_str());
        if (g == nullptr)
            return rc::GatewayNotDefined;
        if (result == rc::Success)
            result = check_route(lib, *g, false);
        if (result != rc::Success) {
            g->state = gateway_state::Idle;
            return result;
        }
    }
    if (const unsigned written = write_files(lib); written != rc::Success) {
        std::unique_lock guard(lib.database.lock);
        if (auto* g = lib.database.find_gateway(address.c_str()))
            g->state = gateway_state::Idle;
        return written;
    }
    const unsigned reconfigured = lib.daemons.reconfig(true);
    {
        std::unique_lock guard(lib.database.lock);
        auto* g = lib.database.find_gateway(address.c_str());
        if (g == nullptr)
            return rc::GatewayNotDefined;
        if (reconfigured == rc::UserCanceled) {
            g->state = gateway_state::Idle;
            return rc::UserCanceled;
        }
    }
    const unsigned downloaded = lib.daemons.download_tunnels(address.c_str());
    std::vector<DnsRequest> requests;
    {
        std::unique_lock guard(lib.database.lock);
        auto* g = lib.database.find_gateway(address.c_str());
        if (g == nullptr)
            return rc::GatewayNotDefined;
        if (downloaded != rc::Success) {
            g->state = gateway_state::Idle;
            return downloaded;
        }
        g->state = gateway_state::Connected;
        requests = lib.database.dns_requests(*g, lib.driver.adapter_name_of(g->local).c_str());
    }
    send_dns(lib, requests);
    return rc::Success;
}

unsigned VantaNonTervaneConnect(VantaSecurityGateway* gateway) {
    if (const unsigned gate = pass_reader_gate({gateway}); gate != rc::Success)
        return gate;
    RunningOperation running;
    auto& lib = library();
    const std::string address = traced_address(*gateway, kTraceConnect);
    std::unique_lock guard(lib.database.lock);
    auto* g = gateway_to_connect(lib, address);
    if (g == nullptr)
        return rc::GatewayNotDefined;
    g->state = gateway_state::Connected;
    unsigned result = resolve_when_needed(lib, *g);
    if (result == rc::Success)
        result = check_route(lib, *g, true);
    if (result != rc::Success)
        g->state = gateway_state::Idle;
    return result;
}

namespace {

// The disconnect's work: the restore request, Disconnect, state idle. 0, 80 or Disconnect's code.
unsigned disconnect_gateway(Library& lib, const std::string& address,
                            std::unique_lock<std::shared_mutex>& guard) {
    auto* g = lib.database.find_gateway(address.c_str());
    if (g == nullptr)
        return rc::GatewayNotDefined;
    const auto restore = lib.database.restore_request(*g, lib.driver.adapter_name_of(g->local).c_str());
    guard.unlock();
    if (restore)
        lib.daemons.update_dns(*restore);
    const unsigned result = lib.daemons.disconnect(address.c_str());
    guard.lock();
    g = lib.database.find_gateway(address.c_str());
    if (g == nullptr)
        return rc::GatewayNotDefined;
    if (result != rc::Success)
        return result;
    g->state = gateway_state::Idle;
    return rc::Success;
}

}  // namespace

unsigned VantaDisconnect(VantaSecurityGateway* gateway) {
    if (const unsigned gate = pass_reader_gate({gateway}); gate != rc::Success)
        return gate;
    RunningOperation running;
    auto& lib = library();
    const std::string address = traced_address(*gateway, kTraceDisconnect);
    std::unique_lock guard(lib.database.lock);
    return disconnect_gateway(lib, address, guard);
}

unsigned VantaValidate(VantaSecurityGateway* gateway) {
    if (const unsigned gate = pass_reader_gate({gateway}); gate != rc::Success)
        return gate;
    RunningOperation running;
    auto& lib = library();
    const std::string address = text(gateway->address, kAddressSize);
    std::unique_lock guard(lib.database.lock);
    auto* g = lib.database.find_gateway(address.c_str());
    if (g == nullptr)
        return rc::GatewayNotDefined;
    if (g->state != gateway_state::Connected)
        return rc::Success;
    if (lib.driver.adapter_of(g->local))
        return kValidateConnected;
    g->state = gateway_state::Idle;
    // The disconnect is sent without the lock, which the daemon's resulting Delete needs.
    disconnect_gateway(lib, address, guard);
    return kValidateAdapterGone;
}

unsigned VantaEnableSecureTunnel(VantaSecureTunnel* tunnel) {
    if (const unsigned gate = pass_reader_gate({tunnel}); gate != rc::Success)
        return gate;
    RunningOperation running;
    auto& lib = library();
    const VantaSecureTunnel key = *tunnel;
    const std::string gateway_address = text(key.gateway, kAddressSize);
    trace_api(kTraceEnable, {gateway_address, dotted(key.destination), dotted(key.mask)});
    bool use_resume = false;
    bool persistent = false;
    {
        std::unique_lock guard(lib.database.lock);
        auto* t = lib.database.find_tunnel(key);
        if (t == nullptr) {
            trace(level::Validation, rc::TunnelNotDefined,
                  {gateway_address, dotted(key.destination), dotted(key.mask)});
            return rc::TunnelNotDefined;
        }
        if (t->record.state != tunnel_state::Disabled)
            return rc::TunnelEnabled;
        for (const auto& other : lib.database.tunnels)
            if (&other != t && other.record.destination == key.destination && other.record.mask == key.mask &&
                other.record.state != tunnel_state::Disabled) {
                trace(level::Validation, rc::TunnelConflict);
                return rc::TunnelConflict;
            }
        persistent = t->record.persistent != 0;
        auto* g = lib.database.find_gateway(key.gateway);
        if (g == nullptr) {
            trace(level::Validation, rc::GatewayNotDefined, {gateway_address});
            return rc::GatewayNotDefined;
        }
        if (g->resolved == 0)
            if (const unsigned result = check_address(lib, *g); result != rc::Success)
                return result;
        if (const unsigned result = check_route(lib, *g, true); result != rc::Success)
            return result;
        const auto* policy = lib.database.find_vpn(t->record.vpn.name);
        if (policy != nullptr && policy->mode == kModeTransport &&
            (key.mask != kHostMask || key.destination != g->resolved)) {
            trace(level::Validation, rc::TransportMode);
            return rc::TransportMode;
        }
        use_resume = g->tunnel_count > g->threshold;
        if (const unsigned result = lib.routing.add_tunnel_route(key.destination, key.mask, g->resolved);
            result != rc::Success)
            return result;
        if (const unsigned result = check_route(lib, *g, false); result != rc::Success)
            return result;
    }
    unsigned reconfigured = rc::Success;
    if (persistent) {
        if (const unsigned written = write_files(lib); written != rc::Success) {
            std::unique_lock guard(lib.database.lock);
            if (auto* t = lib.database.find_tunnel(key))
                t->record.state = tunnel_state::Disabled;
            return written;
        }
        reconfigured = lib.daemons.reconfig(true);
    }
    std::uint32_t id = 0;
    {
        std::unique_lock guard(lib.database.lock);
        auto* t = lib.database.find_tunnel(key);
        if (t == nullptr) {
            trace(level::Error, rc::TunnelNotDefined,
                  {gateway_address, dotted(key.destination), dotted(key.mask)});
            return rc::TunnelNotDefined;
        }
        t->record.state = tunnel_state::Enabling;
        if (reconfigured == rc::UserCanceled) {
            t->record.state = tunnel_state::Disabled;
            lib.database.copy_out(*t, *tunnel);
            return rc::UserCanceled;
        }
        id = t->daemon_id;
    }
    const unsigned sent = use_resume ? lib.daemons.resume(id) : lib.daemons.rekey(id);
    std::unique_lock guard(lib.database.lock);
    auto* t = lib.database.find_tunnel(key);
    if (t == nullptr)
        return rc::TunnelNotDefined;
    if (sent == rc::UserCanceled) {
        t->record.state = tunnel_state::Disabled;
        lib.database.copy_out(*t, *tunnel);
        return rc::UserCanceled;
    }
    lib.database.copy_out(*t, *tunnel);
    const auto state = t->record.state;
    if (state == tunnel_state::EnabledHere || state == tunnel_state::Enabled)
        ++lib.database.enabled_tunnels;
    if (state == tunnel_state::Disabling) {
        const std::uint32_t current = t->daemon_id;
        guard.unlock();
        return lib.daemons.suspend(current);
    }
    return sent;
}

unsigned VantaDisableSecureTunnel(VantaSecureTunnel* tunnel) {
    if (const unsigned gate = pass_reader_gate({tunnel}); gate != rc::Success)
        return gate;
    return disable_tunnel(*tunnel);
}

unsigned disable_tunnel(VantaSecureTunnel& record) {
    VantaSecureTunnel* tunnel = &record;
    RunningOperation running;
    auto& lib = library();
    const VantaSecureTunnel key = *tunnel;
    trace_api(kTraceDisable, {text(key.gateway, kAddressSize), dotted(key.destination), dotted(key.mask)});
    std::uint32_t id = 0;
    {
        std::unique_lock guard(lib.database.lock);
        auto* t = lib.database.find_tunnel(key);
        if (t == nullptr) {
            trace(level::Error, rc::TunnelNotDefined);
            return rc::TunnelNotDefined;
        }
        const auto state = t->record.state;
        if (state == tunnel_state::Disabled || state == tunnel_state::Disabling)
            return rc::TunnelDisabled;
        if (state == tunnel_state::Enabled || state == tunnel_state::Enabling)
            t->record.state = tunnel_state::Disabling;
        id = t->daemon_id;
    }
    lib.daemons.suspend(id);
    {
        std::unique_lock guard(lib.database.lock);
        auto* t = lib.database.find_tunnel(key);
        if (t == nullptr)
            return rc::TunnelNotDefined;
        if (t->record.state == tunnel_state::EnabledHere) {
            t->record.state = tunnel_state::Disabled;
        } else if (t->record.state != tunnel_state::Disabled) {
            t->record.state = tunnel_state::Disabled;
            t->flags &= static_cast<std::uint8_t>(~(tunnel_flag::Inbound | tunnel_flag::Extra));
        }
        lib.database.copy_out(*t, *tunnel);
    }
    lib.routing.remove_tunnel_route(key.destination, key.mask);
    return rc::Success;
}

unsigned VantaGetNegotiatedTunnel(VantaSecureTunnel* tunnel) {
    if (const unsigned gate = pass_reader_gate({tunnel}); gate != rc::Success)
        return gate;
    auto& lib = library();
    trace_api(kTraceNegotiated,
              {text(tunnel->gateway, kAddressSize), dotted(tunnel->destination), dotted(tunnel->mask)});
    std::shared_lock guard(lib.database.lock);
    if (lib.database.tunnels.empty())
        return rc::NoMoreData;
    const auto* t = lib.database.find_tunnel(*tunnel);
    if (t == nullptr)
        return rc::TunnelNotDefined;
    if (const unsigned result = lib.database.copy_out(*t, *tunnel); result != rc::Success)
        return result;
    tunnel->vpn.auth = auth_of_transform(t->negotiated_transform);
    tunnel->vpn.enc = cipher_of_transform(t->negotiated_transform, t->cipher_key_length);
    tunnel->vpn.compression = compression_of_code(t->negotiated_compression);
    return rc::Success;
}

}  // namespace korvell::vantaapi
