#include "lib/libvpn/report.h"

#include <mutex>
#include <utility>

namespace korvell::vpn {

namespace {

struct ReportState {
    std::mutex lock;
    ReportSink sink;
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

}  // namespace korvell::vpn
