#include "driver/linux/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "driver/common/iftable.h"
#include "driver/linux/vnet.h"
#include "driver/winnt/support/miniport.h"
#include "driver/winnt/support/protocol.h"
#include "driver/winnt/support/workers.h"

namespace korvell::linuxdrv {

namespace {

constexpr std::size_t kSlots = 256;
constexpr std::size_t kLinkOverhead = 14 + 4;  // Ethernet header and one VLAN tag
constexpr std::size_t kLeastSlot = 1536;
constexpr std::size_t kReadBatch = 64;  // reads on one wake-up of a device
constexpr std::size_t kMaxChain = 16;
// The header of a frame that needs nothing of the host: whole, its checksums done.
constexpr vnet::Header kPlainFrame{};
// What the adapter reports of its speed, in units of 100 bit/s, when the link does not say.
constexpr std::uint32_t kDefaultSpeed = 10000000;

std::size_t slot_size(std::uint32_t mtu) {
    const std::size_t wanted = std::max<std::size_t>(mtu + kLinkOverhead, kLeastSlot);
    return (wanted + 63) & ~std::size_t{63};
}

std::string accept_local_path(const std::string& name) {
    return "/proc/sys/net/ipv4/conf/" + name + "/accept_local";
}

std::string arp_announce_path(const std::string& name) {
    return "/proc/sys/net/ipv4/conf/" + name + "/arp_announce";
}

// The best local address for the target, so that the echo from 127.0.0.1 that provokes a
// resolution makes an ARP request that the neighbour answers.
constexpr int kArpAnnounceBest = 2;

int read_switch(const std::string& path) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char value = 0;
    if (!file.valid() || ::read(file.get(), &value, 1) != 1 || value < '0' || value > '9')
        return -1;
    return value - '0';
}

// A switch of one digit.
bool write_switch(const std::string& path, int value) {
    const Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const char text = static_cast<char>('0' + value);
    return file.valid() && ::write(file.get(), &text, 1) == 1;
}

ndis::NdisStatus answer_u32(ndis::NdisRequest& request, std::uint32_t value) {
    wire::ByteWriter writer(request.buffer);
    if (!writer.le_u32(value)) {
        request.bytes_needed = 4;
        return ndis::NdisStatus::InvalidLength;
    }
    request.bytes_written = 4;
    return ndis::NdisStatus::Success;
}

// The frames cut from one read, each in a slot: the read's own slot first, then fresh ones.
class SlotSink final : public vnet::FrameSink {
  public:
    SlotSink(FrameSlots& slots, ndis::NdisPacket* first, std::vector<ndis::NdisPacket*>& made)
        : slots_(slots), spare_(first), made_(made) {}
    ~SlotSink() override {
        for (ndis::NdisPacket* left : {spare_, current_})
            if (left != nullptr)
                slots_.give(left);
    }
    SlotSink(const SlotSink&) = delete;
    SlotSink& operator=(const SlotSink&) = delete;

    std::span<std::uint8_t> room() override {
        if (current_ == nullptr)
            current_ = spare_ != nullptr ? std::exchange(spare_, nullptr) : slots_.take();
        return current_ != nullptr ? slots_.room(current_) : std::span<std::uint8_t>{};
    }
    void frame(std::size_t length) override {
        slots_.fill(current_, length);
        made_.push_back(std::exchange(current_, nullptr));
    }

  private:
    FrameSlots& slots_;
    ndis::NdisPacket* spare_;
    ndis::NdisPacket* current_ = nullptr;
    std::vector<ndis::NdisPacket*>& made_;
};

}  // namespace

FrameSlots::FrameSlots(std::size_t count, std::size_t size)
    : size_(size), memory_(count * size), packets_(count), buffers_(count) {
    free_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        buffers_[i].data = memory_.data() + i * size;
        buffers_[i].length = static_cast<std::uint32_t>(size);
        packets_[i].reserved[0] = i;
        free_.push_back(&packets_[i]);
    }
}

ndis::NdisPacket* FrameSlots::take() {
    std::lock_guard lock(guard_);
    if (free_.empty())
        return nullptr;
    ndis::NdisPacket* packet = free_.back();
    free_.pop_back();
    const std::size_t i = static_cast<std::size_t>(packet - packets_.data());
    *packet = ndis::NdisPacket{};
    buffers_[i].length = static_cast<std::uint32_t>(size_);
    buffers_[i].next = nullptr;
    packet->head = packet->tail = &buffers_[i];
    return packet;
}

void FrameSlots::give(ndis::NdisPacket* packet) {
    std::lock_guard lock(guard_);
    free_.push_back(packet);
}

std::span<std::uint8_t> FrameSlots::room(ndis::NdisPacket* packet) {
    const std::size_t i = static_cast<std::size_t>(packet - packets_.data());
    return {buffers_[i].data, size_};
}

