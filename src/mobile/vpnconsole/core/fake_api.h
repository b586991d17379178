// An in-memory stand-in for the client API library: gateways, tunnels and policies kept in
// lists, connects that answer what a test scripts. The gallery draws its windows over one, and
// the tests drive the console's logic through it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mobile/vpnconsole/core/api.h"

namespace korvell::console {

class FakeApi : public Api {
  public:
    FakeApi();

    // What the store holds; tests fill and read these directly (the API calls lock).
    std::vector<VantaSecurityGateway> gateways;
    std::vector<VantaSecureTunnel> tunnels;
    std::vector<VantaIkePolicy> ike_policies;
    std::vector<VantaVpnPolicy> vpn_policies;
    std::vector<VantaPortControl> port_controls;
    VantaPortControlType port_control_type = vantaapi::PortControlStandard;
    std::vector<std::string> adapters{"eth0"};

    // Scripted answers by gateway address (tunnel destination in dotted form for enables).
    std::map<std::string, unsigned> connect_results;
    std::map<std::string, unsigned> enable_results;
    std::map<std::string, unsigned> disconnect_results;
    std::map<std::string, unsigned> add_gateway_results;
    std::map<std::string, unsigned> remove_gateway_results;
    // What Validate answers in place of the connection state (connected or not).
    std::map<std::string, unsigned> validate_results;
    unsigned initialize_result = 0;
    unsigned open_driver_result = 0;
    unsigned conflict_result = 0;
    std::uint32_t conflict_destination = 0;
    int last_result = 0;  // what GetVANTAAPIRC answers
    // Runs inside EnableSecureTunnel before it answers: lets a test cancel mid-connect.
    std::function<void(const VantaSecureTunnel&)> on_enable;

    // Every call that changes something, in order, as "Name address" lines.
    std::vector<std::string> calls;
    std::vector<std::string> take_calls();

    // Helpers for building a store.
    VantaSecurityGateway& add_gateway(const std::string& address, const std::string& group = {},
                                      std::uint8_t type = vantaapi::kGatewayOwnLine);
    VantaSecureTunnel& add_tunnel(const std::string& gateway, const std::string& network,
                                  const std::string& mask = "255.255.255.0", std::uint8_t state = 0);
    bool connected(const std::string& address) const;

    unsigned Initialize(VantaUser* user) override;
    unsigned RegisterDataFile(VantaDataFile* file) override;
    unsigned BlockingCancel(VantaUser& user) override;
    const char* Text(unsigned code) override;
    unsigned Shutdown() override;
    unsigned OpenDriver() override;
    unsigned CloseDriver() override;
    unsigned GetVersion(VantaVersion* version) override;
    unsigned GetVANTAAPIRC(int& code) override;
    unsigned SetVANTAAPIRC(int code) override;
    unsigned GetVANTAAPIMODULE(int& module) override;
    unsigned SetVANTAAPIMODULE(int module) override;
    unsigned GetVANTAAPISTATE(int& state) override;
    unsigned SetInactivityMonitor(unsigned minutes, bool disableOnHangup) override;
    unsigned ResetTimerCount() override;
    unsigned SetCertPassword(const char* password) override;
    unsigned AddSecurityGateway(VantaSecurityGateway* gateway) override;
    unsigned ModifySecurityGateway(VantaSecurityGateway* old_gateway, VantaSecurityGateway* gateway) override;
    unsigned RemoveSecurityGateway(VantaSecurityGateway* gateway) override;
    unsigned GetNextSecurityGateway(VantaSecurityGateway* gateway) override;
    unsigned ValidateSecurityGateway(VantaSecurityGateway* gateway) override;
    unsigned ClearSavedAuthentication(VantaSecurityGateway* gateway) override;
    unsigned AddSecureTunnel(VantaSecureTunnel* tunnel) override;
    unsigned ModifySecureTunnel(VantaSecureTunnel* old_tunnel, VantaSecureTunnel* tunnel) override;
    unsigned RemoveSecureTunnel(VantaSecureTunnel* tunnel) override;
    unsigned GetNextSecureTunnel(const char* gateway, VantaSecureTunnel* tunnel) override;
    unsigned ValidateSecureTunnel(VantaSecureTunnel* tunnel) override;
    unsigned AddIkePolicy(VantaIkePolicy* policy) override;
    unsigned ModifyIkePolicy(VantaIkePolicy* old_policy, VantaIkePolicy* policy) override;
    unsigned RemoveIkePolicy(VantaIkePolicy* policy) override;
    unsigned GetNextIkePolicy(VantaIkePolicy* policy) override;
    unsigned ValidateIkePolicy(VantaIkePolicy* policy) override;
    unsigned AddVpnPolicy(VantaVpnPolicy* policy) override;
    unsigned ModifyVpnPolicy(VantaVpnPolicy* old_policy, VantaVpnPolicy* policy) override;
    unsigned RemoveVpnPolicy(VantaVpnPolicy* policy) override;
    unsigned GetNextVpnPolicy(VantaVpnPolicy* policy) override;
    unsigned ValidateVpnPolicy(VantaVpnPolicy* policy) override;
    unsigned CheckTunnelAddressConflicts(VantaSecurityGateway* gateway, std::uint32_t& destination) override;
    unsigned FindCertificate(char* subject) override;
    unsigned Connect(VantaSecurityGateway* gateway) override;
    unsigned NonTervaneConnect(VantaSecurityGateway* gateway) override;
    unsigned Disconnect(VantaSecurityGateway* gateway) override;
    unsigned Validate(VantaSecurityGateway* gateway) override;
    unsigned EnableSecureTunnel(VantaSecureTunnel* tunnel) override;
    unsigned DisableSecureTunnel(VantaSecureTunnel* tunnel) override;
    unsigned GetNegotiatedTunnel(VantaSecureTunnel* tunnel) override;
    unsigned GetNextAdapter(VantaAdapter* adapter) override;
    unsigned SetPortControlType(VantaPortControlType type) override;
    unsigned GetPortControlType(VantaPortControlType* type) override;
    unsigned AddPortControl(VantaPortControl* entry) override;
    unsigned RemovePortControl(VantaPortControl* entry) override;
    unsigned GetNextPortControl(VantaPortControl* entry) override;
    unsigned GetDriverStatistics(VantaDriverStatistics* statistics) override;
    unsigned ClearDriverStatistics() override;
    unsigned GetStatistics(VantaAdapter* adapter, VantaAdapterStatus* status) override;
    unsigned ClearStatistics(VantaAdapter* adapter) override;

  private:
    void note(const std::string& call);
    void note(const std::string& call, const char* address);
    VantaSecurityGateway* find_gateway(const char* address);

    std::recursive_mutex mutex_;
    std::vector<std::string> connected_;
    VantaDataFile* data_file_ = nullptr;
};

}  // namespace korvell::console
