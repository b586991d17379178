#include "mobile/vpnconsole/core/fake_api.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
using Lock = std::lock_guard<std::recursive_mutex>;

template <std::size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

bool same_address(const char* a, const char* b) {
    return strncasecmp(a, b, vantaapi::kAddressSize) == 0;
}

std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr value{address};
    inet_ntop(AF_INET, &value, text, sizeof(text));
    return text;
}

std::uint32_t parse_dotted(const std::string& text) {
    in_addr value{};
    inet_pton(AF_INET, text.c_str(), &value);
    return value.s_addr;
}

// The next record after `current` in `list` by `same`; the first when `is_start`.
template <typename T, typename Same>
unsigned next_of(const std::vector<T>& list, T& current, bool is_start, Same same) {
    auto it = list.begin();
    if (!is_start) {
        it = std::find_if(list.begin(), list.end(), [&](const T& t) { return same(t, current); });
        if (it != list.end())
            ++it;
    }
    if (it == list.end())
        return rc::NoMoreData;
    current = *it;
    return rc::Success;
}

// Tunnels and policies are known by their equality: one record of each in a list.
template <typename T>
unsigned add_to(std::vector<T>& list, const T& record, unsigned defined) {
    if (std::find(list.begin(), list.end(), record) != list.end())
        return defined;
    list.push_back(record);
    return rc::Success;
}
template <typename T>
unsigned modify_in(std::vector<T>& list, const T& old_record, const T& record, unsigned not_defined) {
    const auto it = std::find(list.begin(), list.end(), old_record);
    if (it == list.end())
        return not_defined;
    *it = record;
    return rc::Success;
}
template <typename T>
unsigned remove_from(std::vector<T>& list, const T& record, unsigned not_defined) {
    return std::erase(list, record) == 0 ? not_defined : rc::Success;
}
template <typename T>
unsigned next_equal(const std::vector<T>& list, T& current, bool is_start) {
    return next_of(list, current, is_start, [](const T& a, const T& b) { return a == b; });
}

unsigned scripted(const std::map<std::string, unsigned>& results, const std::string& key) {
    const auto it = results.find(key);
    return it == results.end() ? rc::Success : it->second;
}

}  // namespace

FakeApi::FakeApi() {
    ike_policies = {vantaapi::c_StrongIkePolicy, vantaapi::c_VeryStrongIkePolicy};
    vpn_policies = {vantaapi::c_StrongVpnPolicy, vantaapi::c_VeryStrongVpnPolicy};
}

std::vector<std::string> FakeApi::take_calls() {
    const Lock lock(mutex_);
    return std::exchange(calls, {});
}

void FakeApi::note(const std::string& call) {
    calls.push_back(call);
}

void FakeApi::note(const std::string& call, const char* address) {
    calls.push_back(call + " " + address);
}

VantaSecurityGateway* FakeApi::find_gateway(const char* address) {
    for (auto& g : gateways)
        if (same_address(g.address, address))
            return &g;
    return nullptr;
}

VantaSecurityGateway& FakeApi::add_gateway(const std::string& address, const std::string& group,
                                           std::uint8_t type) {
    const Lock lock(mutex_);
    VantaSecurityGateway& g = gateways.emplace_back();
    copy_text(g.address, address);
    copy_text(g.comment, group);
    g.type = type;
    g.ike = vantaapi::c_StrongIkePolicy;
    return g;
}

VantaSecureTunnel& FakeApi::add_tunnel(const std::string& gateway, const std::string& network,
                                       const std::string& mask, std::uint8_t state) {
    const Lock lock(mutex_);
    VantaSecureTunnel& t = tunnels.emplace_back();
    copy_text(t.gateway, gateway);
    t.destination = parse_dotted(network);
    t.mask = parse_dotted(mask);
    t.vpn = vantaapi::c_StrongVpnPolicy;
    t.state = state;
    t.persistent = 1;
    if (state != 0 && !connected(gateway))
        connected_.push_back(gateway);
    return t;
}

bool FakeApi::connected(const std::string& address) const {
    return std::find_if(connected_.begin(), connected_.end(), [&](const std::string& a) {
               return same_address(a.c_str(), address.c_str());
           }) != connected_.end();
}

