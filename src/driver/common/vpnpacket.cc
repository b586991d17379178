// Engine packets: descriptors and buffers from engine memory, and the operations on them.
#include "driver/common/vpnpacket.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/common/droprsn.h"
#include "driver/common/host.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"

namespace korvell::engine {
namespace {

// The two fixed buffer sizes of the small-block cache; larger buffers come from the general
// allocator.
constexpr std::uint32_t kFixedBufferSmall = 224;
constexpr std::uint32_t kFixedBufferLarge = 1632;
constexpr std::uint32_t kBufferExtra = kPacketHeadroom + kPacketTailroom;

struct Buffer {
    std::uint8_t* bytes;
    std::uint32_t size;
    bool fixed;
};

Buffer AllocateBuffer(std::uint32_t length) {
    const std::uint32_t size = length + kBufferExtra;
    if (size <= kFixedBufferLarge) {
        const auto fixed_size = size <= kFixedBufferSmall ? kFixedBufferSmall : kFixedBufferLarge;
        return {static_cast<std::uint8_t*>(VpnMemAllocSmall(fixed_size, PoolType::TxPacket)), fixed_size,
                true};
    }
    // Full-size Ethernet packets (1493 bytes and up) still count as RX packet buffers, but come
    // from the cache as long as it takes their size, so that they too reach no system allocator.
    return {static_cast<std::uint8_t*>(VpnMemAllocSmall(size, PoolType::RxPacket)), size, false};
}

VpnPacket* NewDescriptor() {
    void* block = VpnMemAllocSmall(sizeof(VpnPacket), PoolType::VpnPacket);
    return block == nullptr ? nullptr : new (block) VpnPacket{};
}

void DeleteDescriptor(VpnPacket* packet) {
    packet->~VpnPacket();
    VpnMemFreeSmall(packet);
}

}  // namespace

VpnPacket* SysPacketAllocate(std::uint32_t length) {
    if (length < kPacketMinAllocate || length > kPacketMax)
        return nullptr;
    auto* packet = NewDescriptor();
    if (packet == nullptr)
        return nullptr;
    const auto buffer = AllocateBuffer(length);
    if (buffer.bytes == nullptr) {
        DeleteDescriptor(packet);
        return nullptr;
    }
    packet->buffer = buffer.bytes;
    packet->buffer_size = buffer.size;
    packet->fixed_buffer = buffer.fixed;
    packet->data = buffer.bytes + kPacketHeadroom;
    packet->length = packet->checked_length = length;
    packet->ether_type = kEtherTypeIp;
    return packet;
}

VpnPacket* SysPacketFromBuffer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kPacketMinFromBuffer || bytes.size() > kPacketMax)
        return nullptr;
    auto* packet = SysPacketAllocate(static_cast<std::uint32_t>(bytes.size()));
    if (packet != nullptr)
        std::memcpy(packet->data, bytes.data(), bytes.size());
    return packet;
}

void SysPacketFree(VpnPacket* packet, std::source_location where) {
    if (packet == nullptr)
        return;
    if (packet->trace_level != 0)
        VpnLogPacketWhere(DropReason::Destroy, packet, where);
    if (packet->platform_packet != nullptr || packet->platform_buffer != nullptr)
        SysHost().PacketRelease(*packet);
    VpnMemFreeSmall(packet->buffer);
    DeleteDescriptor(packet);
}

VpnPacket* SysPacketClone(const VpnPacket& packet) {
    auto* copy = NewDescriptor();
    if (copy == nullptr)
        return nullptr;
    auto* buffer = static_cast<std::uint8_t*>(VpnMemAlloc(packet.buffer_size, PoolType::RxPacket));
    if (buffer == nullptr) {
        DeleteDescriptor(copy);
        return nullptr;
    }
    *copy = packet;
    copy->next = copy->prev = nullptr;
    copy->platform_packet = copy->platform_buffer = nullptr;
    copy->origin = nullptr;
    copy->buffer = buffer;
    copy->fixed_buffer = false;
    copy->data = buffer + packet.headroom();
    std::memcpy(copy->data, packet.data, packet.length);
    if (packet.link_header != nullptr)
        copy->link_header = copy->link_header_bytes.data();
    return copy;
}

bool SysPacketSetLength(VpnPacket& packet, std::uint32_t length) {
    if (std::uint64_t{packet.headroom()} + length > packet.buffer_size)
        return false;
    packet.length = length;
    packet.checked_length = std::min(packet.checked_length, length);
    return true;
}

bool SysPacketPull(VpnPacket& packet, std::uint32_t n) {
    if (n > packet.length)
        return false;
    packet.data += n;
    packet.length -= n;
    packet.checked_length = packet.checked_length > n ? packet.checked_length - n : 0;
    return true;
}

bool SysPacketReserveFront(VpnPacket& packet, std::uint32_t n) {
    if (n > packet.headroom())
        return false;
    packet.data -= n;
    packet.length += n;
    packet.checked_length += n;
    return true;
}

bool SysPacketPushHeader(VpnPacket& packet, std::span<const std::uint8_t> header) {
    if (header.size() > packet.headroom() ||
        !SysPacketReserveFront(packet, static_cast<std::uint32_t>(header.size())))
        return false;
    std::memcpy(packet.data, header.data(), header.size());
    return true;
}

bool SysPacketCopyOut(const VpnPacket& packet, std::span<std::uint8_t> into, std::uint32_t offset) {
    if (std::uint64_t{offset} + into.size() > packet.length)
        return false;
    std::memcpy(into.data(), packet.data + offset, into.size());
    return true;
}

void SysPacketReplaceBuffer(VpnPacket& packet, std::uint8_t* buffer, std::uint32_t buffer_size,
                            std::uint8_t* data, std::uint32_t length) {
    VpnMemFreeSmall(packet.buffer);
    packet.buffer = buffer;
    packet.buffer_size = buffer_size;
    packet.fixed_buffer = false;
    packet.data = data;
    packet.length = length;
    packet.checked_length = std::min(packet.checked_length, length);
}

bool SysPacketSaveLinkHeader(VpnPacket& packet, std::span<const std::uint8_t> header) {
    if (header.size() > kLinkHeaderMax)
        return false;
    std::copy(header.begin(), header.end(), packet.link_header_bytes.begin());
    packet.link_header_length = static_cast<std::uint32_t>(header.size());
    packet.link_header = packet.link_header_bytes.data();
    return true;
}

}  // namespace korvell::engine
