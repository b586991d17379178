#include "platform/syslog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace korvell::platform {

void event_log_write(std::string_view source, LogSeverity severity, std::string_view text) {
    // syslog keeps the identity pointer, so it lives for the rest of the process; it is
    // never freed, since the stop watcher may end the process while others log.
    static std::mutex& lock = *new std::mutex;
    static std::string& identity = *new std::string;
    const int priority = severity == LogSeverity::Error     ? LOG_ERR
                         : severity == LogSeverity::Warning ? LOG_WARNING
                                                            : LOG_INFO;
    std::lock_guard guard(lock);
    if (identity != source) {
        identity.assign(source);
        ::openlog(identity.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
    ::syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace korvell::platform
