// The kit's log file.
#include "kits/kmpapi32/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace korvell::kmp {
namespace {

std::mutex log_mutex;
int log_fd = -1;  // guarded by log_mutex

const char* status_name(Status status) {
    switch (status) {
        case Status::Phase1Done:
            return "phase 1 done";
        case Status::Phase1DoneResponder:
            return "phase 1 done as responder";
        case Status::Phase1Continue:
            return "phase 1 goes on";
        case Status::IsakmpNotify:
            return "ISAKMP notify";
        case Status::IsakmpDelete:
            return "ISAKMP delete";
        case Status::IsakmpError:
            return "ISAKMP error";
        case Status::QuickDone:
            return "quick mode done";
        case Status::QuickDoneResponder:
            return "quick mode done as responder";
        case Status::QuickContinue:
            return "quick mode goes on";
        case Status::ProtocolNotify:
            return "protocol notify";
        case Status::ProtocolDelete:
            return "protocol delete";
        case Status::ProtocolError:
            return "protocol error";
        case Status::Failed:
            return "failed";
        case Status::Duplicate:
            return "duplicate";
        case Status::TransactionContinue:
            return "transaction goes on";
        case Status::TransactionDone:
            return "transaction done";
        case Status::TransactionFailed:
            return "transaction failed";
    }
    return "unknown status";
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

bool logging_enabled() {
    std::lock_guard lock(log_mutex);
    return log_fd >= 0;
}

void log_line(const char* format, ...) {
    std::lock_guard lock(log_mutex);
    if (log_fd < 0)
        return;
    char line[1024];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::size_t used = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &utc);
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(line + used, sizeof line - used - 1, format, arguments);
    va_end(arguments);
    if (written < 0)
        return;
    used = std::min(sizeof line - 2, used + static_cast<std::size_t>(written));
    line[used++] = '\n';
    // One write a line, so that lines of several threads or processes never interleave.
    [[maybe_unused]] const ssize_t ignored = ::write(log_fd, line, used);
}

void log_outcome(const char* call, const Exchange* exchange, Status status, Result result) {
    if (!logging_enabled())
        return;
    if (exchange == nullptr) {
        log_line("%s: %s, result %d (%s)", call, status_name(status), result, IKMPGetErrString(result));
        return;
    }
    log_line("%s: cookies %s/%s, type %u, message id %08x: %s, result %d (%s)", call,
             hex(exchange->initiator_cookie.data(), exchange->initiator_cookie.size()).c_str(),
             hex(exchange->responder_cookie.data(), exchange->responder_cookie.size()).c_str(),
             exchange->exchange_type, exchange->message_id, status_name(status), result,
             IKMPGetErrString(result));
}

KMP_EXPORT Result IKMPEnableLogging(int enable, std::string_view path) {
    std::lock_guard lock(log_mutex);
    if (log_fd >= 0) {
        ::close(log_fd);
        log_fd = -1;
    }
    if (enable == 0)
        return result::Ok;
    if (path.empty())
        return result::BadArgument;
    // Owner-only, appended, and never through a link that someone else placed there.
    const std::string name(path);
    log_fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    return log_fd < 0 ? result::FileNotFound : result::Ok;
}

}  // namespace korvell::kmp
