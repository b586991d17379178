#include "driver/winnt/support/adapter.h"

#include <algorithm>
#include <cstring>

#include "driver/common/cluster.h"
#include "driver/common/defer.h"
#include "driver/common/fastpath.h"
#include "driver/common/host.h"
#include "driver/common/pipeline.h"
#include "driver/common/portcheck.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "driver/winnt/support/link.h"
#include "driver/winnt/support/offload.h"
#include "driver/winnt/support/workers.h"
#include "messages/catalogue.h"

namespace korvell::ndis {

namespace event = msg::event;

namespace {

constexpr std::uint32_t kPoolBlock = 512;
constexpr std::uint32_t kScaleMobile = 1;
constexpr std::uint32_t kScaleOther = 6;
constexpr std::uint32_t kMaximumFrame = engine::kPacketMax;
constexpr std::uint32_t kIpTotalLengthOffset = 2;

std::uint32_t pool_scale() {
    const std::uint32_t scale = Edge().scale_factor;
    if (scale != 0)
        return scale;
    return Edge().mobile ? kScaleMobile : kScaleOther;
}

engine::LinkMedium link_medium(Medium medium) {
    switch (medium) {
        case Medium::TokenRing:
            return engine::LinkMedium::TokenRing;
        case Medium::Fddi:
            return engine::LinkMedium::Fddi;
        default:
            return engine::LinkMedium::Ethernet;
    }
}

void learn_wan_address(Adapter& adapter, wire::Bytes frame, const LinkLayout& layout) {
    if (!adapter.wan_line_up)
        return;
    adapter.wan_line_up = false;
    HardwareAddress destination, source, remote;
    std::copy_n(frame.begin() + layout.destination_offset, 6, destination.begin());
    std::copy_n(frame.begin() + layout.source_offset, 6, source.begin());
    std::copy_n(adapter.wan_header.begin() + 6, 6, remote.begin());
    const HardwareAddress& own = destination == remote ? source : destination;
    std::copy(own.begin(), own.end(), adapter.wan_header.begin());
    adapter.hardware_address = own;
    adapter.has_hardware_address = true;
    adapter.hardware_kind = 1;
}

// Steps 5 to 9 of a conversion, on a packet whose frame starts at data. Counts with
// `separately` each refusal on its own, as the lookahead path does.
bool parse_frame(Adapter& adapter, engine::VpnPacket& packet, bool separately) {
    auto refuse = [&](EdgeCount what) {
        if (separately)
            Edge().count(what);
        return false;
    };
    const wire::Bytes frame(packet.data, packet.length);
    const auto layout = ParseLink(adapter.medium, frame);
    if (!layout)
        return refuse(EdgeCount::ParseNoHeader);
    const bool snap_medium = adapter.medium == Medium::TokenRing || adapter.medium == Medium::Fddi;
    if (layout->header_length >= frame.size() ||
        (snap_medium && frame.size() < layout->header_length + kSnapPayloadMinimum))
        return refuse(EdgeCount::ParseNoHeader);
    if (adapter.medium == Medium::Wan)
        learn_wan_address(adapter, frame, *layout);
    packet.link_multicast =
        adapter.medium != Medium::Wan && (frame[layout->destination_offset] & kGroupBit) != 0;
    if (!engine::SysPacketSaveLinkHeader(packet, frame.first(layout->header_length)))
        NoteWindows(windows_path::HeaderTooLong);
    engine::SysPacketPull(packet, layout->header_length);
    // The engine reads its headers as aligned words.
    if (reinterpret_cast<std::uintptr_t>(packet.data) & 1) {
        std::memmove(packet.data - 1, packet.data, packet.length);
        --packet.data;
    }
    packet.ether_type = layout->ether_type;
    if (layout->ether_type == engine::kEtherTypeIp) {
        if (packet.length < kMinimumIpHeader)
            return refuse(EdgeCount::ParseShort);
        wire::ByteReader reader(packet.bytes());
        reader.seek(kIpTotalLengthOffset);
        const std::uint32_t total = reader.be_u16().value_or(0);
        if (total > packet.length)
            return refuse(EdgeCount::ParseLengthLarge);
        if (total < kMinimumIpHeader)
            return refuse(EdgeCount::ParseLengthSmall);
        // Link padding after the datagram is not part of it.
        engine::SysPacketSetLength(packet, total);
        packet.checked_length = 0;
    } else if (layout->ether_type != engine::kEtherTypeArp) {
        Edge().count(EdgeCount::ConvertOtherType);
        return refuse(EdgeCount::ParseOtherType);
    }
    packet.interface = &adapter.interface;
    packet.origin = &adapter;
    return true;
}

// Puts the packet's link header back in front of its data; false (and freed) when it cannot.
bool push_link_header(engine::VpnPacket* packet, std::span<const std::uint8_t> header) {
    std::array<std::uint8_t, engine::kLinkHeaderMax> copy{};
    std::copy(header.begin(), header.end(), copy.begin());
    if (!engine::SysPacketPushHeader(*packet, {copy.data(), header.size()})) {
        NoteWindows(windows_path::PushHeaderFailed);
        return false;
    }
    return true;
}

// The last steps of a send down: header, buffer, descriptor, send.
void send_piece(Adapter& adapter, engine::VpnPacket* piece) {
    if (!push_link_header(piece, piece->saved_link_header())) {
        engine::SysPacketFree(piece);
        return;
    }
    NdisBuffer* buffer = adapter.second_buffers->allocate(piece->data, piece->length);
    if (buffer == nullptr) {
        Edge().count(EdgeCount::ForwardNoBuffer);
        adapter.interface.resource_failures.bump();
        NoteWindows(windows_path::NoSendBuffer);
        engine::SysPacketFree(piece);
        return;
    }
    auto* descriptor = static_cast<NdisPacket*>(piece->platform_buffer);
    if (descriptor == nullptr) {
        descriptor = adapter.send_pool->allocate();
        if (descriptor == nullptr) {
            NoteWindows(windows_path::NoSendDescriptor);
            adapter.interface.resource_failures.bump();
            adapter.second_buffers->free(buffer);
            engine::SysPacketFree(piece);
            return;
        }
        piece->platform_buffer = descriptor;
    }
    if (!OffloadFrameAllowed(adapter, *descriptor)) {
        adapter.second_buffers->free(buffer);
        engine::SysPacketFree(piece);
        return;
    }
    descriptor->release_buffers();
    descriptor->chain_front(buffer);
    SendToAdapter(adapter, piece);
}

// Sends pieces in order; once one is refused the ones not yet sent are freed.
void send_pieces(Adapter& adapter, engine::PacketList& pieces, bool post_transmit) {
    while (auto* piece = pieces.pop_front()) {
        if (post_transmit && engine::CorvexPostProcessTransmit(piece) != engine::Verdict::Pass)
            return;  // the handler took the piece; the rest go with the list
        send_piece(adapter, piece);
    }
}

bool carries_ipsec(const engine::VpnPacket& packet) {
    const auto* descriptor = static_cast<const NdisPacket*>(packet.platform_buffer);
    return descriptor != nullptr && descriptor->oob.has_ipsec;
}

// Cuts a packet to the adapter's MTU; the pieces (or the packet) land in `pieces`.
bool cut_to_mtu(Adapter& adapter, engine::VpnPacket* packet, engine::PacketList& pieces) {
    const std::uint32_t mtu = adapter.reduced_mtu.load(std::memory_order_relaxed);
    if (packet->length <= mtu) {
        pieces.push_back(packet);
        return true;
    }
    // A frame left for the adapter to encrypt must leave whole: its pieces would go out clear.
    if (packet->ether_type != engine::kEtherTypeIp || carries_ipsec(*packet)) {
        Edge().count(EdgeCount::ForwardTooLong);
        engine::SysPacketFree(packet);
        return false;
    }
    if (Edge().hooks.fragment == nullptr) {
        Edge().count(EdgeCount::ForwardTooLong);
        engine::SysPacketFree(packet);
        return false;
    }
    return Edge().hooks.fragment(packet, mtu, pieces);
}

// The adapter's node in the Adapter section, named by its table index.
void publish(Adapter& adapter) {
    using engine::StatType;
    adapter.rows = {
        engine::StatString("Reference Name", adapter.reference_name.data()),
        engine::StatString("Vendor Name", adapter.friendly_name.data()),
        engine::StatString("IPSEC Support", adapter.ipsec_support.data()),
        engine::StatString("IPSEC ESP", adapter.ipsec_esp.data()),
        engine::StatString("IPSEC AH", adapter.ipsec_ah.data()),
        engine::StatString("Checksum Tx Support", adapter.checksum_tx.data()),
        engine::StatString("Checksum Rx Support", adapter.checksum_rx.data()),
        engine::StatValue("Media Type", StatType::Int, adapter.media_type, false),
    };
    adapter.node = engine::StatNode(adapter.index_text.c_str());
    engine::VpnStatsRegisterTable(adapter.node, adapter.rows);
    if (auto* section = engine::VpnStatsLookup("Adapter", true))
        engine::VpnStatsAddChild(*section, adapter.node);
}

void render_address(Adapter& adapter, std::uint32_t address) {
    adapter.address = address;
    std::snprintf(adapter.address_text.data(), adapter.address_text.size(), "%u.%u.%u.%u", address >> 24,
                  (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
    SetText(adapter.reference_name, address != 0 ? std::string_view(adapter.address_text.data()) : "None");
}

// The adapter address update, as deferred engine work: the interface keeps only the adapter's
// own address, or leaves the table without one.
void address_update(void* argument) {
    auto* adapter = static_cast<Adapter*>(argument);
    {
        std::lock_guard lock(Edge().table_lock);
        if (std::find(Edge().table.begin(), Edge().table.end(), adapter) == Edge().table.end())
            return;
    }
    // Changed only through the table, under its lock: the packet path reads the entries.
    const std::uint32_t own = adapter->address.load();
    if (own != 0) {
        const engine::IfAddressPair pair{own, 0xFFFFFFFF};
        engine::IfSetAddresses(adapter->interface, std::span(&pair, 1));
    } else {
        engine::IfSetAddresses(adapter->interface, {});
        engine::IfRemove(adapter->interface);
    }
    if (Edge().hooks.adapter_change)
        Edge().hooks.adapter_change();
}

void queue_address_update(Adapter& adapter) {
    if (engine::VpnQueueDeferred(address_update, &adapter)) {
        engine::VpnRequestRaise(engine::VpnRequests().deferred_work);
        KickHousekeeping();
    }
}

// A WAN line came up: its frame size, the remote end's address, and our IPv4 address on it.
void wan_line_up(Adapter& adapter, std::span<std::uint8_t> buffer) {
    const auto line = wire::load<WanLineUp>(buffer, 0);
    if (!line)
        return;
    const std::uint32_t maximum = line->maximum_total_size;
    adapter.max_frame_size = maximum;
    adapter.set_reduced_mtu(ReducedMtu(maximum));
    std::uint32_t reported = adapter.reduced_mtu;
    const std::uint32_t more = Edge().more_reported_mtu_reduction;
    if (more != 0 && reported >= more && reported - more >= kMinimumMtu)
        reported -= more;
    wire::store(buffer, offsetof(WanLineUp, maximum_total_size), wire::le32(reported));
    adapter.wan_line_up = true;
    std::copy(line->remote_address.begin(), line->remote_address.end(), adapter.wan_header.begin() + 6);
    wire::ByteReader protocol(buffer);
    constexpr std::size_t kLocalAddressWord = 2;
    if (protocol.seek(sizeof(WanLineUp) + kLocalAddressWord * 4))
        if (const auto local = protocol.be_u32())
            render_address(adapter, *local);
    queue_address_update(adapter);
}

void report_reduction_refused(std::uint32_t reduction, std::uint32_t frame) {
    engine::VpnLogEvent(event::DriverMtuReductionTooLarge,
                        {engine::LogArg::D(reduction), engine::LogArg::D(frame)});
}

}  // namespace

std::uint32_t Adapter::link_header_size() const {
    switch (medium) {
        case Medium::TokenRing:
            return kTokenRingHeader;
        case Medium::Fddi:
            return kFddiHeader;
        default:
            return kEthernetHeader;
    }
}

std::uint32_t ReducedMtu(std::uint32_t max_frame_size) {
    const std::uint32_t reduction = std::min<std::uint32_t>(Edge().mtu_reduction, kMtuReductionCap);
    if (max_frame_size < reduction || max_frame_size - reduction < kMinimumMtu) {
        report_reduction_refused(reduction, max_frame_size);
        return max_frame_size;
    }
    return max_frame_size - reduction;
}

bool SysAdapterInit(Adapter& adapter) {
    const std::uint32_t scale = pool_scale();
    const std::uint32_t descriptors = 2 * scale * kPoolBlock;  // with as many overflow ones
    adapter.receive_pool = std::make_unique<PacketPool>(descriptors);
    adapter.send_pool = std::make_unique<PacketPool>(descriptors);
    adapter.first_buffers = std::make_unique<BufferPool>(2 * scale * kPoolBlock);
    adapter.second_buffers = std::make_unique<BufferPool>(scale * kPoolBlock);
    adapter.binding.receive_pool_size = descriptors;
    adapter.binding.send_pool_size = descriptors;
    adapter.max_frame_size = kMaxFrameSizeUntilAnswered;
    adapter.set_reduced_mtu(kMaxFrameSizeUntilAnswered);
    adapter.interface.medium = link_medium(adapter.medium);
    if (Edge().mobile) {
        adapter.interface.multicast_enabled = 1;
        adapter.interface.allow_mac_unicast_and_ip_multicast = 1;
    }
    adapter.wan_header[12] = 0x08;
    adapter.wan_header[13] = 0x00;
    adapter.address = 0;
    SetText(adapter.address_text, "0.0.0.0");
    adapter.media_type = static_cast<std::uint32_t>(adapter.medium);

    std::lock_guard lock(Edge().table_lock);
    auto& table = Edge().table;
    const auto free_slot = std::find(table.begin(), table.end(), nullptr);
    if (free_slot == table.end())
        return false;
    adapter.index = static_cast<int>(free_slot - table.begin());
    adapter.index_text = std::to_string(adapter.index);
    std::snprintf(adapter.interface.name.data(), adapter.interface.name.size(), "%s",
                  adapter.lower_name.c_str());
    *free_slot = &adapter;
    ++Edge().adapter_count;
    publish(adapter);
    return true;
}

void SysAdapterTeardown(Adapter& adapter) {
    const int slot = adapter.index;
    {
        std::lock_guard lock(Edge().table_lock);
        adapter.state = AdapterState::Halted;
        if (adapter.index < 0)
            return;
        Edge().table[adapter.index] = nullptr;
        --Edge().adapter_count;
        adapter.index = -1;
        if (auto* section = engine::VpnStatsLookup("Adapter", false))
            engine::VpnStatsRemoveChild(*section, adapter.node);
    }
    // Out of the table, and its connection records, port-control pages and offloaded SAs go
    // with it: a later adapter at the same address must find none of them.
    OffloadForgetAdapter(adapter, slot);
    engine::IfRelease(adapter.interface);
    engine::SysRunPurgeStep(engine::PurgeStep::Reassembly);
    engine::SysRunPurgeStep(engine::PurgeStep::Forwarding);
    if (Edge().hooks.adapter_change)
        Edge().hooks.adapter_change();
    // Descriptors still out (a hand-up not yet returned) keep their pools until the record goes.
    if (adapter.receive_pool && adapter.receive_pool->in_use() == 0 && adapter.first_buffers->in_use() == 0) {
        adapter.receive_pool.reset();
        adapter.first_buffers.reset();
    }
    if (adapter.send_pool && adapter.send_pool->in_use() == 0 && adapter.second_buffers->in_use() == 0) {
        adapter.send_pool.reset();
        adapter.second_buffers.reset();
    }
}

Adapter* SysAdapterByIndex(std::uint32_t number) {
    if (number < kAdapterSlots)
        return Edge().table[number].load(std::memory_order_acquire);
    return AdapterOfInterface(engine::IfByAddress(number));
}

Adapter* AdapterOfInterface(const engine::Interface* interface) {
    if (interface == nullptr)
        return nullptr;
    for (const auto& slot : Edge().table) {
        Adapter* adapter = slot.load(std::memory_order_acquire);
        if (adapter != nullptr && &adapter->interface == interface)
            return adapter;
    }
    return nullptr;
}

const char* SysAdapterAddressText(Adapter& adapter) {
    return adapter.address_text.data();
}

engine::VpnPacket* SysPacketFromNdis(Adapter& adapter, const NdisPacket& frame) {
    const std::uint32_t total = frame.total_length();
    if (total == 0 || total > kMaximumFrame)
        return nullptr;
    engine::VpnPacket* packet = engine::SysPacketAllocate(total);
    if (packet == nullptr)
        return nullptr;
    if (!frame.gather(std::span(packet->data, total))) {
        NoteWindows(windows_path::BufferLongerThanFrame);
        engine::SysPacketFree(packet);
        return nullptr;
    }
    if (!parse_frame(adapter, *packet, false)) {
        engine::SysPacketFree(packet);
        return nullptr;
    }
    return packet;
}

bool SysPacketParseHeader(Adapter& adapter, engine::VpnPacket& packet) {
    return parse_frame(adapter, packet, true);
}

void SysPacketReleaseFrames(engine::VpnPacket& packet) {
    for (void** slot : {&packet.platform_packet, &packet.platform_buffer}) {
        auto* descriptor = static_cast<NdisPacket*>(*slot);
        *slot = nullptr;
        if (descriptor == nullptr)
            continue;
        descriptor->release_buffers();
        if (descriptor->pool != nullptr)
            descriptor->pool->free(descriptor);
    }
}

std::optional<std::span<const std::uint8_t, 6>> SysPacketSourceAddress(const engine::VpnPacket& packet) {
    const auto* adapter = AdapterOfInterface(packet.interface);
    const Medium medium = adapter != nullptr ? adapter->medium : Medium::Ethernet;
    const auto header = packet.saved_link_header();
    if (header.size() < SourceHeaderMinimum(medium))
        return std::nullopt;
    return header.subspan(SourceOffset(medium)).first<6>();
}

int SysForwardToMac(engine::VpnPacket* packet) {
    if (packet->ether_type != engine::kEtherTypeIp && packet->ether_type != engine::kEtherTypeArp)
        return 1;
    if (Edge().power_down) {
        NoteWindows(windows_path::SendWhilePoweredDown);
        engine::SysPacketFree(packet);
        return 0;
    }
    Adapter* adapter = AdapterOfInterface(packet->interface);
    if (adapter == nullptr || packet->length < kMinimumIpHeader || packet->link_header == nullptr) {
        Edge().count(EdgeCount::ForwardNoInterface);
        engine::SysPacketFree(packet);
        return 0;
    }
    engine::PacketList pieces;
    if (cut_to_mtu(*adapter, packet, pieces))
        send_pieces(*adapter, pieces, true);
    return 0;
}

void SysForwardToMacAddressed(engine::VpnPacket* packet, std::span<const std::uint8_t, 6> destination) {
    if (Edge().power_down) {
        NoteWindows(windows_path::AddressedWhilePoweredDown);
        engine::SysPacketFree(packet);
        return;
    }
    Adapter* adapter = AdapterOfInterface(packet->interface);
    if (adapter == nullptr) {
        Edge().count(EdgeCount::ForwardNoInterface);
        engine::SysPacketFree(packet);
        return;
    }
    if (packet->link_header == nullptr) {
        const auto header = adapter->medium == Medium::Wan
                                ? std::span<const std::uint8_t>(adapter->wan_header)
                                : LinkTemplate(adapter->medium);
        if (!engine::SysPacketSaveLinkHeader(*packet, header)) {
            engine::SysPacketFree(packet);
            return;
        }
    }
    auto* header = packet->link_header;
    const std::uint32_t length = packet->link_header_length;
    const std::uint32_t to = DestinationOffset(adapter->medium);
    const std::uint32_t from = SourceOffset(adapter->medium);
    if (length >= from + 6) {
        const bool routed = adapter->medium == Medium::TokenRing && (header[from] & kSourceRouteBit);
        std::copy(destination.begin(), destination.end(), header + to);
        std::copy(adapter->hardware_address.begin(), adapter->hardware_address.end(), header + from);
        if (routed)
            header[from] |= kSourceRouteBit;
        // The type sits in the last two bytes of every header kind.
        header[length - 2] = static_cast<std::uint8_t>(packet->ether_type >> 8);
        header[length - 1] = static_cast<std::uint8_t>(packet->ether_type);
    }
    engine::PacketList pieces;
    if (!cut_to_mtu(*adapter, packet, pieces))
        return;
    if (Edge().power_down) {
        NoteWindows(windows_path::AddressedSendWhilePoweredDown);
        return;  // the list frees the pieces
    }
    send_pieces(*adapter, pieces, false);
}

int SysForwardToIp(engine::VpnPacket* packet) {
    Adapter* adapter = AdapterOfInterface(packet->interface);
    if (adapter == nullptr)
        adapter = SysAdapterByIndex(0);
    if (adapter == nullptr) {
        Edge().count(EdgeCount::ForwardNoInterface);
        engine::SysPacketFree(packet);
        return 0;
    }
    if (packet->platform_packet != nullptr && packet->link_header_length >= 4 &&
        (Edge().packet_control & kPacketControlHandUpInPacket) != 0) {
        HandUpPacket(*adapter, packet);
        return 0;
    }
    engine::PacketList pieces;
    if (!cut_to_mtu(*adapter, packet, pieces))
        return 0;
    while (auto* piece = pieces.pop_front()) {
        if (piece->link_header == nullptr) {
            std::span<const std::uint8_t> header = adapter->medium == Medium::Wan
                                                       ? std::span<const std::uint8_t>(adapter->wan_header)
                                                       : LinkTemplate(adapter->medium);
            engine::SysPacketSaveLinkHeader(*piece, header);
            // The host takes only frames addressed to its adapter.
            if (adapter->has_hardware_address && adapter->medium != Medium::Wan)
                std::copy(adapter->hardware_address.begin(), adapter->hardware_address.end(),
                          piece->link_header + DestinationOffset(adapter->medium));
            piece->link_header[piece->link_header_length - 2] =
                static_cast<std::uint8_t>(piece->ether_type >> 8);
            piece->link_header[piece->link_header_length - 1] = static_cast<std::uint8_t>(piece->ether_type);
        }
        auto header = piece->saved_link_header();
        if (adapter->medium == Medium::TokenRing || adapter->medium == Medium::Fddi) {
            // The LLC/SNAP part travels with the data, the rest as the header.
            if (header.size() < kSnapHeaderLength ||
                !push_link_header(piece, header.last(kSnapHeaderLength))) {
                engine::SysPacketFree(piece);
                return 0;
            }
            header = header.first(header.size() - kSnapHeaderLength);
        }
        piece->trace_level = 0;
        HandUpFrame(*adapter, piece, header, {piece->data, piece->length});
        engine::SysPacketFree(piece);
    }
    return 0;
}

void SysLoopbackEcho(engine::Interface* interface, std::uint32_t address) {
    Adapter* adapter = AdapterOfInterface(interface);
    if (adapter == nullptr)
        adapter = SysAdapterByIndex(0);
    if (adapter == nullptr)
        return;
    LoopbackEcho(*adapter, address);
}

void SysAdapterStatus(Adapter& adapter, NdisStatus status, std::span<std::uint8_t> buffer) {
    switch (status) {
        case NdisStatus::WanLineUp:
            wan_line_up(adapter, buffer);
            break;
        case NdisStatus::ResetStart:
            adapter.state = AdapterState::Resetting;
            Edge().count(EdgeCount::ResetStart);
            break;
        case NdisStatus::ResetEnd: {
            auto resetting = AdapterState::Resetting;
            adapter.state.compare_exchange_strong(resetting, AdapterState::Running);
            break;
        }
        case NdisStatus::MediaDisconnect:
            engine::ClusterInterfaceChanged(adapter.interface, engine::InterfaceChange::MediaDisconnect);
            break;
        default:
            break;
    }
    adapter.last_status = static_cast<std::uint32_t>(status);
}

void SysAdapterQueryResult(Adapter& adapter, NdisRequest& request) {
    wire::ByteReader reader(wire::Bytes(request.buffer.data(), request.bytes_written));
    switch (request.oid) {
        case Oid::GenMaximumLookahead:
            adapter.lookahead = reader.le_u32().value_or(adapter.lookahead);
            break;
        case Oid::GenMediaInUse:
            if (const auto medium = reader.le_u32();
                medium && *medium <= static_cast<std::uint32_t>(Medium::Wan))
                adapter.medium = static_cast<Medium>(*medium);
            break;
        case Oid::GenMaximumFrameSize: {
            const auto answer = reader.le_u32();
            if (!answer)
                break;
            const bool snap = adapter.medium == Medium::TokenRing || adapter.medium == Medium::Fddi;
            const std::uint32_t frame =
                snap && *answer > kSnapHeaderLength ? *answer - kSnapHeaderLength : *answer;
            adapter.max_frame_size = frame;
            adapter.set_reduced_mtu(ReducedMtu(frame));
            std::uint32_t reported = adapter.reduced_mtu;
            const std::uint32_t more = Edge().more_reported_mtu_reduction;
            if (more != 0) {
                if (reported >= more && reported - more >= kMinimumMtu)
                    reported -= more;
                engine::VpnLogEvent(event::DriverReportedMtu, {engine::LogArg::D(reported)});
            }
            wire::ByteWriter writer(request.buffer.first(4));
            writer.le_u32(reported);
            break;
        }
        case Oid::GenLinkSpeed: {
            constexpr std::uint32_t kGigabit = 10000000;  // in units of 100 bit/s
            constexpr std::uint32_t kFastScale = 12;
            const auto speed = reader.le_u32();
            if (speed && *speed >= kGigabit && Edge().scale_factor == 0 && !Edge().mobile) {
                Edge().scale_factor = kFastScale;
                // Kept for the next start, written where writing may wait.
                engine::SysDeferCall(nullptr, [](void*) {
                    const auto write = Edge().hooks.write_scale_factor;
                    if (write == nullptr || !write(Edge().scale_factor))
                        NoteWindows(windows_path::ScaleFactorNotWritten);
                });
            }
            break;
        }
        case Oid::Ethernet8023CurrentAddress:
            if (const auto address = reader.read<HardwareAddress>()) {
                adapter.hardware_address = *address;
                adapter.has_hardware_address = true;
                adapter.hardware_kind = 1;
                std::copy(address->begin(), address->end(), adapter.interface.hardware_address.begin());
                adapter.interface.hardware_length = 6;
            }
            break;
        default:
            break;
    }
}

void SysPeriodicPurge() {
    engine::SysLogIdlePurge();
    engine::SysCaptureIdlePurge();
    // The collections that their timers asked for, each taken by its own flag.
    engine::VpnTranspDbCollectIfDue();
    engine::VpnFastPathCollectIfDue();
    if (Edge().hooks.reassembly_sweep)
        Edge().hooks.reassembly_sweep();
    engine::PortControlCleanupIfDue(false);
    engine::VpnForwardCacheFlush();
    std::lock_guard lock(Edge().table_lock);
    for (Adapter* adapter : Edge().table)
        if (adapter != nullptr)
            adapter->set_reduced_mtu(ReducedMtu(adapter->max_frame_size));
}

void SysAdapterAddressAdded(Adapter& adapter, std::uint32_t address) {
    if (address == 0)
        return;
    LearnOwnAddress(adapter, address);
    if (adapter.address == 0 || !engine::IfOwnsAddress(adapter.interface, adapter.address)) {
        std::uint32_t primary = address;
        {
            engine::ReadGuard guard(engine::VpnIfTable().lock);
            if (adapter.interface.address_count != 0)
                primary = adapter.interface.primary_address();
        }
        render_address(adapter, primary);
    }
    if (Edge().hooks.adapter_change)
        Edge().hooks.adapter_change();
}

namespace {

// The interface's entries without one address; false when it is the last one, which stays.
bool drop_entry(Adapter& adapter, std::uint32_t address) {
    std::array<engine::IfAddressPair, engine::kIfAddressMax> rest{};
    std::size_t count = 0;
    {
        engine::ReadGuard guard(engine::VpnIfTable().lock);
        const auto entries = adapter.interface.entries();
        if (entries.size() < 2)
            return false;
        for (const auto& entry : entries)
            if (entry.address != address)
                rest[count++] = {entry.address, entry.mask};
    }
    engine::IfSetAddresses(adapter.interface, std::span(rest.data(), count));
    return true;
}

}  // namespace

void SysAdapterAddressRemoved(Adapter& adapter, std::uint32_t address) {
    if (!Edge().ready || address == 0 || !engine::IfOwnsAddress(adapter.interface, address))
        return;
    if (address == adapter.address) {
        engine::ClusterInterfaceChanged(adapter.interface, engine::InterfaceChange::AddressDeleted);
        // The entries lose it at once: a secondary address that the host promotes in its place
        // may be reported before the deferred update runs, and must not find the old one still
        // the interface's primary.
        drop_entry(adapter, address);
        render_address(adapter, 0);
        queue_address_update(adapter);
        return;
    }
    if (!drop_entry(adapter, address))
        NoteWindows(windows_path::LastAddressKept);
}

}  // namespace korvell::ndis
