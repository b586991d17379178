// dbus-daemon on a private socket, for stand-ins of the services that the platform layer calls.
#pragma once

#include <string>

#include "platform/line_child.h"

namespace korvell::platform::testing {

// dbus-daemon with a session configuration, ended when the object goes.
class PrivateBus {
  public:
    PrivateBus() : daemon_({"dbus-daemon", "--session", "--print-address", "--nofork"}) {}
    const std::string& address() const { return daemon_.line(); }

  private:
    LineChild daemon_;
};

}  // namespace korvell::platform::testing
