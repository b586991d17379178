// Status values that the driver answers at its devices and that its host services return.
#pragma once

#include <cerrno>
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

// The errno a device answer becomes for a program on a system of errno values: 0 for success.
constexpr int VpnStatusErrno(NtStatus status) {
    switch (status) {
        case NtStatus::Success:
            return 0;
        case NtStatus::ObjectNameNotFound:
            return ENOENT;
        case NtStatus::Unsuccessful:
        case NtStatus::InfoLengthMismatch:
        case NtStatus::AccessDenied:
        case NtStatus::DeviceNotReady:
            return EACCES;
        case NtStatus::NotImplemented:
        case NtStatus::BufferTooSmall:
            return EINVAL;
        case NtStatus::InsufficientResources:
            return ENOMEM;
        case NtStatus::NotSupported:
            return EOPNOTSUPP;
        case NtStatus::NoSuchDevice:
            return ENODEV;
        case NtStatus::ObjectNameCollision:
            return EEXIST;
        case NtStatus::Pending:
            return EINPROGRESS;
        default:
            return EIO;
    }
}

}  // namespace korvell::engine
