#ifdef KORVELL_HAVE_SYSTEMD

#include "platform/bus.h"

#include <string>

namespace korvell::platform::bus {

BusPtr open(std::string_view address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_system(&raw) < 0)
            return nullptr;
    } else {
        const std::string text(address);
        if (sd_bus_new(&raw) < 0)
            return nullptr;
        BusPtr owned(raw);
        if (sd_bus_set_address(raw, text.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
            sd_bus_start(raw) < 0)
            return nullptr;
        raw = owned.release();
    }
    BusPtr bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutMicroseconds);
    return bus;
}

bool name_has_owner(sd_bus* bus, const char* name) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error.error, &raw, "s", name) < 0)
        return false;
    const MessagePtr reply(raw);
    int owned = 0;
    return sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned != 0;
}

}  // namespace korvell::platform::bus

#endif
