#include "platform/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#ifdef KORVELL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace korvell::platform {
namespace {

constexpr unsigned kMicrosecondsPerMillisecond = 1000;

void notify(const std::string& message) {
#ifdef KORVELL_HAVE_SYSTEMD
    sd_notify(0, message.c_str());
#else
    (void)message;
#endif
}

// The stop requests, blocked in the calling thread and so in every thread it starts later.
std::optional<sigset_t> block_stop_requests() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    const int failed = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    if (failed != 0) {
        errno = failed;
        return std::nullopt;
    }
    return stops;
}

}  // namespace

void report_service_state(ServiceState state, std::string_view status, int exit_code) {
    std::string message = "STATUS=" + std::string(status) + "\n";
    switch (state) {
        case ServiceState::StartPending:
            break;
        case ServiceState::Running:
            message += "READY=1\n";
            break;
        case ServiceState::StopPending:
            message += "STOPPING=1\n";
            break;
        case ServiceState::Stopped:
            message += "STOPPING=1\nEXIT_STATUS=" + std::to_string(exit_code) + "\n";
            break;
    }
    notify(message);
}

void extend_service_timeout(unsigned milliseconds) {
    notify("EXTEND_TIMEOUT_USEC=" +
           std::to_string(std::uint64_t{milliseconds} * kMicrosecondsPerMillisecond));
}

bool under_service_manager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

bool on_stop_request(std::function<void()> handler) {
    const auto blocked = block_stop_requests();
    if (!blocked)
        return false;
    const sigset_t stops = *blocked;
    // The waiter lives as long as the process; it holds nothing that a static destructor frees.
    std::thread([stops, handler = std::move(handler)] {
        for (;;) {
            siginfo_t info{};
            if (::sigwaitinfo(&stops, &info) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            handler();
        }
    }).detach();
    return true;
}

UniqueFd stop_request_descriptor() {
    const auto stops = block_stop_requests();
    if (!stops)
        return UniqueFd();
    return UniqueFd(::signalfd(-1, &*stops, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace korvell::platform