unsigned FakeApi::Initialize(VantaUser*) {
    const Lock lock(mutex_);
    note("Initialize");
    return initialize_result;
}
unsigned FakeApi::RegisterDataFile(VantaDataFile* file) {
    const Lock lock(mutex_);
    data_file_ = file;
    return rc::Success;
}
unsigned FakeApi::BlockingCancel(VantaUser&) {
    return rc::Success;
}
const char* FakeApi::Text(unsigned code) {
    const char* brief = vantaapi::VantaText(code + rc::kShortForm);
    return brief != nullptr && *brief != '\0' ? brief : vantaapi::VantaText(code);
}
unsigned FakeApi::Shutdown() {
    const Lock lock(mutex_);
    note("Shutdown");
    return rc::Success;
}
unsigned FakeApi::OpenDriver() {
    return open_driver_result;
}
unsigned FakeApi::CloseDriver() {
    return rc::Success;
}
unsigned FakeApi::GetVersion(VantaVersion* version) {
    *version = VantaVersion{};
    version->major = 5;
    version->minor = 1;
    return rc::Success;
}
unsigned FakeApi::GetVANTAAPIRC(int& code) {
    const Lock lock(mutex_);
    code = last_result;
    return rc::Success;
}
unsigned FakeApi::SetVANTAAPIRC(int code) {
    const Lock lock(mutex_);
    last_result = code;
    return rc::Success;
}
unsigned FakeApi::GetVANTAAPIMODULE(int& module) {
    module = 0;
    return rc::Success;
}
unsigned FakeApi::SetVANTAAPIMODULE(int) {
    return rc::Success;
}
unsigned FakeApi::GetVANTAAPISTATE(int& state) {
    state = vantaapi::kStateReady;
    return rc::Success;
}
unsigned FakeApi::SetInactivityMonitor(unsigned minutes, bool disableOnHangup) {
    const Lock lock(mutex_);
    note("SetInactivityMonitor " + std::to_string(minutes) + (disableOnHangup ? " 1" : " 0"));
    return rc::Success;
}
unsigned FakeApi::ResetTimerCount() {
    const Lock lock(mutex_);
    note("ResetTimerCount");
    return rc::Success;
}
unsigned FakeApi::SetCertPassword(const char*) {
    return rc::Success;
}

unsigned FakeApi::AddSecurityGateway(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    note("AddSecurityGateway", gateway->address);
    if (const unsigned result = scripted(add_gateway_results, gateway->address); result != rc::Success)
        return result;
    if (find_gateway(gateway->address) != nullptr)
        return rc::GatewayDefined;
    gateways.push_back(*gateway);
    return rc::Success;
}
unsigned FakeApi::ModifySecurityGateway(VantaSecurityGateway* old_gateway, VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    note("ModifySecurityGateway", old_gateway->address);
    VantaSecurityGateway* found = find_gateway(old_gateway->address);
    if (found == nullptr)
        return rc::GatewayNotDefined;
    *found = *gateway;
    return rc::Success;
}
unsigned FakeApi::RemoveSecurityGateway(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    note("RemoveSecurityGateway", gateway->address);
    if (const unsigned result = scripted(remove_gateway_results, gateway->address); result != rc::Success)
        return result;
    const auto before = gateways.size();
    std::erase_if(gateways,
                  [&](const VantaSecurityGateway& g) { return same_address(g.address, gateway->address); });
    if (gateways.size() == before)
        return rc::GatewayNotDefined;
    std::erase_if(tunnels,
                  [&](const VantaSecureTunnel& t) { return same_address(t.gateway, gateway->address); });
    return rc::Success;
}
unsigned FakeApi::GetNextSecurityGateway(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    return next_of(gateways, *gateway, gateway->address[0] == '\0',
                   [](const VantaSecurityGateway& a, const VantaSecurityGateway& b) {
                       return same_address(a.address, b.address);
                   });
}
unsigned FakeApi::ValidateSecurityGateway(VantaSecurityGateway*) {
    return rc::Success;
}
unsigned FakeApi::ClearSavedAuthentication(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    note("ClearSavedAuthentication", gateway->address);
    return rc::Success;
}

