// The hand-off of packets that need IPsec to the tunnel daemon, which does the cryptography:
// each packet travels with a 32-byte header, through the receive ring of the shared crypto
// area or, when the ring cannot take it, through the read queue of \\.\Vpn. The daemon gives
// packets back through the return ring, served by the crypto thread, or by writing \\.\Vpn.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "driver/common/status.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnpacket.h"
#include "lib/libvpn/crypto_ring.h"

namespace korvell::engine {

struct Tunnel;

using vpn::VpnPacketHeader;

// Bytes a queued item counts against Max_User_Queue_Memory.
inline constexpr std::uint32_t kQueueItemOverhead = 240;
inline constexpr std::uint32_t kQueueNoticeBytes = 56;
inline constexpr std::uint32_t kKcryptParamsSize = 32;
inline constexpr std::uint32_t kWriteMinimum = 52;
inline constexpr auto kCryptoThreadWait = std::chrono::seconds(10);

// Outcome of a wait for SyncDriverEvent.
enum class SyncWait : std::uint8_t { Signaled, TimedOut, Failed };

// What the hand-off needs of the driver program; an empty hook is a host without that thing.
struct KcryptHooks {
    // Waits for SyncDriverEvent, set by the daemon. Empty: the in-process event that
    // VpnKcryptSignalDriver sets (the daemon's side in tests).
    SyncWait (*wait_sync_driver)(std::chrono::milliseconds timeout) = nullptr;
    // Sets a sticky bit of the Windows section's UnusualPaths (0-31) or UnusualPaths+32 (32-63).
    void (*note_windows_path)(std::uint8_t bit) = nullptr;
    // Offers an outgoing or arriving packet to the adapter's IPsec task offload; true when it
    // took it (then it is finished and handed back by the host).
    bool (*offload)(const VpnPacketHeader& header, VpnPacket* packet, Tunnel& tunnel) = nullptr;
};
KcryptHooks& VpnKcryptHooks();

// Sticky bits of the Windows section that the hand-off sets.
namespace kcrypt_path {
inline constexpr std::uint8_t kReturnUnknownInterface = 9;
inline constexpr std::uint8_t kPublishFailed = 19;
inline constexpr std::uint8_t kReturnSlotTooLong = 20;
inline constexpr std::uint8_t kRingPositionReset = 21;
inline constexpr std::uint8_t kAreaMissing = 22;
inline constexpr std::uint8_t kSendWithoutDaemon = 32;
inline constexpr std::uint8_t kWriteRefused = 33;
inline constexpr std::uint8_t kThreadPoweredDown = 34;
}  // namespace kcrypt_path

// The driver program's set-up: the crypto area (allocated at driver start), whether the named
// events exist, and the power-down flag of its adapters.
void VpnKcryptSetArea(std::span<std::uint8_t> area);
void VpnKcryptSetEventsReady(bool ready);
void VpnKcryptSetPowerDown(bool down);
// The daemon's side of SyncDriverEvent when no wait hook is plugged in.
void VpnKcryptSignalDriver();
// The strict IPComp algorithm check of KCRYPT_SET_PARAMS.
bool VpnKcryptStrictIpcomp();

// A header for a packet: command, the interface's address, re-entry count and trace level.
VpnPacketHeader VpnKcryptHeader(vpn::PacketCommand command, const VpnPacket& packet);

// Hands a packet with its prepared header to kernel crypto or to the daemon: Taken, or Pass
// with no tunnel.
Verdict VpnKcryptTunnel(VpnPacketHeader& header, VpnPacket* packet, Tunnel* tunnel);
// To the receive ring or the read queue; always takes the packet.
Verdict SysKcryptSend(const VpnPacketHeader& header, VpnPacket* packet);
void VpnKcryptQueue(const VpnPacketHeader& header, VpnPacket* packet);
void VpnKcryptQueueNotice(const VpnPacketHeader& header);
void VpnKcryptAdapterChange();
void VpnStdTunmgrdPurge();
void VpnKcryptCheckStale();
// Items in the read queue and the bytes they count.
std::size_t VpnKcryptQueueLength();
std::uint32_t VpnKcryptQueueBytes();

// \\.\Vpn.
NtStatus VpnKcryptOpen();
void VpnKcryptClose();
ControlAnswer VpnKcryptRead(std::span<std::uint8_t> buffer);
ControlAnswer VpnKcryptWrite(std::span<const std::uint8_t> buffer);
bool VpnKcryptDaemonOpen();
bool VpnKcryptRingDelivery();
bool VpnKcryptThreadRunning();

// CRYPTO_RING_INFO, KCRYPT_SET_PARAMS, KCRYPT_GET_PARAMS on their system buffers.
ControlAnswer VpnCryptoRingInfoRequest(std::span<std::uint8_t> out);
ControlAnswer VpnKcryptSetParamsRequest(std::span<const std::uint8_t> input);
ControlAnswer VpnKcryptGetParamsRequest(std::span<std::uint8_t> buffer);

// The rings as the driver uses them (the ring lock is taken inside).
int VpnRingTakeFree(vpn::CryptoRing& ring);
int VpnRingPublish(vpn::CryptoRing& ring, std::uint32_t slot);
int VpnRingTakeReady(vpn::CryptoRing& ring);
vpn::CryptoArea* VpnKcryptArea();

void VpnKcryptInit();
void VpnKcryptShutdown();

}  // namespace korvell::engine
