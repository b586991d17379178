#include "daemons/corvexsvc/driver_events.h"

#include <cerrno>
#include <cstring>

#include "lib/libuser/drvdev.h"
#include "lib/libuser/errors.h"
#include "lib/libvpn/event_handles.h"

namespace korvell::corvexsvc {

namespace arg = user::arg;

bool send_to_driver(wire::Bytes request) {
    auto device = user::vpn_open_ioctl_raw();
    if (!device)
        return false;
    std::size_t returned = 0;
    return user::vpn_ioctl_raw(*device, vpn::kSetEventHandlesControl, request, {}, returned) == 0;
}

bool make_driver_events(Reporter& reporter, std::vector<platform::NamedEvent>& held,
                        const EventHandover& hand_over) {
    const auto names = vpn::driver_event_names();
    bool any_new = false;
    held.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto kind =
            i < vpn::kAutoResetDriverEvents ? platform::EventReset::Auto : platform::EventReset::Manual;
        bool existed = false;
        auto event = platform::NamedEvent::create(names[i], kind, false, &existed);
        if (!event) {
            const int error = errno;
            reporter.tell(Kind::Error, msg::event::DriverEventsFailed,
                          "401 Internal error: Failed to create event: " + user::error_text(error),
                          {arg::text(msg::param::DriverEvent, names[i]),
                           arg::error_number(msg::param::CreateError, error)});
            held.clear();
            return false;
        }
        if (existed)
            reporter.tell(Kind::Trace, msg::event::DriverEventExisted,
                          "120 corvexsvc Info: Event " + names[i] + " already exists.",
                          {arg::text(msg::param::DriverEvent, names[i])});
        any_new = any_new || !existed;
        held.push_back(std::move(*event));
    }
    if (!any_new) {
        reporter.tell(Kind::Trace, msg::event::DriverEventsAllExisted,
                      "120 corvexsvc Info: Every Win9x event was created previously.");
        reporter.tell(Kind::Trace, msg::event::DriverEventsNotSent,
                      "120 corvexsvc Info: Ring 0 handles will not be transmitted to the driver.");
        return true;
    }
    const auto record = vpn::event_handles_record();
    if (!hand_over(wire::Bytes(reinterpret_cast<const std::uint8_t*>(&record), sizeof record))) {
        reporter.tell(Kind::Error, msg::event::DriverNotContacted,
                      "401 Internal error: Cannot contact driver");
        return false;
    }
    reporter.tell(Kind::Trace, msg::event::DriverEventsHandedOver,
                  "120 corvexsvc Info: Successfully transmitted Ring 0 event handles to driver.");
    return true;
}

}  // namespace korvell::corvexsvc
