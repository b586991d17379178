// Where this subsystem's events go: to the log service, unless a test installs a sink of its
// own to see what was reported.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "lib/libuser/qovl_msg.h"
#include "messages/catalogue.h"

namespace korvell::vpn {

using ReportSink = std::function<void(std::uint32_t msgid, std::span<const user::qovl_param> params)>;

void report(msg::Id event, std::initializer_list<user::qovl_param> params = {});
// Installs a sink and returns the one it replaces.
ReportSink set_report_sink(ReportSink sink);

}  // namespace korvell::vpn
