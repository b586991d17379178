// The packet driver's named events for the binding that takes them from the service
// (plmxfuse, as corvexsvc.driver_binding names it): made here in the driver's order and, when
// one of them was new, handed to the driver in SET_EVENT_HANDLES. A driver that is not ready
// yet is asked again until it is. The keeper then follows the driver through an open of its
// control device, and hands the events to every later run of it, which starts without them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "daemons/corvexsvc/reporter.h"
#include "lib/libuser/config.h"
#include "platform/device.h"
#include "platform/named_event.h"
#include "platform/wait_set.h"

namespace korvell::corvexsvc {

// The binding whose named events the service makes.
inline constexpr std::string_view kEventTakingBinding = user::kDriverPlmxfuse;

// Makes the events in the driver's order, kept open in `held`; false when one cannot be made
// (reported). `any_new` tells whether one of them did not exist yet.
bool make_driver_events(Reporter& reporter, std::vector<platform::NamedEvent>& held, bool& any_new);

struct DriverKeeperSetup {
    // Opens the driver's control device, without the first-open mode setting; none when no
    // driver answers.
    std::function<std::optional<platform::Device>()> open;
    // True once the service is stopping: a wait for the driver ends then.
    std::function<bool()> stopping = [] { return false; };
    // How long the service waits before it asks a driver that was not ready, or not there,
    // again.
    std::chrono::milliseconds retry{1000};
};

class DriverEventKeeper {
  public:
    DriverEventKeeper(Reporter& reporter, DriverKeeperSetup setup);
    ~DriverEventKeeper();  // ends and joins the watcher; the events go with the keeper
    DriverEventKeeper(const DriverEventKeeper&) = delete;
    DriverEventKeeper& operator=(const DriverEventKeeper&) = delete;

    // Makes the events and, when one was new, hands them to the driver (asking again while it
    // answers that it is not ready), then starts the watcher. False when the step fails: an
    // event cannot be made, or the driver cannot be reached or refuses them (reported).
    bool start();
    // How often the events were handed over.
    std::size_t handed_over() const { return handed_over_; }

  private:
    enum class Outcome : std::uint8_t { Taken, Refused, Gone, Stopped };
    // Sends the events over the open, opening it first when there is none; asks again while the
    // driver is not ready.
    Outcome hand_over();
    // Waits for `time` unless the keeper ends first; false when it ends.
    bool pause(std::chrono::milliseconds time);
    bool ending() const { return ending_ || setup_.stopping(); }
    void watch();

    Reporter& reporter_;
    DriverKeeperSetup setup_;
    std::vector<platform::NamedEvent> held_;
    std::optional<platform::Device> device_;  // the open that follows the driver's run
    platform::Wakeup wake_;
    std::atomic<bool> ending_{false};
    std::atomic<std::size_t> handed_over_{0};
    std::thread watcher_;
};

}  // namespace korvell::corvexsvc
