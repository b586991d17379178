// The client API library as the console sees it: one interface, so that the windows and the
// logic behind them run against the real library or, in tests and the gallery, a stand-in.
// Calls may block on the network; the console makes them off the GUI thread.
#pragma once

#include <cstdint>
#include <memory>

#include "mobile/vantaapi/vantaapi.h"

namespace korvell::console {

using vantaapi::VantaAdapter;
using vantaapi::VantaAdapterStatus;
using vantaapi::VantaDataFile;
using vantaapi::VantaDriverStatistics;
using vantaapi::VantaIkePolicy;
using vantaapi::VantaPortControl;
using vantaapi::VantaPortControlType;
using vantaapi::VantaSecureTunnel;
using vantaapi::VantaSecurityGateway;
using vantaapi::VantaUser;
using vantaapi::VantaVersion;
using vantaapi::VantaVpnPolicy;

// What Validate answers for a gateway.
namespace gateway_state {
inline constexpr unsigned NotConnected = 0;
inline constexpr unsigned Connected = 5;
inline constexpr unsigned AdapterGone = 6;  // it was connected; the library has disconnected it
}  // namespace gateway_state

// A connect or an enable that failed with a bare "Operation failed." is reported as "The server
// rejected the ISAKMP security association...".
inline constexpr unsigned kIsakmpRejected = 58;
// The library's texts are shown with at most this many characters.
inline constexpr int kApiTextLength = 259;

class Api {
  public:
    virtual ~Api() = default;

    virtual unsigned Initialize(VantaUser* user) = 0;
    // The library keeps the file until another one (or null) is registered.
    virtual unsigned RegisterDataFile(VantaDataFile* file) = 0;
    // Asks the running operation of the user's session to stop and waits until it has.
    virtual unsigned BlockingCancel(VantaUser& user) = 0;
    // The library's text of a result code: its short form when there is one; "" when none.
    virtual const char* Text(unsigned code) = 0;
    virtual unsigned Shutdown() = 0;
    virtual unsigned OpenDriver() = 0;
    virtual unsigned CloseDriver() = 0;
    virtual unsigned GetVersion(VantaVersion* version) = 0;
    virtual unsigned GetVANTAAPIRC(int& code) = 0;
    virtual unsigned SetVANTAAPIRC(int code) = 0;
    virtual unsigned GetVANTAAPIMODULE(int& module) = 0;
    virtual unsigned SetVANTAAPIMODULE(int module) = 0;
    virtual unsigned GetVANTAAPISTATE(int& state) = 0;
    virtual unsigned SetInactivityMonitor(unsigned minutes, bool disableOnHangup) = 0;
    virtual unsigned ResetTimerCount() = 0;
    virtual unsigned SetCertPassword(const char* password) = 0;
    virtual unsigned AddSecurityGateway(VantaSecurityGateway* gateway) = 0;
    virtual unsigned ModifySecurityGateway(VantaSecurityGateway* old_gateway,
                                           VantaSecurityGateway* gateway) = 0;
    virtual unsigned RemoveSecurityGateway(VantaSecurityGateway* gateway) = 0;
    virtual unsigned GetNextSecurityGateway(VantaSecurityGateway* gateway) = 0;
    virtual unsigned ValidateSecurityGateway(VantaSecurityGateway* gateway) = 0;
    virtual unsigned ClearSavedAuthentication(VantaSecurityGateway* gateway) = 0;
    virtual unsigned AddSecureTunnel(VantaSecureTunnel* tunnel) = 0;
    virtual unsigned ModifySecureTunnel(VantaSecureTunnel* old_tunnel, VantaSecureTunnel* tunnel) = 0;
    virtual unsigned RemoveSecureTunnel(VantaSecureTunnel* tunnel) = 0;
    virtual unsigned GetNextSecureTunnel(const char* gateway, VantaSecureTunnel* tunnel) = 0;
    virtual unsigned ValidateSecureTunnel(VantaSecureTunnel* tunnel) = 0;
    virtual unsigned AddIkePolicy(VantaIkePolicy* policy) = 0;
    virtual unsigned ModifyIkePolicy(VantaIkePolicy* old_policy, VantaIkePolicy* policy) = 0;
    virtual unsigned RemoveIkePolicy(VantaIkePolicy* policy) = 0;
    virtual unsigned GetNextIkePolicy(VantaIkePolicy* policy) = 0;
    virtual unsigned ValidateIkePolicy(VantaIkePolicy* policy) = 0;
    virtual unsigned AddVpnPolicy(VantaVpnPolicy* policy) = 0;
    virtual unsigned ModifyVpnPolicy(VantaVpnPolicy* old_policy, VantaVpnPolicy* policy) = 0;
    virtual unsigned RemoveVpnPolicy(VantaVpnPolicy* policy) = 0;
    virtual unsigned GetNextVpnPolicy(VantaVpnPolicy* policy) = 0;
    virtual unsigned ValidateVpnPolicy(VantaVpnPolicy* policy) = 0;
    virtual unsigned CheckTunnelAddressConflicts(VantaSecurityGateway* gateway,
                                                 std::uint32_t& destination) = 0;
    virtual unsigned FindCertificate(char* subject) = 0;
    virtual unsigned Connect(VantaSecurityGateway* gateway) = 0;
    virtual unsigned NonTervaneConnect(VantaSecurityGateway* gateway) = 0;
    virtual unsigned Disconnect(VantaSecurityGateway* gateway) = 0;
    virtual unsigned Validate(VantaSecurityGateway* gateway) = 0;
    virtual unsigned EnableSecureTunnel(VantaSecureTunnel* tunnel) = 0;
    virtual unsigned DisableSecureTunnel(VantaSecureTunnel* tunnel) = 0;
    virtual unsigned GetNegotiatedTunnel(VantaSecureTunnel* tunnel) = 0;
    virtual unsigned GetNextAdapter(VantaAdapter* adapter) = 0;
    virtual unsigned SetPortControlType(VantaPortControlType type) = 0;
    virtual unsigned GetPortControlType(VantaPortControlType* type) = 0;
    virtual unsigned AddPortControl(VantaPortControl* entry) = 0;
    virtual unsigned RemovePortControl(VantaPortControl* entry) = 0;
    virtual unsigned GetNextPortControl(VantaPortControl* entry) = 0;
    virtual unsigned GetDriverStatistics(VantaDriverStatistics* statistics) = 0;
    virtual unsigned ClearDriverStatistics() = 0;
    virtual unsigned GetStatistics(VantaAdapter* adapter, VantaAdapterStatus* status) = 0;
    virtual unsigned ClearStatistics(VantaAdapter* adapter) = 0;
};

// The real library.
std::unique_ptr<Api> make_vanta_api();

}  // namespace korvell::console
