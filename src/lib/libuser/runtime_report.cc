#include "lib/libuser/runtime_report.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "lib/libuser/config.h"

namespace korvell::user::detail {
namespace {

thread_local bool reporting = false;
std::atomic<report_sink> sink{nullptr};

// Until the event layer carries them to the log service, reports go to standard error as one
// line: the event number, the reason, the system error and the parameters.
void write_to_stderr(const runtime_report& what) {
    std::string line = "korvell: event " + std::to_string(what.event.value) + " reason " +
                       std::to_string(what.reason.value) + " code " + std::to_string(what.code.value);
    if (!what.text.empty())
        line += " \"" + what.text + "\"";
    if (what.system_error != -1)
        line += " errno " + std::to_string(what.system_error);
    for (const auto& arg : what.args) {
        line += " " + std::to_string(arg.name.value) + "=";
        if (const auto* text = std::get_if<std::string>(&arg.value))
            line += "\"" + *text + "\"";
        else
            line += std::to_string(std::get<std::int32_t>(arg.value));
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace

bool in_report() {
    return reporting;
}

void report(const runtime_report& what) {
    if (reporting || config_quiet_scope::active())
        return;
    reporting = true;
    if (auto* taker = sink.load())
        taker(what);
    else
        write_to_stderr(what);
    reporting = false;
}

report_sink set_report_sink(report_sink taker) {
    return sink.exchange(taker);
}

}  // namespace korvell::user::detail
