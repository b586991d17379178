#include "lib/libuser/runtime_report.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/report.h"

namespace korvell::user::detail {
namespace {

thread_local bool reporting = false;
std::atomic<report_sink> sink{nullptr};

// An error event under the runtime facility: the standard parameters, then the report's own.
void send_event(const runtime_report& what) {
    std::vector<qovl_param> extra;
    extra.reserve(what.args.size());
    for (const auto& arg : what.args) {
        if (const auto* text = std::get_if<std::string>(&arg.value))
            extra.push_back(arg::text(arg.name, *text));
        else
            extra.push_back(arg::integer(arg.name, std::get<std::int32_t>(arg.value)));
    }
    qovl_error(what.event, kUserLibraryFacility, what.reason, what.text.empty() ? nullptr : what.text.c_str(),
               what.system_error, what.code, extra);
}

}  // namespace

bool in_report() {
    return reporting || qovl_in_report();
}

void report(const runtime_report& what) {
    if (in_report())
        return;
    reporting = true;
    if (auto* taker = sink.load())
        taker(what);
    else
        send_event(what);
    reporting = false;
}

void report_failure(msg::Id event, msg::Id reason, const char* text, int system_error, msg::Id code,
                    std::vector<report_arg> args) {
    const int saved = errno;
    report({event, reason, text != nullptr ? text : "", system_error, code, std::move(args)});
    errno = saved;
}

report_sink set_report_sink(report_sink taker) {
    return sink.exchange(taker);
}

}  // namespace korvell::user::detail
