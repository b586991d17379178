// Kernel log records: message, packet and connection records queued for the log service,
// which reads them from \\.\VpnLog; their per-reason counters (LogStats); and the kernel
// formatter. Records are lost, never blocked: each gets a sequence number, so the reader sees
// every gap.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string_view>

#include "driver/common/droprsn.h"
#include "platform/wire.h"

namespace korvell::engine {

struct VpnPacket;

inline constexpr std::uint32_t kLogMessageLength = 0xFFFFFFFF;  // length field of a message record
inline constexpr std::uint32_t kLogConnectionType = 38;
inline constexpr std::uint32_t kLogShortInfoType = 4690034;  // its information block is 16 bytes
inline constexpr std::size_t kLogPacketPayloadMax = 128;
inline constexpr std::size_t kLogLabelMax = 27;
inline constexpr std::size_t kLogArgumentSlots = 7;
inline constexpr std::size_t kLogRecordOverhead = 12;  // queue bytes a record counts beyond its size

struct LogRecordHeader {
    wire::le32 type;  // drop or trace reason, 38, or a message id
    wire::le32 payload_length;
    wire::le32 length;  // the packet's length, the payload length again, or 0xFFFFFFFF
    wire::le32 sequence;
    std::array<std::uint8_t, 8> reserved{};
};
static_assert(sizeof(LogRecordHeader) == 24);

// The information block of a packet record.
struct PacketInfo {
    wire::be32 interface_address;  // network order, as the log reader expects
    std::array<wire::le32, 3> triple;
    std::array<std::uint8_t, 28> detail;  // a label and its NUL, or seven u32 values
};
static_assert(sizeof(PacketInfo) == 44);

// The information block of a message record.
struct MessageInfo {
    wire::le32 unused;
    std::array<wire::le32, 3> triple;
    std::array<wire::le32, kLogArgumentSlots> slots;  // values, or a string's payload offset
};
static_assert(sizeof(MessageInfo) == 44);

inline constexpr std::size_t kLogFixedPart = sizeof(LogRecordHeader) + sizeof(PacketInfo);
static_assert(kLogFixedPart == 68);

// One argument of a message record.
struct LogArg {
    enum class Kind : std::uint8_t { Number, Text, Triple } kind;
    std::uint32_t number = 0;
    std::string_view text;
    std::array<std::uint32_t, 3> triple{};

    static LogArg D(std::uint32_t value) { return {Kind::Number, value, {}, {}}; }
    static LogArg S(std::string_view value) { return {Kind::Text, 0, value, {}}; }
    static LogArg T(const std::array<std::uint32_t, 3>& value) { return {Kind::Triple, 0, {}, value}; }
};

// Queues a message record (at most seven arguments) and counts it under TEXT.
void VpnLogEvent(std::uint32_t message, std::initializer_list<LogArg> arguments = {});

// Queues a packet record for reasons 1 to 86: the information block (interface address and
// triple filled in when left 0) and the first bytes of the packet from `offset`. Nothing while
// Global/Dont_Log_Packets is 1.
void VpnLogPacket(DropReason reason, PacketInfo info, const VpnPacket* packet, std::uint32_t offset = 0);
void VpnLogPacketSimple(DropReason reason, const VpnPacket* packet);
void VpnLogPacketLabel(DropReason reason, const VpnPacket* packet, std::string_view label);
void VpnLogPacketTriple(DropReason reason, const VpnPacket* packet,
                        const std::array<std::uint32_t, 3>& handle, std::string_view label = {});
void VpnLogPacketArgs(DropReason reason, const VpnPacket* packet, std::span<const std::uint32_t> values);
void VpnLogPacketWhere(DropReason reason, const VpnPacket* packet,
                       std::source_location where = std::source_location::current());

// Queues a record built whole by its writer (connection records): the fixed part and payload;
// with a packet, the payload is copied from it instead. False when the record was lost.
bool VpnLogQueue(std::span<const std::uint8_t> record, const VpnPacket* packet = nullptr,
                 std::uint32_t offset = 0);

// Moves whole records into `buffer` while nothing is copied yet or more than 512 bytes remain.
// A record that misses only the rest of a part-filled buffer stays queued for the next read;
// one that even the empty buffer cannot hold is dropped and reported. A buffer too small for
// any record reads nothing. Answers the bytes placed.
std::size_t VpnLogRead(std::span<std::uint8_t> buffer);
bool VpnLogEmpty();
std::size_t VpnLogQueuedBytes();
void VpnLogPurge();

// Counts a reason under LogStats (published the first time it counts).
void VpnLogCountReason(DropReason reason);
std::uint32_t VpnLogReasonCount(DropReason reason);

void VpnLogInit();
void VpnLogShutdown();

// The kernel formatter: printf conversions c d i o u x X p s n %, flags - + space # 0, width
// and precision (also *), length h l ll q, D O U as long forms. Writes at most size - 1
// characters and a NUL (nothing when size is 0); answers the characters of the whole output.
int VpnSprintf(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int VpnVsprintf(char* buffer, std::size_t size, const char* format, std::va_list arguments);

}  // namespace korvell::engine