void FrameSlots::fill(ndis::NdisPacket* packet, std::size_t length) {
    packet->head->length = static_cast<std::uint32_t>(length);
}

ndis::NdisStatus LowerTap::open(std::span<const ndis::Medium> offered, std::size_t& selected) {
    const auto found = std::find(offered.begin(), offered.end(), ndis::Medium::Ethernet);
    if (found == offered.end())
        return ndis::NdisStatus::UnsupportedMedia;
    selected = static_cast<std::size_t>(found - offered.begin());
    return ndis::NdisStatus::Success;
}

ndis::NdisStatus LowerTap::close() {
    return ndis::NdisStatus::Success;
}

ndis::NdisStatus LowerTap::send(ndis::NdisPacket& packet) {
    // A frame the device cannot take is lost like one lost on the wire.
    port_.write_chain(port_.lower_fd(), packet);
    return ndis::NdisStatus::Success;
}

ndis::NdisStatus LowerTap::transfer_data(const void*, std::uint32_t, std::uint32_t, ndis::NdisPacket&,
                                         std::uint32_t& transferred) {
    // Every frame of a TAP device is indicated whole.
    transferred = 0;
    return ndis::NdisStatus::Failure;
}

ndis::NdisStatus LowerTap::request(ndis::NdisRequest& request) {
    if (request.type == ndis::RequestType::Set)
        return ndis::NdisStatus::Success;
    switch (request.oid) {
        case ndis::Oid::GenMaximumFrameSize:
        case ndis::Oid::GenMaximumLookahead:
            return answer_u32(request, port_.link_.mtu);
        case ndis::Oid::GenMediaInUse:
            return answer_u32(request, static_cast<std::uint32_t>(ndis::Medium::Ethernet));
        case ndis::Oid::GenLinkSpeed:
            return answer_u32(request, kDefaultSpeed);
        case ndis::Oid::Ethernet8023CurrentAddress: {
            wire::ByteWriter writer(request.buffer);
            if (!writer.bytes(port_.link_.address)) {
                request.bytes_needed = 6;
                return ndis::NdisStatus::InvalidLength;
            }
            request.bytes_written = 6;
            return ndis::NdisStatus::Success;
        }
        default:
            return ndis::NdisStatus::NotSupported;
    }
}

void LowerTap::return_packet(ndis::NdisPacket& packet) {
    port_.lower_slots_.give(&packet);
}

std::string LowerTap::instance_name() const {
    return port_.link_.name;
}

std::span<const ndis::Medium> UpperTap::media() const {
    static constexpr ndis::Medium kEthernet[] = {ndis::Medium::Ethernet};
    return kEthernet;
}

void UpperTap::indicate_receive_packets(std::span<ndis::NdisPacket*> packets) {
    for (ndis::NdisPacket* packet : packets) {
        const bool keep = packet->oob.status != ndis::NdisStatus::Resources;
        port_.write_chain(port_.upper_fd(), *packet);
        // Written means copied: the host has no more use for the descriptor.
        if (keep)
            ndis::MiniportReturnPacket(*port_.adapter_, *packet);
    }
}

void UpperTap::indicate_receive(const void*, std::span<const std::uint8_t> header,
                                std::span<const std::uint8_t> lookahead, std::uint32_t) {
    // Behind whatever this thread holds for joining, which was handed over first.
    if (auto* joiner = vnet::batch_joiner())
        joiner->flush();
    iovec parts[] = {{const_cast<vnet::Header*>(&kPlainFrame), sizeof kPlainFrame},
                     {const_cast<std::uint8_t*>(header.data()), header.size()},
                     {const_cast<std::uint8_t*>(lookahead.data()), lookahead.size()}};
    const bool offloads = port_.path_->upper().offloads();
    while (::writev(port_.upper_fd(), offloads ? parts : parts + 1, offloads ? 3 : 2) < 0 && errno == EINTR) {
    }
}

void UpperTap::send_complete(ndis::NdisPacket& packet, ndis::NdisStatus) {
    port_.upper_slots_.give(&packet);
}

