// The one place where this library's runtime modules (configuration, named files, threads and
// locks, random pool) report their failures: an error event under the runtime facility.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "messages/catalogue.h"

namespace korvell::user::detail {

struct report_arg {
    msg::Id name;
    std::variant<std::string, std::int32_t> value;
};

struct runtime_report {
    msg::Id event;
    msg::Id reason;
    std::string text;       // the object of the failure: a file, key or routine; may be empty
    int system_error = -1;  // the errno value, or -1 for none
    msg::Id code;
    std::vector<report_arg> args;
};

// Sends one report. A report made while another is being made on the same thread is dropped,
// since the first one's own lookups would otherwise recurse.
void report(const runtime_report& what);
bool in_report();
// A failure report that leaves errno as it was; `text` may be null.
void report_failure(msg::Id event, msg::Id reason, const char* text, int system_error,
                    msg::Id code = msg::reason::Failure, std::vector<report_arg> args = {});

// Tests take the reports instead of the log service. Answers the previous sink.
using report_sink = void (*)(const runtime_report& what);
report_sink set_report_sink(report_sink sink);

}  // namespace korvell::user::detail
