#include "lib/libvpn/report.h"

#include "lib/libuser/event.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace korvell::vpn {

namespace {

void to_log_service(std::uint32_t msgid, std::span<const user::qovl_param> params) {
    user::qovl_event(msgid, params);
}

struct ReportState {
    std::mutex lock;
    ReportSink sink = to_log_service;
    TraceSink trace;
};

ReportState& state() {
    static ReportState instance;
    return instance;
}

}  // namespace

void report(msg::Id event, std::initializer_list<user::qovl_param> params) {
    ReportSink sink;
    {
        const std::lock_guard hold(state().lock);
        sink = state().sink;
    }
    if (sink)
        sink(event, std::span<const user::qovl_param>(params.begin(), params.size()));
}

ReportSink set_report_sink(ReportSink sink) {
    const std::lock_guard hold(state().lock);
    return std::exchange(state().sink, std::move(sink));
}

TraceSink set_trace_sink(TraceSink sink) {
    const std::lock_guard hold(state().lock);
    return std::exchange(state().trace, std::move(sink));
}

bool tracing() {
    const std::lock_guard hold(state().lock);
    return static_cast<bool>(state().trace);
}

void trace(const char* format, ...) {
    TraceSink sink;
    {
        const std::lock_guard hold(state().lock);
        sink = state().trace;
    }
    if (!sink)
        return;
    char line[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(line);
}

}  // namespace korvell::vpn