unsigned FakeApi::AddSecureTunnel(VantaSecureTunnel* tunnel) {
    const Lock lock(mutex_);
    note("AddSecureTunnel", tunnel->gateway);
    return add_to(tunnels, *tunnel, rc::TunnelDefined);
}
unsigned FakeApi::ModifySecureTunnel(VantaSecureTunnel* old_tunnel, VantaSecureTunnel* tunnel) {
    const Lock lock(mutex_);
    return modify_in(tunnels, *old_tunnel, *tunnel, rc::TunnelNotDefined);
}
unsigned FakeApi::RemoveSecureTunnel(VantaSecureTunnel* tunnel) {
    const Lock lock(mutex_);
    return remove_from(tunnels, *tunnel, rc::TunnelNotDefined);
}
unsigned FakeApi::GetNextSecureTunnel(const char* gateway, VantaSecureTunnel* tunnel) {
    const Lock lock(mutex_);
    std::vector<VantaSecureTunnel> of;
    for (const auto& t : tunnels)
        if (gateway == nullptr || *gateway == '\0' || same_address(t.gateway, gateway))
            of.push_back(t);
    return next_equal(of, *tunnel, tunnel->gateway[0] == '\0');
}
unsigned FakeApi::ValidateSecureTunnel(VantaSecureTunnel*) {
    return rc::Success;
}

unsigned FakeApi::AddIkePolicy(VantaIkePolicy* policy) {
    const Lock lock(mutex_);
    return add_to(ike_policies, *policy, rc::IkeDefined);
}
unsigned FakeApi::ModifyIkePolicy(VantaIkePolicy* old_policy, VantaIkePolicy* policy) {
    const Lock lock(mutex_);
    return modify_in(ike_policies, *old_policy, *policy, rc::IkeNotDefined);
}
unsigned FakeApi::RemoveIkePolicy(VantaIkePolicy* policy) {
    const Lock lock(mutex_);
    return remove_from(ike_policies, *policy, rc::IkeNotDefined);
}
unsigned FakeApi::GetNextIkePolicy(VantaIkePolicy* policy) {
    const Lock lock(mutex_);
    return next_equal(ike_policies, *policy, policy->name[0] == '\0');
}
unsigned FakeApi::ValidateIkePolicy(VantaIkePolicy*) {
    return rc::Success;
}
unsigned FakeApi::AddVpnPolicy(VantaVpnPolicy* policy) {
    const Lock lock(mutex_);
    return add_to(vpn_policies, *policy, rc::VpnDefined);
}
unsigned FakeApi::ModifyVpnPolicy(VantaVpnPolicy* old_policy, VantaVpnPolicy* policy) {
    const Lock lock(mutex_);
    return modify_in(vpn_policies, *old_policy, *policy, rc::VpnNotDefined);
}
unsigned FakeApi::RemoveVpnPolicy(VantaVpnPolicy* policy) {
    const Lock lock(mutex_);
    return remove_from(vpn_policies, *policy, rc::VpnNotDefined);
}
unsigned FakeApi::GetNextVpnPolicy(VantaVpnPolicy* policy) {
    const Lock lock(mutex_);
    return next_equal(vpn_policies, *policy, policy->name[0] == '\0');
}
unsigned FakeApi::ValidateVpnPolicy(VantaVpnPolicy*) {
    return rc::Success;
}
unsigned FakeApi::CheckTunnelAddressConflicts(VantaSecurityGateway*, std::uint32_t& destination) {
    destination = conflict_destination;
    return conflict_result;
}
unsigned FakeApi::FindCertificate(char* subject) {
    subject[0] = '\0';
    return rc::NoMoreData;
}

