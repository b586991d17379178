#include "driver/winnt/support/miniport.h"

#include <algorithm>
#include <cstring>

#include "driver/common/host.h"
#include "driver/common/vpnlog.h"
#include "driver/winnt/support/link.h"
#include "driver/winnt/support/offload.h"
#include "driver/winnt/support/workers.h"
#include "messages/catalogue.h"

namespace korvell::ndis {

namespace event = msg::event;

namespace {

constexpr std::uint32_t kPowerAnswerSize = 4;
constexpr std::uint32_t kCapabilitiesSize = 16;
constexpr std::uint32_t kIpsecWords = 6;
constexpr std::initializer_list<const char*> kChecksumNames = {"IO", "TO", "TC", "UC", "IC"};

void complete(Adapter& adapter, NdisPacket& packet, NdisStatus status) {
    adapter.upper->send_complete(packet, status);
}

// "NAME:bit" for each named bit of a capability word.
std::string bit_text(std::initializer_list<const char*> names, std::initializer_list<int> bits,
                     const char* separator, std::uint32_t word) {
    std::string text;
    auto bit = bits.begin();
    for (const char* name : names) {
        if (!text.empty())
            text += separator;
        text += name;
        text += ':';
        text += ((word >> *bit++) & 1) ? '1' : '0';
    }
    return text;
}

// Rewrites a task-offload answer in place: the checksum task stays only when allowed, the
// IPsec task is noted and taken out; false when no task is left.
bool rewrite_offload(Adapter& adapter, NdisRequest& request) {
    const std::uint32_t control = Edge().packet_control;
    const auto answer =
        request.buffer.first(std::min<std::size_t>(request.bytes_written, request.buffer.size()));
    std::array<std::uint8_t, 256> kept{};
    wire::ByteWriter out(kept);
    wire::ByteReader in(answer);
    while (const auto entry = in.read<OffloadEntry>()) {
        auto body = in.take(entry->length);
        if (!body)
            break;
        wire::ByteReader words(*body);
        if (entry->task == static_cast<std::uint32_t>(OffloadTask::Checksum)) {
            const std::uint32_t transmit = words.le_u32().value_or(0);
            const std::uint32_t receive = words.le_u32().value_or(0);
            SetText(adapter.checksum_tx, bit_text(kChecksumNames, {0, 1, 2, 3, 4}, " ", transmit));
            SetText(adapter.checksum_rx, bit_text(kChecksumNames, {0, 1, 2, 3, 4}, " ", receive));
            if (control & kPacketControlChecksumOffload) {
                out.write(*entry);
                out.bytes(*body);
            }
        } else if (entry->task == static_cast<std::uint32_t>(OffloadTask::Ipsec)) {
            MiniportNoteIpsecTask(adapter, *body);
            // The enabling request waits for the adapter: not in this completion.
            engine::SysDeferCall(&adapter, OffloadEnableDeferred);
        }
    }
    if (!out.ok() || out.size() == 0)
        return false;
    std::copy_n(kept.begin(), out.size(), request.buffer.begin());
    request.bytes_written = static_cast<std::uint32_t>(out.size());
    return true;
}

NdisStatus pass_down(Adapter& adapter, NdisRequest& request) {
    adapter.binding.pending_request = &request;
    adapter.binding.request_in_progress = true;
    const NdisStatus status = adapter.lower->request(request);
    if (status == NdisStatus::Pending)
        return status;
    return MiniportRequestComplete(adapter, request, status);
}

}  // namespace

void MiniportNoteIpsecTask(Adapter& adapter, std::span<const std::uint8_t> task) {
    wire::ByteReader words(task);
    auto& caps = adapter.binding.ipsec_capabilities;
    for (std::uint32_t i = 0; i < kIpsecWords; ++i)
        caps[i] = words.le_u32().value_or(0);
    // Words: combined AH-ESP, combined transport-tunnel, IPv4 options, reserved, AH, ESP.
    std::snprintf(adapter.ipsec_support.data(), adapter.ipsec_support.size(),
                  "AH&ESP:%u, Tran&Tun:%u, V4OPTS:%u", caps[0], caps[1], caps[2]);
    SetText(adapter.ipsec_ah, bit_text({"MD5", "SHA_1", "Trans", "Tun", "Tx", "Rx"}, {0, 1, 2, 3, 4, 5}, ", ",
                                       caps[ipsec_word::kAh]));
    SetText(adapter.ipsec_esp, bit_text({"DES", "3DES", "0ESP", "Trans", "Tun", "Tx", "Rx"},
                                        {0, 2, 3, 4, 5, 6, 7}, ", ", caps[ipsec_word::kEsp]));
}

NdisStatus MiniportInitialize(Adapter& adapter, std::span<const Medium> offered) {
    const bool usable = adapter.medium == Medium::Wan
                            ? !offered.empty() && offered.front() == Medium::Ethernet
                            : std::find(offered.begin(), offered.end(), adapter.medium) != offered.end();
    if (!usable) {
        NoteMiniport(miniport_path::NoUsableMedium);
        return NdisStatus::UnsupportedMedia;
    }
    // Running before the workers start: they end at once on an adapter that is closing.
    adapter.state = AdapterState::Running;
    if (!StartWorkers(adapter)) {
        adapter.state = AdapterState::Closing;
        StopWorkers(adapter);
        return NdisStatus::Resources;
    }
    return NdisStatus::Success;
}

void MiniportSendPackets(Adapter& adapter, std::span<NdisPacket* const> packets) {
    if (packets.size() > kMaxSendBatch) {
        engine::VpnLogEvent(event::DriverTooManySends,
                            {engine::LogArg::D(static_cast<std::uint32_t>(packets.size()))});
        NoteMiniport(miniport_path::TooManySends);
        NoteMiniport(miniport_path::SendsRefused);
        for (NdisPacket* packet : packets)
            complete(adapter, *packet, NdisStatus::AdapterNotReady);
        return;
    }
    const bool accepted =
        adapter.binding.open() &&
        (Edge().ready || adapter.transmit_queue.count.load(std::memory_order_relaxed) <= kQueueBeforeReady);
    engine::PacketList batch;
    for (NdisPacket* source : packets) {
        const FrameClass kind = Classify(adapter.medium, *source);
        if (kind != FrameClass::Engine) {
            if (Edge().prevent_non_ip == 0 && kind == FrameClass::Bypass) {
                const NdisStatus status = BypassSend(adapter, *source);
                if (status != NdisStatus::Pending)
                    complete(adapter, *source, status);
            } else {
                Edge().count(EdgeCount::NonIpRefused);
                complete(adapter, *source, NdisStatus::Failure);
            }
            continue;
        }
        if (!accepted) {
            NoteMiniport(miniport_path::SendsRefused);
            complete(adapter, *source, NdisStatus::AdapterNotReady);
            continue;
        }
        engine::VpnPacket* packet = SysPacketFromNdis(adapter, *source);
        if (packet != nullptr) {
            NdisPacket* carrier = adapter.send_pool->allocate();
            if (carrier == nullptr) {
                adapter.interface.resource_failures.bump();
                NoteMiniport(miniport_path::NoDescriptorForSend);
                engine::SysPacketFree(packet);
                packet = nullptr;
            } else {
                CopyPacketFlags(adapter, *source, *carrier);
                packet->platform_buffer = carrier;
                batch.push_back(packet);
            }
        }
        // The host's packet is never held: its bytes are ours now, or it failed.
        complete(adapter, *source, packet != nullptr ? NdisStatus::Success : NdisStatus::Failure);
    }
    if (!batch.empty())
        QueueTransmit(adapter, batch);
}

NdisStatus MiniportQueryInformation(Adapter& adapter, NdisRequest& request) {
    switch (request.oid) {
        case Oid::PnpQueryPower:
            if (request.buffer.size() < kPowerAnswerSize) {
                request.bytes_needed = kPowerAnswerSize;
                return NdisStatus::InvalidLength;
            }
            request.bytes_written = static_cast<std::uint32_t>(request.buffer.size());
            return NdisStatus::Success;
        case Oid::GenSupportedGuids:
            request.bytes_written = 0;
            return NdisStatus::NotSupported;
        default:
            break;
    }
    if (!adapter.binding.open()) {
        Edge().count(EdgeCount::RequestOnClosedBinding);
        return NdisStatus::Failure;
    }
    request.type = RequestType::Query;
    return pass_down(adapter, request);
}

NdisStatus MiniportSetInformation(Adapter& adapter, NdisRequest& request) {
    if (request.oid == Oid::PnpSetPower) {
        wire::ByteReader reader(wire::Bytes(request.buffer.data(), request.buffer.size()));
        const auto state = reader.le_u32();
        if (!state) {
            request.bytes_needed = kPowerAnswerSize;
            return NdisStatus::InvalidLength;
        }
        adapter.binding.open_state = *state;
        request.bytes_written = kPowerAnswerSize;
        return NdisStatus::Success;
    }
    if (!adapter.binding.open()) {
        Edge().count(EdgeCount::RequestOnClosedBinding);
        return NdisStatus::Failure;
    }
    if (request.oid == Oid::TcpTaskOffload) {
        wire::ByteReader in(wire::Bytes(request.buffer.data(), request.buffer.size()));
        while (const auto entry = in.read<OffloadEntry>()) {
            if (!in.skip(entry->length))
                break;
            if (entry->task == static_cast<std::uint32_t>(OffloadTask::Checksum))
                adapter.binding.flags |= kBindingChecksumOffload;
            else if (entry->task != static_cast<std::uint32_t>(OffloadTask::Ipsec))
                NoteMiniport(miniport_path::UnknownOffloadTask);
        }
    }
    request.type = RequestType::Set;
    pass_down(adapter, request);
    return NdisStatus::Pending;
}

NdisStatus MiniportRequestComplete(Adapter& adapter, NdisRequest& request, NdisStatus status) {
    if (status == NdisStatus::Success) {
        switch (request.oid) {
            case Oid::GenMaximumLookahead:
            case Oid::GenMaximumFrameSize:
            case Oid::GenMediaInUse:
            case Oid::GenLinkSpeed:
                SysAdapterQueryResult(adapter, request);
                break;
            case Oid::TcpTaskOffload:
                if (request.type == RequestType::Query && !rewrite_offload(adapter, request))
                    status = NdisStatus::NotSupported;
                break;
            case Oid::PnpCapabilities:
                if (request.type != RequestType::Query)
                    break;
                if (request.buffer.size() < kCapabilitiesSize) {
                    request.bytes_needed = kCapabilitiesSize;
                    status = NdisStatus::InvalidLength;
                } else {
                    // No wake-up: the driver cannot pass wake-up frames.
                    std::fill_n(request.buffer.begin() + 4, kCapabilitiesSize - 4, 0);
                    request.bytes_written = kCapabilitiesSize;
                }
                break;
            default:
                break;
        }
    }
    adapter.binding.pending_request = nullptr;
    adapter.binding.request_in_progress = false;
    adapter.upper->request_complete(request, status);
    return status;
}

void MiniportReturnPacket(Adapter& adapter, NdisPacket& packet) {
    switch (packet.reserved[kReservedMark]) {
        case kMarkBypass:
            BypassReturned(adapter, packet);
            return;
        case kMarkEnginePacket: {
            packet.reserved[kReservedMark] = 0;
            auto* engine_packet = reinterpret_cast<engine::VpnPacket*>(packet.reserved[kReservedPacket]);
            if (engine_packet == nullptr) {
                NoteMiniport(miniport_path::ReturnWithoutEnginePacket);
                return;
            }
            engine::SysPacketFree(engine_packet);  // and the descriptor with it
            return;
        }
        default:
            NoteMiniport(miniport_path::ReturnUnknownMark);
    }
}

NdisStatus MiniportTransferData(Adapter& adapter, const void* context, std::uint32_t offset,
                                std::uint32_t length, NdisPacket& into, std::uint32_t& transferred) {
    transferred = 0;
    if (!adapter.binding.open())
        return NdisStatus::Failure;
    if (context == nullptr) {
        NoteMiniport(miniport_path::TransferNoContext);
        return NdisStatus::NotCopied;
    }
    std::span<const std::uint8_t> frame;
    if (!IndicatedFrame(context, frame))
        return adapter.lower->transfer_data(context, offset, length, into, transferred);
    if (static_cast<std::uint64_t>(offset) + length > frame.size()) {
        NoteMiniport(IsEchoRecord(context) ? miniport_path::EchoTransferTooLong
                                           : miniport_path::TransferBadEnginePacket);
        return NdisStatus::Failure;
    }
    NdisBuffer* first = into.head;
    if (first == nullptr) {
        NoteMiniport(miniport_path::TransferNoDestinationBuffer);
        return NdisStatus::Failure;
    }
    if (first->data == nullptr) {
        NoteMiniport(miniport_path::TransferUnmappable);
        return NdisStatus::Failure;
    }
    if (first->length < length) {
        NoteMiniport(miniport_path::TransferDestinationShort);
        return NdisStatus::Failure;
    }
    std::memcpy(first->data, frame.data() + offset, length);
    transferred = length;
    Edge().count(EdgeCount::TransferCopied);
    return NdisStatus::Success;
}

NdisStatus MiniportReset(Adapter& adapter) {
    (void)adapter;
    Edge().count(EdgeCount::Reset);
    return NdisStatus::Success;
}

void MiniportHalt(Adapter& adapter) {
    adapter.binding.open_state = kBindingHalted;
    adapter.binding.open_close_done.reset();
    adapter.state = AdapterState::Closing;
    if (adapter.lower->close() == NdisStatus::Pending)
        adapter.binding.open_close_done.wait_for(std::chrono::hours(1));
    if (adapter.transmit_queue.count.load() != 0)
        NoteMiniport(miniport_path::HaltWithQueuedSends);
    StopWorkers(adapter);
    SysAdapterTeardown(adapter);
}

}  // namespace korvell::ndis
