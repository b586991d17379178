// What the ikehostd tests see of the reports: a sink for the span of one test or one case, whose
// predecessor comes back when the guard goes, also when an assertion ends the test early, so that
// no later test reports into the locals of one that has ended; and a report's inserts as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/libvpn/report.h"

namespace korvell::ikehostd::testing {

class ScopedReportSink {
  public:
    explicit ScopedReportSink(vpn::ReportSink sink) : previous_(vpn::set_report_sink(std::move(sink))) {}
    ~ScopedReportSink() { vpn::set_report_sink(std::move(previous_)); }
    ScopedReportSink(const ScopedReportSink&) = delete;
    ScopedReportSink& operator=(const ScopedReportSink&) = delete;

  private:
    vpn::ReportSink previous_;
};

// A report's text and number inserts, in order, as the log would fill them in.
inline std::vector<std::string> inserts(std::span<const user::qovl_param> params) {
    std::vector<std::string> out;
    for (const auto& p : params)
        if (p.type == static_cast<std::uint32_t>(user::ParamType::String))
            out.emplace_back(reinterpret_cast<const char*>(p.value));
        else if (p.type == static_cast<std::uint32_t>(user::ParamType::Integer))
            out.push_back(std::to_string(static_cast<std::int32_t>(p.value)));
    return out;
}

}  // namespace korvell::ikehostd::testing