unsigned FakeApi::Connect(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    note("Connect", gateway->address);
    const unsigned result = scripted(connect_results, gateway->address);
    if (result == rc::Success && !connected(gateway->address))
        connected_.push_back(gateway->address);
    return result;
}
unsigned FakeApi::NonTervaneConnect(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    note("NonTervaneConnect", gateway->address);
    return rc::Success;
}
unsigned FakeApi::Disconnect(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    note("Disconnect", gateway->address);
    std::erase_if(connected_,
                  [&](const std::string& a) { return same_address(a.c_str(), gateway->address); });
    for (auto& t : tunnels)
        if (same_address(t.gateway, gateway->address))
            t.state = vantaapi::tunnel_state::Disabled;
    return scripted(disconnect_results, gateway->address);
}
unsigned FakeApi::Validate(VantaSecurityGateway* gateway) {
    const Lock lock(mutex_);
    if (const auto it = validate_results.find(gateway->address); it != validate_results.end())
        return it->second;
    return connected(gateway->address) ? gateway_state::Connected : gateway_state::NotConnected;
}
unsigned FakeApi::EnableSecureTunnel(VantaSecureTunnel* tunnel) {
    std::function<void(const VantaSecureTunnel&)> hook;
    {
        const Lock lock(mutex_);
        note("EnableSecureTunnel " + dotted(tunnel->destination), tunnel->gateway);
        hook = on_enable;
    }
    if (hook)
        hook(*tunnel);
    const Lock lock(mutex_);
    const unsigned result = scripted(enable_results, dotted(tunnel->destination));
    if (result == rc::Success) {
        if (!connected(tunnel->gateway))
            connected_.push_back(tunnel->gateway);
        for (auto& t : tunnels)
            if (t == *tunnel)
                t.state = vantaapi::tunnel_state::Enabled;
    }
    return result;
}
unsigned FakeApi::DisableSecureTunnel(VantaSecureTunnel* tunnel) {
    const Lock lock(mutex_);
    note("DisableSecureTunnel " + dotted(tunnel->destination), tunnel->gateway);
    for (auto& t : tunnels)
        if (t == *tunnel)
            t.state = vantaapi::tunnel_state::Disabled;
    return rc::Success;
}
unsigned FakeApi::GetNegotiatedTunnel(VantaSecureTunnel*) {
    return rc::NoMoreData;
}
unsigned FakeApi::GetNextAdapter(VantaAdapter* adapter) {
    const Lock lock(mutex_);
    auto it = adapters.begin();
    if (adapter->name[0] != '\0') {
        it = std::find(adapters.begin(), adapters.end(), std::string(adapter->name));
        if (it != adapters.end())
            ++it;
    }
    if (it == adapters.end())
        return rc::NoMoreData;
    copy_text(adapter->name, *it);
    adapter->id = static_cast<std::uint32_t>(it - adapters.begin()) + 1;
    return rc::Success;
}
unsigned FakeApi::SetPortControlType(VantaPortControlType type) {
    const Lock lock(mutex_);
    port_control_type = type;
    return rc::Success;
}
unsigned FakeApi::GetPortControlType(VantaPortControlType* type) {
    const Lock lock(mutex_);
    *type = port_control_type;
    return rc::Success;
}
unsigned FakeApi::AddPortControl(VantaPortControl* entry) {
    const Lock lock(mutex_);
    note("AddPortControl " + std::to_string(entry->protocol) + " " + std::to_string(entry->port));
    if (std::any_of(port_controls.begin(), port_controls.end(), [&](const VantaPortControl& p) {
            return p.protocol == entry->protocol && p.port == entry->port;
        }))
        return rc::Failed;
    port_controls.push_back(*entry);
    return rc::Success;
}
unsigned FakeApi::RemovePortControl(VantaPortControl* entry) {
    const Lock lock(mutex_);
    std::erase_if(port_controls, [&](const VantaPortControl& p) {
        return p.protocol == entry->protocol && p.port == entry->port;
    });
    return rc::Success;
}
unsigned FakeApi::GetNextPortControl(VantaPortControl* entry) {
    const Lock lock(mutex_);
    return next_of(port_controls, *entry, entry->protocol == 0,
                   [](const VantaPortControl& a, const VantaPortControl& b) {
                       return a.protocol == b.protocol && a.port == b.port;
                   });
}
unsigned FakeApi::GetDriverStatistics(VantaDriverStatistics* statistics) {
    *statistics = VantaDriverStatistics{};
    statistics->FirewallUp = 1;
    return rc::Success;
}
unsigned FakeApi::ClearDriverStatistics() {
    return rc::Success;
}
unsigned FakeApi::GetStatistics(VantaAdapter*, VantaAdapterStatus* status) {
    *status = VantaAdapterStatus{};
    status->address = parse_dotted("192.0.2.2");
    return rc::Success;
}
unsigned FakeApi::ClearStatistics(VantaAdapter*) {
    return rc::Success;
}

}  // namespace korvell::console
