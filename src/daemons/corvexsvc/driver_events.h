// The packet driver's named events for the binding that takes them from the service
// (plmxfuse, as corvexsvc.driver_binding names it): made here in the driver's order and, when
// one of them was new, handed to the driver in SET_EVENT_HANDLES.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "daemons/corvexsvc/reporter.h"
#include "platform/named_event.h"
#include "platform/wire.h"

namespace korvell::corvexsvc {

// The binding whose named events the service makes.
inline constexpr std::string_view kEventTakingBinding = "plmxfuse";

// Sends the request to the driver; false when the driver did not take it.
using EventHandover = std::function<bool(wire::Bytes request)>;
// Through the driver's control device, opened without the first-open mode setting.
bool send_to_driver(wire::Bytes request);

// Makes the events, kept open in `held` while the service runs, and hands them over; false
// when the step fails (reported).
bool make_driver_events(Reporter& reporter, std::vector<platform::NamedEvent>& held,
                        const EventHandover& hand_over = send_to_driver);

}  // namespace korvell::corvexsvc
