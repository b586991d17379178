// The capture back end of the packet-filter library: a live capture is one open of the
// driver's packet device, its capture queue and the queue's named event. It reads one packet
// (behind its 44-byte capture header) per read and hands the compiled filter and the capture
// point to the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/time.h>

#include "lib/libuser/drvdev.h"
#include "platform/named_event.h"

namespace korvell::user {

// Link types of captured packets: the bare IP datagram, and packets behind the driver's capture
// header (its EtherType at offset 6 in network order, the network header at offset 44).
inline constexpr int kLinkRawIp = 98;
inline constexpr int kLinkCaptureHeader = 99;
inline constexpr std::size_t kCaptureBuffer = 32768;
inline constexpr std::size_t kCaptureHeaderBytes = 44;

inline constexpr std::uint32_t kCaptureQueueIdCode = 0xCD143408;

// Capture points of the driver.
enum class CapturePoint : std::uint8_t { Trace = 1, Divert = 2, Monitor = 3, Intercept = 4, AllPorts = 5 };

struct CaptureStats {
    std::uint32_t received = 0, dropped = 0, interface_dropped = 0;
};

struct CapturedPacket {
    timeval time{};
    std::uint32_t captured = 0, wire = 0;
};

struct CaptureHandle {
    DriverDevice device;
    std::uint32_t queue = 0;
    platform::NamedEvent event;
    int snapshot = 0;
    int link_type = kLinkRawIp;
    CaptureStats stats;
    std::uint32_t interface = 0;  // network order; 0 for every interface
    std::vector<std::uint8_t> buffer;
    bool first_pass = true;
};

// Opens a live capture; null with the reason in `error`. The promiscuous flag and time-out
// are not used.
std::unique_ptr<CaptureHandle> pcap_tervane_open(const char* device, int snapshot, int promiscuous,
                                                 int timeout_ms, std::string& error);
// Blocks until one packet arrives and hands it to the callback: 1, or -1 with `error` set.
using CaptureCallback = void (*)(void* user, const CapturedPacket& header,
                                 std::span<const std::uint8_t> bytes);
int pcap_tervane_read(CaptureHandle& handle, int count, CaptureCallback callback, void* user,
                      std::string& error);
// Hands the program (8-byte instructions) to the driver as the filter of a capture point: 0 or
// -1. The link type becomes that of the capture header first.
int pcap_tervane_set_point(CaptureHandle& handle, std::span<const std::uint8_t> instructions,
                           CapturePoint point, std::uint8_t level);

}  // namespace korvell::user
