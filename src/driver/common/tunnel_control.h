// The control rows of the tunnel database and the crypto hand-off, in the form the control
// dispatch calls: the request on its system buffer, lengths already checked by the row.
#pragma once

#include "driver/common/vpnioctl.h"

namespace korvell::engine {

ControlAnswer VpnTunnelAddRow(ControlRequest& request);
ControlAnswer VpnTunnelDeleteRow(ControlRequest& request);
ControlAnswer VpnTunnelFlushRow(ControlRequest& request);
ControlAnswer VpnTunnelQueryRow(ControlRequest& request);
ControlAnswer VpnTunnelLookupRow(ControlRequest& request);
ControlAnswer VpnTunnelDumpRow(ControlRequest& request);
ControlAnswer VpnKcryptSetParamsRow(ControlRequest& request);
ControlAnswer VpnKcryptGetParamsRow(ControlRequest& request);
ControlAnswer VpnCryptoRingInfoRow(ControlRequest& request);

}  // namespace korvell::engine
