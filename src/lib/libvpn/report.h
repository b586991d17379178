// Where this subsystem's events go: to the log service, unless a test installs a sink of its
// own to see what was reported.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "lib/libuser/qovl_msg.h"
#include "messages/catalogue.h"

namespace korvell::vpn {

using ReportSink = std::function<void(std::uint32_t msgid, std::span<const user::qovl_param> params)>;

void report(msg::Id event, std::initializer_list<user::qovl_param> params = {});
// Installs a sink and returns the one it replaces.
ReportSink set_report_sink(ReportSink sink);

// Debug lines for the program's trace file; dropped until the program installs a sink, which it
// does only while its debug level asks for tracing.
using TraceSink = std::function<void(std::string_view line)>;
TraceSink set_trace_sink(TraceSink sink);
bool tracing();
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvell::vpn
