// The system event log: each program writes under its own name to syslog.
#pragma once

#include <string_view>

namespace korvell::platform {

enum class LogSeverity { Information, Warning, Error };

// Writes one entry under `source` (the program's name).
void event_log_write(std::string_view source, LogSeverity severity, std::string_view text);

}  // namespace korvell::platform
