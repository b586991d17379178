// The driver's front door: the four devices, who may open them, and the control requests
// that every device accepts. One table row per function number says who may send it, which
// lengths it needs and what serves it; nothing is touched before the caller and the lengths
// have been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/common/status.h"
#include "driver/common/transp_table.h"

namespace korvell::engine {

struct Interface;

// Control code = device type 0xCD14, any access, function number, buffered transfer.
inline constexpr std::uint32_t kControlDeviceType = 0xCD14;
constexpr std::uint32_t VpnControlCode(std::uint32_t function) {
    return (kControlDeviceType << 16) | (function << 2);
}
constexpr std::uint32_t VpnControlFunction(std::uint32_t code) {
    return (code >> 2) & 0xFFF;
}

// Function numbers of the two tables.
enum class Ioctl : std::uint32_t {
    BlockhostAdd = 0xC01,
    BlockhostFlush = 0xC02,
    BlockhostRemove = 0xC03,
    BlockhostQuery = 0xC04,
    CaptureSetFilter = 0xC05,
    FilterAdd = 0xC06,
    FilterFlush = 0xC07,
    FilterDisableFrag = 0xC08,
    FilterEnableFrag = 0xC09,
    FilterDisableRst = 0xC0A,
    FilterEnableRst = 0xC0B,
    VpnDisable = 0xC0C,
    VpnEnable = 0xC0D,
    GroupAdd = 0xC0E,
    GroupFlush = 0xC0F,
    ReservedC10 = 0xC10,
    FastpathSetOption = 0xC11,
    FastpathAdd = 0xC12,
    FastpathExists = 0xC13,
    FastpathDelete = 0xC14,
    FastpathClose = 0xC15,
    PortControl = 0xC16,
    TranspPortsAdd = 0xC17,
    TranspPortsRemove = 0xC18,
    ProxyarpAdd = 0xC19,
    ProxyarpFlush = 0xC1A,
    ProxyarpQuery = 0xC1B,
    ProxyarpPurgeMarked = 0xC1C,
    ProxyarpMarkAll = 0xC1D,
    FastpathPurge = 0xC1E,
    SetIfParms = 0xC1F,
    SpoofAdd = 0xC20,
    SpoofFlush = 0xC21,
    StatsDescribe = 0xC22,
    StatsGetValues = 0xC23,
    StatsSetValues = 0xC24,
    SynfloodSetParams = 0xC25,
    TranspLookup = 0xC26,
    TranspAdd = 0xC27,
    TunnelAdd = 0xC28,
    TunnelFlush = 0xC29,
    TunnelDelete = 0xC2A,
    ReservedC2B = 0xC2B,
    TunnelKey = 0xC2C,
    TunnelUnkey = 0xC2D,
    TunnelQuery = 0xC2E,
    ConfigBlockSet = 0xC2F,
    TunnelLookup = 0xC30,
    ProxyAdd = 0xC31,
    ProxyControl = 0xC32,
    ClusterCommand = 0xC33,
    ReservedC34 = 0xC34,
    ReservedC35 = 0xC35,
    KcryptSetParams = 0xC36,
    KcryptGetParams = 0xC37,
    ClusterSet = 0xC38,
    ConndbRequest = 0xC39,
    DumpRequest = 0xC3A,
    TranspPortsLoad = 0xC3B,
    ShortlivedPorts = 0xC3C,
    TunnelDump = 0xC3D,
    ReservedD01 = 0xD01,
    CaptureQueueId = 0xD02,
    CryptoRingInfo = 0xD03,
    InterfaceGet = 0xD04,
    SetEventHandles = 0xD05,
    ReservedD06 = 0xD06,
    SetDnsServers = 0xD07,
};
constexpr std::uint32_t VpnControlCode(Ioctl function) {
    return VpnControlCode(static_cast<std::uint32_t>(function));
}

inline constexpr std::uint32_t kMainTableFirst = 0xC00;
inline constexpr std::uint32_t kMainTableRows = 63;
inline constexpr std::uint32_t kSecondTableFirst = 0xD00;
inline constexpr std::uint32_t kSecondTableRows = 9;

enum class DeviceKind : std::uint8_t { Vpn, VpnPacket, VpnLog, VpnIoctl };
inline constexpr std::size_t kDeviceCount = 4;
std::string_view VpnDeviceName(DeviceKind device);

// Who opened a device. Owner: root or the driver's own account. Group: a member of the
// product's group. Other: anyone else.
enum class Caller : std::uint8_t { Other, Group, Owner };

// Which callers a control request serves. Owner rows load or read tunnels, keys, captured
// traffic and filters, or change the engine; Group rows read statistics and set port control
// and the few parameters the client's start and its port-control type need.
enum class Access : std::uint8_t { Owner, Group };

// The file object of one open.
struct DeviceOpen {
    DeviceKind device = DeviceKind::VpnIoctl;
    Caller caller = Caller::Other;
    std::uint32_t capture_queue = 0;  // 1..31 while it owns a capture queue
};

// One control request on its system buffer, which holds max(input, output) bytes with the
// input at its start; the answer is written over it.
struct ControlRequest {
    std::uint32_t code = 0;
    std::span<std::uint8_t> buffer;
    std::uint32_t input_length = 0;
    std::uint32_t output_length = 0;
    DeviceOpen* open = nullptr;
};

// What the requests need of the adapter table and the driver record, which belong to the
// driver program. An absent function means the program has no such thing.
struct DriverLink {
    // The interface of the adapter in table slot `index` (below 24), or null.
    Interface* (*adapter_interface)(std::uint32_t index) = nullptr;
    // Stores a new address (host order) in the adapter of the interface and renders its text.
    void (*set_adapter_address)(Interface& interface, std::uint32_t address) = nullptr;
    // The two device names of the interface's adapter, UTF-16LE without terminators.
    std::u16string (*miniport_name)(const Interface& interface) = nullptr;
    std::u16string (*adapter_name)(const Interface& interface) = nullptr;
    // Sets a sticky bit of the Windows section's UnusualPaths.
    void (*note_windows_path)(std::uint8_t bit) = nullptr;
    // The Windows section's Packet Control bits.
    std::uint32_t (*packet_control)() = nullptr;
};
DriverLink& VpnDriverLink();

// Sticky bits of Windows/UnusualPaths that the dispatch sets.
namespace windows_path {
inline constexpr std::uint8_t ReservedControl = 2;
inline constexpr std::uint8_t TunnelKeyFailed = 3;
inline constexpr std::uint8_t KcryptGetShort = 4;
inline constexpr std::uint8_t TunnelQueryFailed = 5;
inline constexpr std::uint8_t KcryptSetLength = 6;
inline constexpr std::uint8_t CaptureQueuesFull = 23;
inline constexpr std::uint8_t ConndbWithoutQueue = 29;
}  // namespace windows_path
void VpnNoteWindowsPath(std::uint8_t bit);

// Packet Control bit: STATS_SET_VALUES ignores an interface's LoopbackMacMulticast.
inline constexpr std::uint32_t kPacketControlIgnoreLoopbackMulticast = 0x80000;

// The driver is ready once its named events exist; before that every control request answers
// DeviceNotReady and every read and write Unsuccessful. Set once, cleared only by a new start.
void VpnDeviceSetReady(bool ready);
bool VpnDeviceReady();

// Serves one control request: readiness, the row, the caller, the lengths, then the work.
// `transferred` never exceeds the output length.
ControlAnswer VpnControlDispatch(ControlRequest& request);

// The table as the dispatch sees it, for the program's own listing and for tests.
enum class LengthRule : std::uint8_t { Any, Exactly, AtLeast };
using ControlHandler = ControlAnswer (*)(ControlRequest& request);
struct ControlRow {
    std::uint32_t function = 0;
    const char* name = nullptr;
    Access access = Access::Owner;
    LengthRule input_rule = LengthRule::Any;
    std::uint32_t input = 0;
    LengthRule output_rule = LengthRule::Any;
    std::uint32_t output = 0;
    // Null: the driver module that serves the row is not built yet; the row answers
    // NotImplemented once the caller and the lengths have passed.
    ControlHandler handler = nullptr;
    // What a failed length check answers, and the Windows UnusualPaths bit it sets (-1 none).
    NtStatus length_failure = NtStatus::InfoLengthMismatch;
    std::int8_t length_path = -1;
};
std::span<const ControlRow> VpnControlRows();
const ControlRow* VpnControlRow(std::uint32_t code);

// Whether a caller may open a device: Owner every device, Group only the control device.
NtStatus VpnDeviceOpenAllowed(DeviceKind device, Caller caller);

// A group member may set only these parameters (the client's start and its port-control type).
bool VpnGroupMaySet(std::string_view path);

}  // namespace korvell::engine