bool UpperTap::provoke_resolution(std::span<const std::uint8_t> datagram) {
    constexpr std::size_t kIpHeader = 20;
    constexpr std::size_t kDestinationOffset = 16;
    if (raw_socket_ < 0 || datagram.size() < kIpHeader)
        return false;
    // Sent as it stands: the host resolves the destination and the datagram reaches the
    // transmit edge behind the next hop's link header.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, datagram.data() + kDestinationOffset, sizeof to.sin_addr);
    return ::sendto(raw_socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(datagram.size());
}

Port::Port(const LinkInfo& link, std::unique_ptr<Interposer> path, int raw_socket)
    : link_(link),
      path_(std::move(path)),
      lower_slots_(kSlots, slot_size(link.mtu)),
      upper_slots_(kSlots, slot_size(link.mtu)),
      upper_(*this, raw_socket) {
    if (path_->lower().offloads()) {
        lower_spill_.resize(lower_slots_.size() + vnet::kLargestFrame);
        upper_spill_.resize(upper_slots_.size() + vnet::kLargestFrame);
    }
    made_.reserve(kSlots);
    changes_.index = link.index;
    changes_.name = link.name;
    carrier_ = link.running();
}

std::unique_ptr<Port> Port::open(Rtnl& rtnl, const LinkInfo& link, const PortSettings& settings) {
    auto path = Interposer::create(rtnl, link, true);
    if (!path)
        return nullptr;
    std::unique_ptr<Port> port(new Port(link, std::move(path), settings.raw_socket));
    raise_adapter_switches(port->changes_);
    ndis::BindConfiguration configuration{link.name};
    ndis::LowerAdapter* below = &port->lower_;
    if (settings.software_offload) {
        port->offload_ = std::make_unique<ndis::SoftOffloadAdapter>(port->lower_, *settings.software_offload);
        below = port->offload_.get();
    }
    const auto status = ndis::BindAdapter(port->adapter_, link.name, &configuration, *below, port->upper_);
    if (status != ndis::NdisStatus::Success) {
        restore_adapter(rtnl, port->changes_);
        errno = EIO;
        return nullptr;
    }
    if (port->offload_)
        ndis::OffloadProbe(*port->adapter_);
    // The I/O thread works the queues itself after each batch while the workers sleep.
    port->adapter_->driven = true;
    // The host is told the reduced MTU only when a reduction is set.
    if (settings.mtu_reduction != 0) {
        const std::uint32_t reduced = port->adapter_->reduced_mtu;
        if (reduced != link.mtu && rtnl.set_mtu(link.index, reduced))
            port->changes_.original_mtu = link.mtu;
    }
    return port;
}

Port::~Port() {
    release();
    if (adapter_)
        ndis::UnbindAdapter(*adapter_);
    adapter_.reset();
}

bool Port::write_chain(int fd, const ndis::NdisPacket& packet) {
    const bool offloads = path_->lower().offloads();
    std::array<iovec, kMaxChain + 1> parts{};
    std::size_t count = 0;
    if (offloads)
        parts[count++] = {const_cast<vnet::Header*>(&kPlainFrame), sizeof kPlainFrame};
    const std::size_t first = count;
    for (const ndis::NdisBuffer* buffer = packet.head; buffer != nullptr && count < parts.size();
         buffer = buffer->next)
        parts[count++] = {buffer->data, buffer->length};
    if (auto* joiner = offloads ? vnet::batch_joiner() : nullptr) {
        if (count == first + 1) {
            if (joiner->add(fd,
                            {static_cast<const std::uint8_t*>(parts[first].iov_base), parts[first].iov_len}))
                return true;
        } else {
            joiner->flush();
        }
    }
    for (;;) {
        const auto written = ::writev(fd, parts.data(), static_cast<int>(count));
        if (written >= 0 || errno != EINTR)
            return written >= 0;
    }
}

bool Port::read_once(const Tap& tap, FrameSlots& slots, std::vector<std::uint8_t>& spill) {
    ndis::NdisPacket* slot = slots.take();
    if (slot == nullptr)
        return false;
    const auto room = slots.room(slot);
    if (!tap.offloads()) {
        const long got = tap.read_frame(room);
        if (got <= 0) {
            slots.give(slot);
            return false;
        }
        slots.fill(slot, static_cast<std::size_t>(got));
        made_.push_back(slot);
        return true;
    }
    // The slot takes an ordinary frame whole; the rest of a run lands in the spill area behind
    // room for a copy of the slot.
    vnet::Header header;
    iovec parts[] = {{&header, sizeof header},
                     {room.data(), room.size()},
                     {spill.data() + room.size(), spill.size() - room.size()}};
    long got;
    while ((got = ::readv(tap.fd(), parts, 3)) < 0 && errno == EINTR) {
    }
    if (got < static_cast<long>(sizeof header)) {
        slots.give(slot);
        return false;
    }
    const auto length = static_cast<std::size_t>(got) - sizeof header;
    if (header.gso_type == vnet::kGsoNone) {
        // A frame larger than a slot, or whose checksum lies outside it, is lost as on a wire.
        if (length > room.size() ||
            ((header.flags & vnet::kNeedsChecksum) && !vnet::complete_checksum(header, room.first(length)))) {
            ndis::Edge().count(ndis::EdgeCount::DeviceFrameLost);
            slots.give(slot);
            return true;
        }
        slots.fill(slot, length);
        made_.push_back(slot);
        return true;
    }
    std::memcpy(spill.data(), room.data(), std::min(length, room.size()));
    SlotSink sink(slots, slot, made_);
    // A run that is no TCP over IPv4, or more frames than free slots: the rest is lost.
    if (!vnet::segment(header, {spill.data(), length}, sink))
        ndis::Edge().count(ndis::EdgeCount::DeviceFrameLost);
    return true;
}

void Port::lower_readable() {
    vnet::batch_begin();
    for (std::size_t i = 0; i < kReadBatch; ++i) {
        made_.clear();
        if (!read_once(path_->lower(), lower_slots_, lower_spill_))
            break;
        for (ndis::NdisPacket* frame : made_) {
            if (offload_)
                offload_->received(*frame);
            if (ndis::ProtocolReceivePacket(*adapter_, *frame) == 0)
                lower_slots_.give(frame);
        }
    }
    made_.clear();
    ndis::ProtocolReceiveComplete(*adapter_);
    ndis::DriveReceiveWork(*adapter_);
    vnet::batch_end();
}

void Port::upper_readable() {
    vnet::batch_begin();
    std::array<ndis::NdisPacket*, ndis::kMaxSendBatch> batch{};
    std::size_t count = 0;
    // Each frame is completed, and its slot given back, within the call.
    auto send = [&] {
        if (count != 0)
            ndis::MiniportSendPackets(*adapter_, std::span(batch.data(), count));
        count = 0;
    };
    for (std::size_t i = 0; i < kReadBatch; ++i) {
        made_.clear();
        if (!read_once(path_->upper(), upper_slots_, upper_spill_))
            break;
        for (ndis::NdisPacket* frame : made_) {
            batch[count++] = frame;
            if (count == batch.size())
                send();
        }
    }
    made_.clear();
    send();
    ndis::DriveTransmitWork(*adapter_);
    vnet::batch_end();
}

bool Port::holds_frames_of(std::uint32_t mtu) const {
    return slot_size(mtu) <= lower_slots_.size();
}

void Port::link_changed(Rtnl& rtnl, const LinkInfo& link) {
    const bool carrier = link.running();
    if (carrier != carrier_) {
        carrier_ = carrier;
        // Link down is a media disconnect, never a power event.
        ndis::ProtocolStatus(
            *adapter_, carrier ? ndis::NdisStatus::MediaConnect : ndis::NdisStatus::MediaDisconnect, {});
    }
    // The adapter answers again, as it did at bind, for what the link changed.
    auto ask = [&](ndis::Oid oid) {
        std::array<std::uint8_t, 8> answer{};
        ndis::NdisRequest request;
        request.oid = oid;
        request.buffer = answer;
        if (lower_.request(request) == ndis::NdisStatus::Success)
            ndis::SysAdapterQueryResult(*adapter_, request);
    };
    const std::uint32_t ours = changes_.original_mtu != 0 ? adapter_->reduced_mtu.load() : 0;
    if (link.mtu != link_.mtu && link.mtu != ours) {
        link_.mtu = link.mtu;
        ask(ndis::Oid::GenMaximumFrameSize);
        path_->set_mtu(rtnl, link.mtu);
    }
    link_.flags = link.flags;
    if (link.address != link_.address) {
        link_.address = link.address;
        ask(ndis::Oid::Ethernet8023CurrentAddress);
    }
}

void Port::address_added(const AddressInfo& address) {
    ndis::SysAdapterAddressAdded(*adapter_, ntohl(address.address));
}

void Port::address_removed(const AddressInfo& address) {
    ndis::SysAdapterAddressRemoved(*adapter_, ntohl(address.address));
}

void raise_adapter_switches(AdapterChanges& changes) {
    const std::string accept_local = accept_local_path(changes.name);
    if (const int before = read_switch(accept_local); before == 0 && write_switch(accept_local, 1))
        changes.original_accept_local = before;
    const std::string arp_announce = arp_announce_path(changes.name);
    if (const int before = read_switch(arp_announce);
        before >= 0 && before < kArpAnnounceBest && write_switch(arp_announce, kArpAnnounceBest))
        changes.original_arp_announce = before;
}

void restore_adapter(Rtnl& rtnl, const AdapterChanges& changes) {
    const auto link = rtnl.link(changes.index);
    if (!link || link->name != changes.name)
        return;
    if (changes.original_mtu != 0)
        rtnl.set_mtu(changes.index, changes.original_mtu);
    if (changes.original_accept_local >= 0)
        write_switch(accept_local_path(changes.name), changes.original_accept_local);
    if (changes.original_arp_announce >= 0)
        write_switch(arp_announce_path(changes.name), changes.original_arp_announce);
}

}  // namespace korvell::linuxdrv
