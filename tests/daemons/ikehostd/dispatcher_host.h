// A stand-in host for the IKE dispatcher: the daemon runs, serves no request and is never
// aborted, no worker starts, the waits between attempts take no time, and the host's addresses
// are what `addresses` gives at each look.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "daemons/ikehostd/dispatcher.h"

namespace korvell::ikehostd::testing {

inline DispatcherHost stand_in_dispatcher_host(
    std::function<std::optional<std::vector<std::uint32_t>>()> addresses) {
    DispatcherHost host;
    host.running = [] { return true; };
    host.serving_request = [] { return false; };
    host.aborted = [] { return false; };
    host.start_worker = [](int) { return false; };
    host.addresses = std::move(addresses);
    host.sleep = [](std::chrono::milliseconds) {};
    return host;
}

}  // namespace korvell::ikehostd::testing
