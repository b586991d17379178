#include "daemons/corvexsvc/reporter.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/service.h"
#include "platform/syslog.h"

namespace korvell::corvexsvc {

bool Reporter::connect() {
    connected_ = user::qovl_init(kServiceFacility) >= 0;
    return connected_;
}

void Reporter::tell(Kind kind, msg::Id event, std::string_view text,
                    std::initializer_list<user::qovl_param> params) {
    if (kind == Kind::Trace && !trace_)
        return;
    if (connected_)
        send_event(event, std::span<const user::qovl_param>(params.begin(), params.size()));
    else
        write_text(kind, text);
}

void Reporter::send_event(msg::Id event, std::span<const user::qovl_param> params) {
    user::qovl_event(event, params);
}

void Reporter::write_text(Kind kind, std::string_view text) {
    platform::event_log_write(
        kProgramName, kind == Kind::Error ? platform::LogSeverity::Error : platform::LogSeverity::Information,
        text);
    // Run by hand, the texts also go to the terminal or the caller's log.
    if (!platform::under_service_manager()) {
        static std::mutex lock;
        std::lock_guard guard(lock);
        std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
                     static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
    }
}

}  // namespace korvell::corvexsvc
