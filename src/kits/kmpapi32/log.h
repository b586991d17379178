// The kit's own log: one line an event of an exchange, appended to the file that
// IKMPEnableLogging names. It carries cookies, message ids, statuses and result texts, which all
// travel in the clear or stay local; never a key, a nonce, a password or a payload.
#pragma once

#include <cstdint>

#include "kits/kmpapi32/kmpapi32.h"

namespace korvell::kmp {

bool logging_enabled();
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "call, exchange, status, result": what a call that started or continued an exchange gave.
void log_outcome(const char* call, const Exchange* exchange, Status status, Result result);

}  // namespace korvell::kmp
