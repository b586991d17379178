// The service manager as a daemon meets it: readiness and status through sd_notify, and the
// stop request as SIGTERM. Without systemd the notifications go nowhere and a stop request is
// still a SIGTERM (or SIGINT from a terminal).
#pragma once

#include <functional>
#include <string_view>

#include "platform/descriptor.h"

namespace korvell::platform {

// The service manager's view of a service, as the service reports it.
enum class ServiceState { StartPending, Running, StopPending, Stopped };

// Tells the service manager the new state, with a text for its status line. Running sends
// readiness; Stopped carries the exit code.
void report_service_state(ServiceState state, std::string_view status, int exit_code = 0);
// Asks the service manager for more time in a pending state.
void extend_service_timeout(unsigned milliseconds);
// True when a service manager listens to the notifications.
bool under_service_manager();

// Runs `handler` on a thread of its own whenever a stop request (SIGTERM, SIGINT) arrives.
// Call it before any other thread starts, so that every thread leaves these signals to it;
// processes started later get the usual signal handling back.
bool on_stop_request(std::function<void()> handler);
// For a program whose thread waits on descriptors instead: one that turns readable once a stop
// request is pending, and stays so. The same rule applies: call it before any other thread
// starts. Invalid, with errno set, when it cannot be made.
UniqueFd stop_request_descriptor();

}  // namespace korvell::platform
