// A host in memory for engine tests: system memory from the heap (with a switch to refuse it),
// a clock the test sets, timers and deferred calls that run when the test says, and a record
// of events and of packets handed to the host stack.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "driver/common/defer.h"
#include "driver/common/host.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "platform/wire.h"

namespace korvell::engine::test {

class MemoryHost : public Host {
  public:
    void* MemAlloc(std::size_t size) override {
        if (refuse_memory)
            return nullptr;
        ++live_blocks;
        ++system_allocations;
        return std::malloc(size);
    }
    void MemFree(void* block, std::size_t) override {
        --live_blocks;
        std::free(block);
    }
    bool ThreadCreate(ThreadRoutine, void*) override { return false; }
    NtStatus DeferCall(DeferredFunction function, void* argument) override {
        deferred.push_back({function, argument});
        return NtStatus::Success;
    }
    void TimerArm(SysTimer& timer, std::chrono::milliseconds delay) override { armed[&timer] = delay; }
    void TimerCancel(SysTimer& timer) override { armed.erase(&timer); }
    std::uint64_t TimeMs() override { return time_ms; }
    std::uint32_t Random() override { return 0x12345678; }
    void ScheduleMemoryPurge() override { ++purges_scheduled; }
    NtStatus EventCreate(EventId) override { return NtStatus::Success; }
    void EventSet(EventId event) override { events[static_cast<int>(event.kind)] = true; }
    void EventReset(EventId event) override { events[static_cast<int>(event.kind)] = false; }
    std::optional<std::uint32_t> AreaMap(SharedArea, std::span<std::uint8_t>) override {
        return kMappedAddress;
    }
    void AreaUnmap(SharedArea) override {}
    int ForwardToMac(VpnPacket*) override { return 1; }
    void ForwardToMacAddressed(VpnPacket*, std::span<const std::uint8_t, 6>) override {}
    int ForwardToIp(VpnPacket* packet) override {
        delivered.push_back(packet);
        return 0;
    }
    void LoopbackEcho(Interface*, std::uint32_t) override {}
    void PacketRelease(VpnPacket&) override {}
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(const VpnPacket&) override {
        return std::nullopt;
    }

    // Runs every deferred call, including those queued while running.
    void RunDeferred() {
        while (!deferred.empty()) {
            auto [function, argument] = deferred.front();
            deferred.pop_front();
            function(argument);
        }
    }
    // Fires every armed timer once (each is one shot).
    void FireTimers() {
        auto due = armed;
        armed.clear();
        for (auto& [timer, delay] : due)
            SysTimerExpired(*timer);
        RunDeferred();
    }

    static constexpr std::uint32_t kMappedAddress = 0x7F001000;
    bool refuse_memory = false;
    std::atomic<long> live_blocks{0};
    std::atomic<long> system_allocations{0};
    int purges_scheduled = 0;
    std::uint64_t time_ms = 13'000'000'000'000ull;  // beyond 32 bits of milliseconds
    std::deque<std::pair<DeferredFunction, void*>> deferred;
    std::map<SysTimer*, std::chrono::milliseconds> armed;
    std::map<int, bool> events;
    std::vector<VpnPacket*> delivered;
};

// Starts the engine core on a fresh memory host and stops it afterwards.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SysSetHost(&host);
        VpnEngineStart();
        SysCreateLogEvent();
    }
    void TearDown() override {
        for (auto* packet : host.delivered)
            SysPacketFree(packet);
        host.delivered.clear();
        VpnPipelineClearHandlers();
        VpnServices() = {};
        VpnEngineStop();
        host.RunDeferred();
        SysSetHost(nullptr);
    }

    // Lets `seconds` of time pass, one clock tick each.
    void Tick(int seconds) {
        for (; seconds > 0; --seconds) {
            host.time_ms += 1000;
            host.FireTimers();
        }
    }

    // Publishes what waits for deferred work (counter and LogStats rows).
    void Housekeep() {
        VpnRunDeferred();
        host.RunDeferred();
    }

    // The records queued so far, drained through a large buffer.
    struct Record {
        std::uint32_t type, payload_length, length, sequence;
        std::vector<std::uint8_t> bytes;  // the whole record
    };
    std::vector<Record> DrainLog() {
        std::vector<Record> records;
        std::vector<std::uint8_t> buffer(1 << 16);
        while (auto size = VpnLogRead(buffer)) {
            wire::ByteReader reader{std::span(buffer).first(size)};
            while (auto header = reader.peek<LogRecordHeader>()) {
                const std::size_t total = kLogFixedPart + header->payload_length;
                auto bytes = reader.take(total);
                if (!bytes)
                    break;
                records.push_back({header->type,
                                   header->payload_length,
                                   header->length,
                                   header->sequence,
                                   {bytes->begin(), bytes->end()}});
            }
        }
        return records;
    }

    MemoryHost host;
};

// An IPv4 packet of `length` bytes with a valid header: protocol, addresses and fragment field
// as given, the rest zero.
inline VpnPacket* MakeIpPacket(std::uint32_t length, std::uint8_t protocol, std::uint16_t flags_offset = 0,
                               std::uint8_t ttl = 64) {
    auto* packet = SysPacketAllocate(length);
    if (packet == nullptr)
        std::abort();  // the memory host does not refuse unless told to
    std::memset(packet->data, 0, length);
    IpHeader ip{};
    ip.version_ihl = 0x45;
    ip.total_length = static_cast<std::uint16_t>(length);
    ip.flags_offset = flags_offset;
    ip.ttl = ttl;
    ip.protocol = protocol;
    ip.source = 0x0A000001;
    ip.destination = 0x0A000002;
    std::memcpy(packet->data, &ip, sizeof(ip));
    const auto checksum = VpnChecksum(std::span<const std::uint8_t>(packet->data, sizeof(ip)));
    packet->data[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet->data[11] = static_cast<std::uint8_t>(checksum);
    packet->checked_length = 0;
    return packet;
}

}  // namespace korvell::engine::test
