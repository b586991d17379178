#include "daemons/corvexsvc/driver_events.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "lib/libuser/errors.h"
#include "lib/libvpn/event_handles.h"

namespace korvell::corvexsvc {

namespace arg = user::arg;

bool make_driver_events(Reporter& reporter, std::vector<platform::NamedEvent>& held, bool& any_new) {
    const auto names = vpn::driver_event_names();
    any_new = false;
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
    return true;
}

DriverEventKeeper::DriverEventKeeper(Reporter& reporter, DriverKeeperSetup setup)
    : reporter_(reporter), setup_(std::move(setup)) {}

DriverEventKeeper::~DriverEventKeeper() {
    ending_ = true;
    // Should the wake-up fail, the watcher still sees ending_ at its next look.
    if (wake_.valid())
        (void)wake_.signal();
    if (watcher_.joinable())
        watcher_.join();
}

bool DriverEventKeeper::pause(std::chrono::milliseconds time) {
    if (ending())
        return false;
    pollfd woken{wake_.fd(), POLLIN, 0};
    ::poll(&woken, 1, static_cast<int>(time.count()));
    return !ending();
}

DriverEventKeeper::Outcome DriverEventKeeper::hand_over() {
    const auto record = vpn::event_handles_record();
    const auto request = wire::Bytes(reinterpret_cast<const std::uint8_t*>(&record), sizeof record);
    for (;;) {
        if (ending())
            return Outcome::Stopped;
        if (!device_)
            device_ = setup_.open();
        if (!device_)
            return Outcome::Gone;
        std::size_t returned = 0;
        const auto status = device_->control(vpn::kSetEventHandlesControl, request, {}, returned);
        if (status == platform::kDeviceOk) {
            ++handed_over_;
            reporter_.tell(Kind::Trace, msg::event::DriverEventsHandedOver,
                           "120 corvexsvc Info: Successfully transmitted Ring 0 event handles to driver.");
            return Outcome::Taken;
        }
        if (status == platform::kDeviceGone) {
            device_.reset();
            return Outcome::Gone;
        }
        if (status != vpn::kDriverNotReady)
            return Outcome::Refused;
        // Started, but its adapters are not bound yet: it takes requests once they are.
        if (!pause(setup_.retry))
            return Outcome::Stopped;
    }
}

bool DriverEventKeeper::start() {
    bool any_new = false;
    if (!wake_.valid() || !make_driver_events(reporter_, held_, any_new))
        return false;
    if (any_new) {
        const Outcome outcome = hand_over();
        if (outcome != Outcome::Taken) {
            if (outcome != Outcome::Stopped)
                reporter_.tell(Kind::Error, msg::event::DriverNotContacted,
                               "401 Internal error: Cannot contact driver");
            device_.reset();
            held_.clear();
            return false;
        }
    } else {
        reporter_.tell(Kind::Trace, msg::event::DriverEventsAllExisted,
                       "120 corvexsvc Info: Every Win9x event was created previously.");
        reporter_.tell(Kind::Trace, msg::event::DriverEventsNotSent,
                       "120 corvexsvc Info: Ring 0 handles will not be transmitted to the driver.");
        // The driver that runs has them; the watcher follows it from here on.
        device_ = setup_.open();
    }
    watcher_ = std::thread([this] { watch(); });
    return true;
}

// The driver never answers what was not asked: the open becomes readable only when the driver
// at its other end has gone. The next run of the driver is asked as soon as it is there.
void DriverEventKeeper::watch() {
    while (!ending()) {
        if (device_) {
            pollfd polled[] = {{wake_.fd(), POLLIN, 0}, {device_->fd(), POLLIN, 0}};
            if (::poll(polled, 2, -1) < 0 && errno != EINTR)
                return;
            if (polled[1].revents == 0)
                continue;
            device_.reset();
        }
        switch (hand_over()) {
            case Outcome::Taken:
                break;
            case Outcome::Refused:
                // This run of the driver keeps refusing them: the open waits for its end.
                reporter_.tell(Kind::Error, msg::event::DriverNotContacted,
                               "401 Internal error: Cannot contact driver");
                break;
            case Outcome::Gone:
                if (!pause(setup_.retry))
                    return;
                break;
            case Outcome::Stopped:
                return;
        }
    }
}

}  // namespace korvell::corvexsvc
