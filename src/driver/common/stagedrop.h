// The drop of a pipeline handler: a packet record with its reason (when one is named), the
// count at the refusing site, the packet freed, and the answer "taken".
#pragma once

#include <source_location>

#include "driver/common/counter.h"
#include "driver/common/droprsn.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnpacket.h"

namespace korvell::engine {

inline Verdict stage_drop(VpnPacket* packet, CounterSite& site, DropReason reason,
                          std::source_location where = std::source_location::current()) {
    VpnLogPacketSimple(reason, packet);
    site.hit();
    SysPacketFree(packet, where);
    return Verdict::Taken;
}

inline Verdict stage_drop_silently(VpnPacket* packet, CounterSite& site,
                                   std::source_location where = std::source_location::current()) {
    site.hit();
    SysPacketFree(packet, where);
    return Verdict::Taken;
}

}  // namespace korvell::engine
