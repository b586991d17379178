// The control table of this binding: the engine's, except that the binding takes the event
// handles and the name servers it is handed, and answers the cluster and KCRYPT_GET_PARAMS
// requests as failures, since it has no clustering and no crypto parameters to give.
#pragma once

#include "driver/common/vpnioctl.h"

namespace korvell::fuser {

inline constexpr std::uint32_t kDnsServersLength = 12;

engine::ControlAnswer FuserControlDispatch(engine::ControlRequest& request);

}  // namespace korvell::fuser
