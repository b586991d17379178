// Reasons with which stages drop, refuse or trace a packet. The codes are shared with the log
// service, which indexes its record types by them; their counters form the LogStats section.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvell::engine {

enum class DropReason : std::uint32_t {
    NoErr = 0,
    PacketNotImplicit = 1,
    PacketToX = 2,
    VpnDroppedNoTunnel = 3,
    PossibleSpoof = 4,
    FilterNotTunnel = 5,
    VpnNotEnabled = 6,
    FilterInput = 7,
    FilterOutput = 8,
    Portscan = 9,
    SourceRoute = 10,
    Reserved5 = 11,  // named "5"
    BadIpHeader = 12,
    BadIpFrag = 13,
    BadIpSrc = 14,
    BadIpDst = 15,
    BadIpChecksum = 16,
    BadIpOption = 17,
    NotTransparent = 18,
    PacketToRpc = 19,
    PacketNoLocal = 20,
    UnexpectedBroadcast = 21,
    IpNotAllowedInTunnel = 22,
    VpnBadDecrypt = 23,
    VpnInvalid = 24,
    FilterIp = 25,
    FilterIpTunnel = 26,
    IcmpUnreachable = 27,
    CantSendToIp = 28,
    SendIcmpUnreachable = 29,
    PacketNotInTunnel = 30,
    BadVpnDecap = 31,
    TimeoutReass = 32,
    ReassFlush = 33,
    NatAllocFailure = 34,
    NatAddMapping = 35,
    NatFreeMapping = 36,
    DebugPacket = 37,
    FastpathStats = 38,
    HostActive = 39,
    BadIcmpReceived = 40,
    BadIpPacket = 41,
    BadXxxPacket = 42,
    Destroy = 43,
    PacketExit = 44,
    WrongIf = 45,
    SendTcpReset = 46,
    PacketEnterNonRedir = 47,
    PacketNotOutToTunnel = 48,
    CantRoute = 49,
    BadTcpFlags = 50,
    PacketEnter = 51,
    PacketModified = 52,
    DuplicateIp = 53,
    TunnelExpectedHdrMissing = 54,
    TunnelInvalidSpi = 55,
    TunnelAuthenticationFailed = 56,
    TunnelPayloadWrong = 57,
    TunnelDecryptFail = 58,
    TunnelDecapTooLong = 59,
    TunnelReplayDrop = 60,
    BadIpHdrLength = 61,
    BadIpPacketLength = 62,
    CantEncapsulate = 63,
    TunnelPacketInWrongTunnel = 64,
    TunnelIncorrectPadding = 65,
    TunnelCorrectPadding = 66,
    TunnelIpcompUnexpected = 67,
    TunnelIpcompTooBig = 68,
    TunnelUnknownIpcompAlg = 69,
    TunnelIncorrectIpcompAlg = 70,
    TunnelDecompressionFailed = 71,
    TunnelIpcompNotSupported = 72,
    BadIpVersion = 73,
    TossingIcmp = 74,
    ArpWrongMask = 75,
    UnsolicitedIcmp = 76,
    MissingIds = 77,
    IdsAlert = 78,
    PacketTransmit = 79,
    PacketReceive = 80,
    BadIpPacketIncomplete = 81,
    BadIpPacketSize = 82,
    Text = 87,  // counts message records
};

struct DropReasonRow {
    DropReason code;
    std::string_view name;
};
inline constexpr std::size_t kDropReasonCount = 84;

// The rows in code order, with the names the log service knows.
extern const std::array<DropReasonRow, kDropReasonCount> kDropReasons;

// The row index of a code, or nothing for a code outside the table.
std::optional<std::size_t> VpnDropReasonIndex(DropReason code);

}  // namespace korvell::engine
