#include "mobile/vpnconsole/core/api.h"

namespace korvell::console {
namespace {

class VantaApi final : public Api {
  public:
    unsigned Initialize(VantaUser* user) override { return vantaapi::VantaInitialize(user); }
    unsigned RegisterDataFile(VantaDataFile* file) override { return VantaDataFile::VantaRegister(file); }
    unsigned BlockingCancel(VantaUser& user) override { return user.VantaBlockingCancel(); }
    const char* Text(unsigned code) override {
        const char* brief = vantaapi::VantaText(code + vantaapi::rc::kShortForm);
        return brief != nullptr && *brief != '\0' ? brief : vantaapi::VantaText(code);
    }
    unsigned Shutdown() override { return vantaapi::VantaShutdown(); }
    unsigned OpenDriver() override { return vantaapi::VantaOpenDriver(); }
    unsigned CloseDriver() override { return vantaapi::VantaCloseDriver(); }
    unsigned GetVersion(VantaVersion* version) override { return vantaapi::VantaGetVersion(version); }
    unsigned GetVANTAAPIRC(int& code) override { return vantaapi::VantaGetVANTAAPIRC(code); }
    unsigned SetVANTAAPIRC(int code) override { return vantaapi::VantaSetVANTAAPIRC(code); }
    unsigned GetVANTAAPIMODULE(int& module) override { return vantaapi::VantaGetVANTAAPIMODULE(module); }
    unsigned SetVANTAAPIMODULE(int module) override { return vantaapi::VantaSetVANTAAPIMODULE(module); }
    unsigned GetVANTAAPISTATE(int& state) override { return vantaapi::VantaGetVANTAAPISTATE(state); }
    unsigned SetInactivityMonitor(unsigned minutes, bool disableOnHangup) override {
        return vantaapi::VantaSetInactivityMonitor(minutes, disableOnHangup);
    }
    unsigned ResetTimerCount() override { return vantaapi::VantaResetTimerCount(); }
    unsigned SetCertPassword(const char* password) override {
        return vantaapi::VantaSetCertPassword(password);
    }
    unsigned AddSecurityGateway(VantaSecurityGateway* gateway) override {
        return vantaapi::VantaAddSecurityGateway(gateway);
    }
    unsigned ModifySecurityGateway(VantaSecurityGateway* old_gateway,
                                   VantaSecurityGateway* gateway) override {
        return vantaapi::VantaModifySecurityGateway(old_gateway, gateway);
    }
    unsigned RemoveSecurityGateway(VantaSecurityGateway* gateway) override {
        return vantaapi::VantaRemoveSecurityGateway(gateway);
    }
    unsigned GetNextSecurityGateway(VantaSecurityGateway* gateway) override {
        return vantaapi::VantaGetNextSecurityGateway(gateway);
    }
    unsigned ValidateSecurityGateway(VantaSecurityGateway* gateway) override {
        return vantaapi::VantaValidateSecurityGateway(gateway);
    }
    unsigned ClearSavedAuthentication(VantaSecurityGateway* gateway) override {
        return vantaapi::VantaClearSavedAuthentication(gateway);
    }
    unsigned AddSecureTunnel(VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaAddSecureTunnel(tunnel);
    }
    unsigned ModifySecureTunnel(VantaSecureTunnel* old_tunnel, VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaModifySecureTunnel(old_tunnel, tunnel);
    }
    unsigned RemoveSecureTunnel(VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaRemoveSecureTunnel(tunnel);
    }
    unsigned GetNextSecureTunnel(const char* gateway, VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaGetNextSecureTunnel(gateway, tunnel);
    }
    unsigned ValidateSecureTunnel(VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaValidateSecureTunnel(tunnel);
    }
    unsigned AddIkePolicy(VantaIkePolicy* policy) override { return vantaapi::VantaAddIkePolicy(policy); }
    unsigned ModifyIkePolicy(VantaIkePolicy* old_policy, VantaIkePolicy* policy) override {
        return vantaapi::VantaModifyIkePolicy(old_policy, policy);
    }
    unsigned RemoveIkePolicy(VantaIkePolicy* policy) override {
        return vantaapi::VantaRemoveIkePolicy(policy);
    }
    unsigned GetNextIkePolicy(VantaIkePolicy* policy) override {
        return vantaapi::VantaGetNextIkePolicy(policy);
    }
    unsigned ValidateIkePolicy(VantaIkePolicy* policy) override {
        return vantaapi::VantaValidateIkePolicy(policy);
    }
    unsigned AddVpnPolicy(VantaVpnPolicy* policy) override { return vantaapi::VantaAddVpnPolicy(policy); }
    unsigned ModifyVpnPolicy(VantaVpnPolicy* old_policy, VantaVpnPolicy* policy) override {
        return vantaapi::VantaModifyVpnPolicy(old_policy, policy);
    }
    unsigned RemoveVpnPolicy(VantaVpnPolicy* policy) override {
        return vantaapi::VantaRemoveVpnPolicy(policy);
    }
    unsigned GetNextVpnPolicy(VantaVpnPolicy* policy) override {
        return vantaapi::VantaGetNextVpnPolicy(policy);
    }
    unsigned ValidateVpnPolicy(VantaVpnPolicy* policy) override {
        return vantaapi::VantaValidateVpnPolicy(policy);
    }
    unsigned CheckTunnelAddressConflicts(VantaSecurityGateway* gateway, std::uint32_t& destination) override {
        return vantaapi::VantaCheckTunnelAddressConflicts(gateway, destination);
    }
    unsigned FindCertificate(char* subject) override { return vantaapi::VantaFindCertificate(subject); }
    unsigned Connect(VantaSecurityGateway* gateway) override { return vantaapi::VantaConnect(gateway); }
    unsigned NonTervaneConnect(VantaSecurityGateway* gateway) override {
        return vantaapi::VantaNonTervaneConnect(gateway);
    }
    unsigned Disconnect(VantaSecurityGateway* gateway) override { return vantaapi::VantaDisconnect(gateway); }
    unsigned Validate(VantaSecurityGateway* gateway) override { return vantaapi::VantaValidate(gateway); }
    unsigned EnableSecureTunnel(VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaEnableSecureTunnel(tunnel);
    }
    unsigned DisableSecureTunnel(VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaDisableSecureTunnel(tunnel);
    }
    unsigned GetNegotiatedTunnel(VantaSecureTunnel* tunnel) override {
        return vantaapi::VantaGetNegotiatedTunnel(tunnel);
    }
    unsigned GetNextAdapter(VantaAdapter* adapter) override { return vantaapi::VantaGetNextAdapter(adapter); }
    unsigned SetPortControlType(VantaPortControlType type) override {
        return vantaapi::VantaSetPortControlType(type);
    }
    unsigned GetPortControlType(VantaPortControlType* type) override {
        return vantaapi::VantaGetPortControlType(type);
    }
    unsigned AddPortControl(VantaPortControl* entry) override { return vantaapi::VantaAddPortControl(entry); }
    unsigned RemovePortControl(VantaPortControl* entry) override {
        return vantaapi::VantaRemovePortControl(entry);
    }
    unsigned GetNextPortControl(VantaPortControl* entry) override {
        return vantaapi::VantaGetNextPortControl(entry);
    }
    unsigned GetDriverStatistics(VantaDriverStatistics* statistics) override {
        return vantaapi::VantaGetDriverStatistics(statistics);
    }
    unsigned ClearDriverStatistics() override { return vantaapi::VantaClearDriverStatistics(); }
    unsigned GetStatistics(VantaAdapter* adapter, VantaAdapterStatus* status) override {
        return vantaapi::VantaGetStatistics(adapter, status);
    }
    unsigned ClearStatistics(VantaAdapter* adapter) override {
        return vantaapi::VantaClearStatistics(adapter);
    }
};

}  // namespace

std::unique_ptr<Api> make_vanta_api() {
    return std::make_unique<VantaApi>();
}

}  // namespace korvell::console
