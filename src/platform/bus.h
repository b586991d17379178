// sd-bus objects owned by RAII, and the one way this layer opens a bus: the system bus, or the
// bus at an address that a test gives. Only for this folder's sources built with libsystemd.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace korvell::platform::bus {

// A service that hangs must not hold a caller for long.
inline constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// An sd_bus_error freed on every path.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// The system bus when `address` is empty; null when it cannot be reached.
BusPtr open(std::string_view address);

// True when some peer holds `name` on the bus.
bool name_has_owner(sd_bus* bus, const char* name);

}  // namespace korvell::platform::bus
