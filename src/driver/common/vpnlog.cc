// Kernel log records: building message and packet records, the queue the log device drains,
// the LogStats counters, and the bounded kernel formatter.
#include "driver/common/vpnlog.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "driver/common/counter.h"
#include "driver/common/defer.h"
#include "driver/common/host.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"
#include "messages/catalogue.h"

namespace korvell::engine {
namespace {

constexpr const char* kFile = "vpnlog.cc";
CounterSite g_record_lost{kFile, 549};
CounterSite g_records_purged{kFile, 657};
CounterSite g_purges{kFile, 667};
CounterSite g_purge_lock_busy{kFile, 677};
CounterSite g_record_too_big{kFile, 737};

constexpr std::uint32_t kPacketReasonFirst = 1;
constexpr std::uint32_t kPacketReasonLast = 86;
constexpr std::size_t kReadRefillMin = 512;       // a read goes on only while more than this remains
constexpr std::size_t kMessagePayloadMax = 1024;  // string arguments beyond this are cut
constexpr std::size_t kRecordMin = sizeof(LogRecordHeader) + 16;
constexpr int kLockAttempts = 64;

struct QueuedRecord {
    QueuedRecord* next;
    std::uint32_t size;
    // the record's bytes follow
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};
static_assert(sizeof(QueuedRecord) <= 16);

struct LogQueue {
    VpnRwLock lock;
    QueuedRecord* head = nullptr;  // under lock
    QueuedRecord* tail = nullptr;
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::uint32_t> sequence{0};
};
LogQueue g_queue;

// LogStats: a counter a reason row, published under its display name on its first count.
struct ReasonStats {
    std::array<Param32, kDropReasonCount> counts{};
    std::array<std::array<char, 40>, kDropReasonCount> names{};
    std::array<StatRow, kDropReasonCount> rows{};
    std::array<std::atomic<std::uint8_t>, kDropReasonCount> state{};  // 0 unpublished, 1 asked, 2 published
    std::atomic<bool> publication_pending{false};
};
ReasonStats g_reasons;

constexpr std::uint8_t kUnpublished = 0;
constexpr std::uint8_t kPublishAsked = 1;
constexpr std::uint8_t kPublished = 2;

// BAD_IP_HEADER is shown as "Bad Ip Header".
void DisplayName(std::string_view name, std::array<char, 40>& out) {
    std::size_t used = 0;
    bool word_start = true;
    for (char c : name) {
        if (used + 1 >= out.size())
            break;
        if (c == '_') {
            out[used++] = ' ';
            word_start = true;
            continue;
        }
        out[used++] = !word_start && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        word_start = false;
    }
    out[used] = '\0';
}

void PublishReasons(void*) {
    g_reasons.publication_pending.store(false);
    auto* node = VpnStatsLookup("LogStats", true);
    if (node == nullptr)
        return;
    for (std::size_t index = 0; index < kDropReasonCount; ++index) {
        std::uint8_t asked = kPublishAsked;
        if (g_reasons.state[index].compare_exchange_strong(asked, kPublished))
            VpnStatsAddChild(*node, g_reasons.rows[index]);
    }
}

bool LockQueue() {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (VpnRwLockTryWrite(g_queue.lock))
            return true;
        std::this_thread::yield();
    }
    return false;
}

QueuedRecord* Pop() {
    auto* record = g_queue.head;
    if (record != nullptr) {
        g_queue.head = record->next;
        if (g_queue.head == nullptr)
            g_queue.tail = nullptr;
        g_queue.bytes.fetch_sub(record->size + kLogRecordOverhead, std::memory_order_relaxed);
    }
    return record;
}

void FreeRecord(QueuedRecord* record) {
    record->~QueuedRecord();
    VpnMemFree(record);
}

void WriteHeader(std::uint8_t* at, const LogRecordHeader& header) {
    std::memcpy(at, &header, sizeof(header));
}

std::string_view LastPathComponent(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::array<std::uint32_t, 3> PacketTriple(const VpnPacket& packet) {
    const auto& tag = packet.inbound_tag.tunnel_id != 0 ? packet.inbound_tag : packet.outbound_tag;
    return {tag.tunnel_id, tag.identity[0], tag.identity[1]};
}

PacketInfo LabelInfo(std::string_view label) {
    PacketInfo info{};
    const auto length = std::min(label.size(), kLogLabelMax);
    if (length != 0)
        std::memcpy(info.detail.data(), label.data(), length);
    return info;
}

}  // namespace

bool VpnLogQueue(std::span<const std::uint8_t> record, const VpnPacket* packet, std::uint32_t offset) {
    const auto lost = [] {
        g_queue.sequence.fetch_add(1, std::memory_order_relaxed);  // the reader sees the gap
        g_record_lost.hit();
        return false;
    };
    auto header = wire::ByteReader(record).peek<LogRecordHeader>();
    if (!header)
        return lost();
    // A packet record's payload comes from the packet; any other record is taken as it stands.
    std::size_t fixed = record.size();
    std::uint32_t payload = 0;
    if (packet != nullptr) {
        fixed = std::min(record.size(), kLogFixedPart);
        payload = header->payload_length;
        if (offset >= packet->length || payload > packet->length - offset)
            payload = 0;
        header->payload_length = payload;
    }
    if (g_queue.bytes.load(std::memory_order_relaxed) > g_global.max_user_queue_memory)
        return lost();
    const std::size_t size = fixed + payload;
    void* block = VpnMemAlloc(sizeof(QueuedRecord) + size, PoolType::Logging);
    if (block == nullptr)
        return lost();
    auto* queued = new (block) QueuedRecord{nullptr, static_cast<std::uint32_t>(size)};
    std::memcpy(queued->bytes(), record.data(), fixed);
    if (payload != 0)
        std::memcpy(queued->bytes() + fixed, packet->data + offset, payload);
    if (!LockQueue()) {
        FreeRecord(queued);
        return lost();
    }
    header->sequence = g_queue.sequence.fetch_add(1, std::memory_order_relaxed);
    WriteHeader(queued->bytes(), *header);
    const bool was_empty = g_queue.head == nullptr;
    if (g_queue.tail != nullptr)
        g_queue.tail->next = queued;
    else
        g_queue.head = queued;
    g_queue.tail = queued;
    g_queue.bytes.fetch_add(size + kLogRecordOverhead, std::memory_order_relaxed);
    VpnRwUnlockWrite(g_queue.lock);
    if (was_empty)
        SysLogSignal(true);
    return true;
}

void VpnLogEvent(std::uint32_t message, std::initializer_list<LogArg> arguments) {
    std::array<std::uint8_t, kLogFixedPart + kMessagePayloadMax> record{};
    MessageInfo info{};
    std::size_t payload = 0;
    std::size_t slot = 0;
    for (const auto& argument : arguments) {
        if (slot == kLogArgumentSlots)
            break;
        switch (argument.kind) {
            case LogArg::Kind::Number:
                info.slots[slot] = argument.number;
                break;
            case LogArg::Kind::Triple:
                for (std::size_t index = 0; index < 3; ++index)
                    info.triple[index] = argument.triple[index];
                break;
            case LogArg::Kind::Text: {
                if (payload >= kMessagePayloadMax)
                    break;
                const auto length = std::min(argument.text.size(), kMessagePayloadMax - payload - 1);
                info.slots[slot] = static_cast<std::uint32_t>(payload);
                std::memcpy(&record[kLogFixedPart + payload], argument.text.data(), length);
                record[kLogFixedPart + payload + length] = 0;
                payload += length + 1;
                break;
            }
        }
        ++slot;
    }
    LogRecordHeader header{};
    header.type = message;
    header.payload_length = static_cast<std::uint32_t>(payload);
    header.length = kLogMessageLength;
    WriteHeader(record.data(), header);
    std::memcpy(&record[sizeof(LogRecordHeader)], &info, sizeof(info));
    VpnLogCountReason(DropReason::Text);
    VpnLogQueue(std::span(record).first(kLogFixedPart + payload));
}

void VpnLogPacket(DropReason reason, PacketInfo info, const VpnPacket* packet, std::uint32_t offset) {
    if (g_global.dont_log_packets.get() != 0)
        return;
    const auto code = static_cast<std::uint32_t>(reason);
    if (code < kPacketReasonFirst || code > kPacketReasonLast) {
        VpnLogCountReason(DropReason::NoErr);
        return;
    }
    if (packet != nullptr) {
        if (info.interface_address == 0 && packet->interface != nullptr) {
            if (auto address = VpnServices().interface_address)
                info.interface_address = address(packet->interface);
        }
        if (info.triple[0] == 0 && info.triple[1] == 0 && info.triple[2] == 0) {
            const auto triple = PacketTriple(*packet);
            for (std::size_t index = 0; index < 3; ++index)
                info.triple[index] = triple[index];
        }
    }
    VpnLogCountReason(reason);
    std::uint32_t payload = 0;
    if (packet != nullptr && offset < packet->length)
        payload = std::min<std::uint32_t>(packet->length - offset, kLogPacketPayloadMax);
    std::array<std::uint8_t, kLogFixedPart> record{};
    LogRecordHeader header{};
    header.type = code;
    header.payload_length = payload;
    header.length = packet != nullptr ? packet->length : 0;
    WriteHeader(record.data(), header);
    std::memcpy(&record[sizeof(LogRecordHeader)], &info, sizeof(info));
    VpnLogQueue(record, payload != 0 ? packet : nullptr, offset);
}

void VpnLogPacketSimple(DropReason reason, const VpnPacket* packet) {
    VpnLogPacket(reason, PacketInfo{}, packet);
}

void VpnLogPacketLabel(DropReason reason, const VpnPacket* packet, std::string_view label) {
    VpnLogPacket(reason, LabelInfo(label), packet);
}

void VpnLogPacketTriple(DropReason reason, const VpnPacket* packet,
                        const std::array<std::uint32_t, 3>& handle, std::string_view label) {
    auto info = LabelInfo(label);
    for (std::size_t index = 0; index < 3; ++index)
        info.triple[index] = handle[index];
    VpnLogPacket(reason, info, packet);
}

void VpnLogPacketArgs(DropReason reason, const VpnPacket* packet, std::span<const std::uint32_t> values) {
    PacketInfo info{};
    const auto count = std::min(values.size(), kLogArgumentSlots);
    for (std::size_t index = 0; index < count; ++index) {
        const wire::le32 value(values[index]);
        std::memcpy(&info.detail[index * sizeof(value)], &value, sizeof(value));
    }
    VpnLogPacket(reason, info, packet);
}

void VpnLogPacketWhere(DropReason reason, const VpnPacket* packet, std::source_location where) {
    std::array<char, kLogLabelMax + 1> label{};
    const auto file = LastPathComponent(where.file_name());
    constexpr int kFileNameMax = 32;
    const int length = VpnSprintf(label.data(), label.size(), "%d!%.*s", static_cast<int>(where.line()),
                                  std::min(static_cast<int>(file.size()), kFileNameMax), file.data());
    VpnLogPacketLabel(reason, packet,
                      {label.data(), std::min<std::size_t>(std::max(length, 0), kLogLabelMax)});
}

std::size_t VpnLogRead(std::span<std::uint8_t> buffer) {
    std::size_t copied = 0;
    if (buffer.size() < kRecordMin)
        return 0;
    while (copied == 0 || buffer.size() - copied > kReadRefillMin) {
        const std::size_t room = buffer.size() - copied;
        QueuedRecord* record = nullptr;
        bool too_big = false;
        {
            WriteGuard guard(g_queue.lock);
            auto* oldest = g_queue.head;
            if (oldest == nullptr)
                break;
            // A record that misses only the rest of a part-filled buffer waits for the next
            // read; only one that an empty buffer cannot hold is dropped.
            if (oldest->size > room) {
                if (copied != 0)
                    break;
                too_big = true;
            }
            record = Pop();
        }
        if (too_big) {
            const auto size = record->size;
            FreeRecord(record);
            g_record_too_big.hit();
            VpnLogEvent(msg::event::EngineLogRecordDropped, {LogArg::D(size)});
            continue;
        }
        std::memcpy(buffer.data() + copied, record->bytes(), record->size);
        copied += record->size;
        FreeRecord(record);
    }
    return copied;
}

bool VpnLogEmpty() {
    ReadGuard guard(g_queue.lock);
    return g_queue.head == nullptr;
}

std::size_t VpnLogQueuedBytes() {
    return g_queue.bytes.load(std::memory_order_relaxed);
}

void VpnLogPurge() {
    if (!LockQueue()) {
        g_purge_lock_busy.hit();
        return;
    }
    auto* record = g_queue.head;
    g_queue.head = g_queue.tail = nullptr;
    g_queue.bytes.store(0, std::memory_order_relaxed);
    VpnRwUnlockWrite(g_queue.lock);
    g_purges.hit();
    while (record != nullptr) {
        auto* next = record->next;
        FreeRecord(record);
        g_records_purged.hit();
        record = next;
    }
}

void VpnLogCountReason(DropReason reason) {
    const auto index = VpnDropReasonIndex(reason);
    if (!index)
        return;
    g_reasons.counts[*index].bump();
    std::uint8_t unpublished = kUnpublished;
    if (g_reasons.state[*index].load(std::memory_order_relaxed) != kUnpublished ||
        !g_reasons.state[*index].compare_exchange_strong(unpublished, kPublishAsked))
        return;
    if (!g_reasons.publication_pending.exchange(true) && !VpnQueueDeferred(PublishReasons, nullptr)) {
        g_reasons.publication_pending.store(false);
        g_reasons.state[*index].store(kUnpublished);  // asked again on its next count
    }
}

std::uint32_t VpnLogReasonCount(DropReason reason) {
    const auto index = VpnDropReasonIndex(reason);
    return index ? g_reasons.counts[*index].get() : 0;
}

void VpnLogInit() {
    VpnRwLockInit(g_queue.lock);
    g_queue.sequence.store(0);
    for (std::size_t index = 0; index < kDropReasonCount; ++index) {
        DisplayName(kDropReasons[index].name, g_reasons.names[index]);
        g_reasons.rows[index] =
            StatValue(g_reasons.names[index].data(), StatType::Int, g_reasons.counts[index], false);
        g_reasons.counts[index] = 0;
        g_reasons.state[index].store(kUnpublished);
    }
    g_reasons.publication_pending.store(false);
}

void VpnLogShutdown() {
    VpnLogPurge();
}

}  // namespace korvell::engine
