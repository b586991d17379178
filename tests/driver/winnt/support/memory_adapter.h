// The adapter interface in memory, for what Linux never shows the edges: other media, pending
// answers, lookahead indications and data transfers, power and task-offload requests. Also a
// host for the engine that runs deferred calls inline and never ticks.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "driver/common/heap_host.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/miniport.h"
#include "driver/winnt/support/ndis.h"

namespace korvell::ndis::testing {

using Frame = std::vector<std::uint8_t>;

inline Frame bytes_of(const NdisPacket& packet) {
    Frame frame;
    for (const NdisBuffer* buffer = packet.head; buffer != nullptr; buffer = buffer->next)
        frame.insert(frame.end(), buffer->data, buffer->data + buffer->length);
    return frame;
}

class MemoryHost : public engine::testing::HeapHost {
  public:
    engine::NtStatus EventCreate(engine::EventId) override { return engine::NtStatus::Success; }
    void EventSet(engine::EventId) override {}
    void EventReset(engine::EventId) override {}
    std::optional<std::uint32_t> AreaMap(engine::SharedArea, std::span<std::uint8_t>) override {
        return std::nullopt;
    }
    void AreaUnmap(engine::SharedArea) override {}
    int ForwardToMac(engine::VpnPacket* packet) override { return ndis::SysForwardToMac(packet); }
    void ForwardToMacAddressed(engine::VpnPacket* packet, std::span<const std::uint8_t, 6> address) override {
        ndis::SysForwardToMacAddressed(packet, address);
    }
    int ForwardToIp(engine::VpnPacket* packet) override { return ndis::SysForwardToIp(packet); }
    void LoopbackEcho(engine::Interface* interface, std::uint32_t address) override {
        ndis::SysLoopbackEcho(interface, address);
    }
    void PacketRelease(engine::VpnPacket& packet) override { SysPacketReleaseFrames(packet); }
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(
        const engine::VpnPacket& packet) override {
        return SysPacketSourceAddress(packet);
    }
};

class MemoryLower final : public LowerAdapter {
  public:
    NdisStatus open(std::span<const Medium> offered, std::size_t& selected) override {
        const auto found = std::find(offered.begin(), offered.end(), medium);
        selected = static_cast<std::size_t>(found - offered.begin());
        return found == offered.end() ? NdisStatus::UnsupportedMedia : NdisStatus::Success;
    }
    NdisStatus close() override { return NdisStatus::Success; }
    NdisStatus send(NdisPacket& packet) override {
        std::lock_guard lock(guard);
        sent.push_back(bytes_of(packet));
        changed.notify_all();
        return NdisStatus::Success;
    }
    NdisStatus transfer_data(const void*, std::uint32_t offset, std::uint32_t length, NdisPacket& into,
                             std::uint32_t& transferred) override {
        pending_transfer = &into;
        transfer_offset = offset;
        transferred = 0;
        (void)length;
        return transfer_answer;
    }
    NdisStatus request(NdisRequest& request) override {
        const auto found = answers.find(request.oid);
        if (found == answers.end())
            return NdisStatus::NotSupported;
        const auto& answer = found->second;
        std::copy_n(answer.begin(), std::min(answer.size(), request.buffer.size()), request.buffer.begin());
        request.bytes_written = static_cast<std::uint32_t>(std::min(answer.size(), request.buffer.size()));
        return NdisStatus::Success;
    }
    void return_packet(NdisPacket& packet) override { returned.push_back(&packet); }
    std::string instance_name() const override { return "Memory Adapter"; }

    // Fills the pending transfer from the frame's body, as the adapter would.
    void finish_transfer(const Frame& body) {
        NdisBuffer* first = pending_transfer->head;
        std::copy_n(body.begin() + transfer_offset, first->length, first->data);
    }

    bool wait_sent(std::size_t count) {
        std::unique_lock lock(guard);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= count; });
    }

    Medium medium = Medium::Ethernet;
    std::map<Oid, Frame> answers;
    NdisStatus transfer_answer = NdisStatus::Pending;
    NdisPacket* pending_transfer = nullptr;
    std::uint32_t transfer_offset = 0;
    std::vector<NdisPacket*> returned;
    std::mutex guard;
    std::condition_variable changed;
    std::vector<Frame> sent;
};

class MemoryUpper final : public UpperProtocol {
  public:
    std::span<const Medium> media() const override { return offered; }
    void indicate_receive_packets(std::span<NdisPacket*> packets) override {
        for (NdisPacket* packet : packets) {
            record(bytes_of(*packet));
            if (packet->oob.status != NdisStatus::Resources)
                MiniportReturnPacket(*adapter, *packet);
        }
    }
    void indicate_receive(const void* context, std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> lookahead, std::uint32_t) override {
        Frame frame(header.begin(), header.end());
        frame.insert(frame.end(), lookahead.begin(), lookahead.end());
        record(std::move(frame));
        if (on_indicate)
            on_indicate(context);
    }
    void indicate_receive_complete() override {}
    void send_complete(NdisPacket& packet, NdisStatus status) override {
        std::lock_guard lock(guard);
        completed.emplace_back(&packet, status);
    }
    void transfer_data_complete(NdisPacket&, NdisStatus, std::uint32_t) override {}
    void indicate_status(NdisStatus status, std::span<std::uint8_t>) override { statuses.push_back(status); }
    void indicate_status_complete() override {}
    void request_complete(NdisRequest&, NdisStatus status) override { request_status = status; }

    void record(Frame frame) {
        std::lock_guard lock(guard);
        received.push_back(std::move(frame));
        changed.notify_all();
    }
    bool wait_received(std::size_t count) {
        std::unique_lock lock(guard);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= count; });
    }

    std::vector<Medium> offered{Medium::Ethernet, Medium::TokenRing, Medium::Fddi};
    Adapter* adapter = nullptr;
    std::mutex guard;
    std::condition_variable changed;
    std::vector<Frame> received;
    std::vector<std::pair<NdisPacket*, NdisStatus>> completed;
    std::vector<NdisStatus> statuses;
    std::optional<NdisStatus> request_status;
    // What the host does within a header-and-lookahead indication, such as asking for bytes.
    std::function<void(const void* context)> on_indicate;
};

}  // namespace korvell::ndis::testing
