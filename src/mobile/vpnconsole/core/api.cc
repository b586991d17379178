#include "mobile/vpnconsole/core/api.h"

namespace korvell::console {
namespace {

// The five calls that the library has for each kind of record, each handed on as it stands.
#define KORVELL_RECORD_CALLS(Kind)                                                 \
    unsigned Add##Kind(Vanta##Kind* record) override {                             \
        return vantaapi::VantaAdd##Kind(record);                                   \
    }                                                                              \
    unsigned Modify##Kind(Vanta##Kind* old_record, Vanta##Kind* record) override { \
        return vantaapi::VantaModify##Kind(old_record, record);                    \
    }                                                                              \
    unsigned Remove##Kind(Vanta##Kind* record) override {                          \
        return vantaapi::VantaRemove##Kind(record);                                \
    }                                                                              \
    unsigned GetNext##Kind(Vanta##Kind* record) override {                         \
        return vantaapi::VantaGetNext##Kind(record);                               \
    }                                                                              \
    unsigned Validate##Kind(Vanta##Kind* record) override {                        \
        return vantaapi::VantaValidate##Kind(record);                              \
    }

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
    KORVELL_RECORD_CALLS(SecurityGateway)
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
    KORVELL_RECORD_CALLS(IkePolicy)
    KORVELL_RECORD_CALLS(VpnPolicy)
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

#undef KORVELL_RECORD_CALLS

}  // namespace

std::unique_ptr<Api> make_vanta_api() {
    return std::make_unique<VantaApi>();
}

}  // namespace korvell::console
