#include "driver/winnt/support/ndis.h"

#include <cstring>

namespace korvell::ndis {

void NdisPacket::chain_front(NdisBuffer* buffer) {
    buffer->next = head;
    head = buffer;
    if (tail == nullptr)
        tail = buffer;
}

void NdisPacket::chain_back(NdisBuffer* buffer) {
    buffer->next = nullptr;
    if (tail != nullptr)
        tail->next = buffer;
    else
        head = buffer;
    tail = buffer;
}

void NdisPacket::release_buffers() {
    while (NdisBuffer* buffer = unchain_front())
        if (buffer->pool != nullptr)
            buffer->pool->free(buffer);
}

NdisBuffer* NdisPacket::unchain_front() {
    NdisBuffer* buffer = head;
    if (buffer != nullptr) {
        head = buffer->next;
        if (head == nullptr)
            tail = nullptr;
        buffer->next = nullptr;
    }
    return buffer;
}

std::uint32_t NdisPacket::total_length() const {
    std::uint32_t total = 0;
    for (const NdisBuffer* buffer = head; buffer != nullptr; buffer = buffer->next)
        total += buffer->length;
    return total;
}

bool NdisPacket::gather(std::span<std::uint8_t> into) const {
    std::size_t copied = 0;
    for (const NdisBuffer* buffer = head; buffer != nullptr; buffer = buffer->next) {
        if (buffer->length > into.size() - copied)
            return false;
        std::memcpy(into.data() + copied, buffer->data, buffer->length);
        copied += buffer->length;
    }
    return copied == into.size();
}

std::uint32_t NdisPacket::buffer_count() const {
    std::uint32_t count = 0;
    for (const NdisBuffer* buffer = head; buffer != nullptr; buffer = buffer->next)
        ++count;
    return count;
}

PacketPool::PacketPool(std::size_t size) : slots_(size) {
    for (auto& slot : slots_) {
        slot.pool = this;
        slot.free_next = free_;
        free_ = &slot;
    }
}

NdisPacket* PacketPool::allocate() {
    std::lock_guard lock(guard_);
    NdisPacket* packet = free_;
    if (packet == nullptr)
        return nullptr;
    free_ = packet->free_next;
    *packet = NdisPacket{};
    packet->pool = this;
    in_use_.fetch_add(1, std::memory_order_relaxed);
    return packet;
}

void PacketPool::free(NdisPacket* packet) {
    if (packet == nullptr)
        return;
    std::lock_guard lock(guard_);
    packet->free_next = free_;
    free_ = packet;
    in_use_.fetch_sub(1, std::memory_order_relaxed);
}

BufferPool::BufferPool(std::size_t size) : slots_(size) {
    for (auto& slot : slots_) {
        slot.pool = this;
        slot.next = free_;
        free_ = &slot;
    }
}

NdisBuffer* BufferPool::allocate(std::uint8_t* data, std::uint32_t length) {
    std::lock_guard lock(guard_);
    NdisBuffer* buffer = free_;
    if (buffer == nullptr)
        return nullptr;
    free_ = buffer->next;
    *buffer = NdisBuffer{data, length, nullptr, this};
    in_use_.fetch_add(1, std::memory_order_relaxed);
    return buffer;
}

void BufferPool::free(NdisBuffer* buffer) {
    if (buffer == nullptr)
        return;
    std::lock_guard lock(guard_);
    buffer->next = free_;
    free_ = buffer;
    in_use_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace korvell::ndis
