// Status values that the driver answers at its devices and that its host services return.
#pragma once

#include <cstdint>

namespace korvell::engine {

enum class NtStatus : std::uint32_t {
    Success = 0,
    Pending = 0x103,
    Unsuccessful = 0xC0000001,
    NotImplemented = 0xC0000002,
    InfoLengthMismatch = 0xC0000004,
    InvalidHandle = 0xC0000008,
    NoSuchDevice = 0xC000000E,
    AccessDenied = 0xC0000022,
    BufferTooSmall = 0xC0000023,
    InvalidDeviceState = 0xC0000025,  // a deferral asked for above dispatch level
    ObjectNameNotFound = 0xC0000034,
    ObjectNameCollision = 0xC0000035,
    InsufficientResources = 0xC000009A,
    DeviceNotReady = 0xC00000A3,
    NotSupported = 0xC00000BB,
};

}  // namespace korvell::engine
