#include "driver/linux/vnet.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/libvpn/ip.h"

namespace korvell::linuxdrv::vnet {

namespace {

using vpn::ip::internet_checksum;
using vpn::ip::ones_sum;
using vpn::ip::pseudo_header_sum;
using vpn::ip::set_header_checksum;

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kVlanTag = 4;
constexpr std::size_t kEtherTypeOffset = 12;
constexpr std::uint16_t kEtherTypeIp = 0x0800;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint8_t kIpVersion4 = 4;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::size_t kLargestDatagram = 65535;
constexpr std::uint8_t kTcpEce = 0x40;
constexpr std::uint8_t kTcpCwr = 0x80;
// A valid checksum makes the sum over its field and what it covers all ones.
constexpr std::uint16_t kAllOnes = 0xFFFF;
// A computed checksum of 0 goes out as its other form, as the host's own completion does.
constexpr std::uint16_t kMangledZero = 0xFFFF;

// Field offsets inside the IPv4 and TCP headers.
namespace ip_at {
constexpr std::size_t kTotalLength = 2;
constexpr std::size_t kIdentification = 4;
constexpr std::size_t kFlagsOffset = 6;
constexpr std::size_t kChecksum = 10;
constexpr std::size_t kSource = 12;
}  // namespace ip_at
namespace tcp_at {
constexpr std::size_t kSequence = 4;
constexpr std::size_t kAcknowledgement = 8;
constexpr std::size_t kFlags = 13;
constexpr std::size_t kWindow = 14;
constexpr std::size_t kChecksum = 16;
constexpr std::size_t kUrgent = 18;
}  // namespace tcp_at

void put16(std::uint8_t* at, std::uint32_t value) {
    wire::be16 field(static_cast<std::uint16_t>(value));
    std::memcpy(at, &field, sizeof field);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    wire::be32 field(value);
    std::memcpy(at, &field, sizeof field);
}

bool checksums_valid(const Tcp4Frame& parsed, wire::Bytes frame) {
    const auto ip = frame.subspan(parsed.ip_offset, parsed.tcp_offset - parsed.ip_offset);
    if (ones_sum(ip) != kAllOnes)
        return false;
    const auto segment = frame.subspan(parsed.tcp_offset, parsed.end - parsed.tcp_offset);
    return ones_sum(segment,
                    pseudo_header_sum(parsed.ip.source, parsed.ip.destination, engine::kIpProtocolTcp,
                                      static_cast<std::uint32_t>(segment.size()))) == kAllOnes;
}

struct Batch {
    int depth = 0;
    std::optional<Joiner> joiner;
};
thread_local Batch t_batch;

}  // namespace

std::optional<Tcp4Frame> parse_tcp4(wire::Bytes frame) {
    wire::ByteReader in(frame);
    if (!in.skip(kEtherTypeOffset))
        return std::nullopt;
    auto type = in.be_u16();
    Tcp4Frame parsed;
    parsed.ip_offset = kEthernetHeader;
    if (type && *type == kEtherTypeVlan) {
        if (!in.skip(sizeof(std::uint16_t)))
            return std::nullopt;
        type = in.be_u16();
        parsed.ip_offset += kVlanTag;
    }
    if (!type || *type != kEtherTypeIp)
        return std::nullopt;
    const auto ip = in.peek<engine::IpHeader>();
    if (!ip || ip->version() != kIpVersion4 || ip->protocol != engine::kIpProtocolTcp)
        return std::nullopt;
    const std::size_t ip_length = ip->header_length();
    const std::size_t total = ip->total_length;
    if (ip_length < sizeof(engine::IpHeader) || total < ip_length + sizeof(engine::TcpHeader) ||
        total > frame.size() - parsed.ip_offset)
        return std::nullopt;
    if ((ip->flags_offset & (engine::kIpMoreFragments | engine::kIpOffsetMask)) != 0)
        return std::nullopt;
    parsed.tcp_offset = parsed.ip_offset + ip_length;
    if (!in.seek(parsed.tcp_offset))
        return std::nullopt;
    const auto tcp = in.peek<engine::TcpHeader>();
    if (!tcp)
        return std::nullopt;
    const std::size_t tcp_length = (tcp->data_offset >> 4) * 4u;
    if (tcp_length < sizeof(engine::TcpHeader) || ip_length + tcp_length > total)
        return std::nullopt;
    parsed.payload_offset = parsed.tcp_offset + tcp_length;
    parsed.end = parsed.ip_offset + total;
    parsed.ip = *ip;
    parsed.tcp = *tcp;
    return parsed;
}

bool complete_checksum(const Header& header, std::span<std::uint8_t> frame) {
    const std::size_t start = header.checksum_start;
    const std::size_t field = start + header.checksum_offset;
    if (start > frame.size() || field + sizeof(std::uint16_t) > frame.size())
        return false;
    const auto value = internet_checksum(frame.subspan(start));
    put16(frame.data() + field, value == 0 ? kMangledZero : value);
    return true;
}

bool segment(const Header& header, wire::Bytes frame, FrameSink& sink) {
    const auto parsed = parse_tcp4(frame);
    const std::size_t size = header.segment_size;
    if (!parsed || size == 0)
        return false;
    const Tcp4Frame& f = *parsed;
    const std::size_t ip_length = f.tcp_offset - f.ip_offset;
    const std::size_t tcp_length = f.payload_offset - f.tcp_offset;
    const auto payload = frame.subspan(f.payload_offset, f.end - f.payload_offset);
    std::size_t made = 0;
    for (std::size_t done = 0; made == 0 || done < payload.size();) {
        const std::size_t part = std::min(size, payload.size() - done);
        const std::size_t length = f.payload_offset + part;
        const auto room = sink.room();
        if (room.size() < length)
            return false;
        std::memcpy(room.data(), frame.data(), f.payload_offset);
        std::memcpy(room.data() + f.payload_offset, payload.data() + done, part);
        const bool last = done + part >= payload.size();

        std::uint8_t* ip = room.data() + f.ip_offset;
        put16(ip + ip_at::kTotalLength, static_cast<std::uint32_t>(ip_length + tcp_length + part));
        put16(ip + ip_at::kIdentification, static_cast<std::uint16_t>(f.ip.identification + made));
        set_header_checksum({ip, ip_length});

        std::uint8_t* tcp = room.data() + f.tcp_offset;
        put32(tcp + tcp_at::kSequence, static_cast<std::uint32_t>(f.tcp.sequence + done));
        std::uint8_t flags = f.tcp.flags;
        if (!last)
            flags &= static_cast<std::uint8_t>(~(engine::tcp::kFin | engine::tcp::kPsh));
        if (made != 0)
            flags &= static_cast<std::uint8_t>(~kTcpCwr);
        tcp[tcp_at::kFlags] = flags;
        put16(tcp + tcp_at::kChecksum, 0);
        const auto covered = static_cast<std::uint32_t>(tcp_length + part);
        put16(tcp + tcp_at::kChecksum,
              internet_checksum({tcp, covered}, pseudo_header_sum(f.ip.source, f.ip.destination,
                                                                  engine::kIpProtocolTcp, covered)));

        sink.frame(length);
        ++made;
        done += part;
    }
    return true;
}

Joiner::Joiner(Write write) : write_(write), held_(kLargestFrame) {}

bool Joiner::continues(int fd, const Tcp4Frame& next, wire::Bytes frame) const {
    if (fd != fd_ || next.ip_offset != first_.ip_offset || next.tcp_offset != first_.tcp_offset ||
        next.payload_offset != first_.payload_offset)
        return false;
    const std::size_t payload = next.end - next.payload_offset;
    if (payload > segment_size_ || next.tcp.sequence != next_sequence_ ||
        length_ + payload - first_.ip_offset > kLargestDatagram)
        return false;
    const std::uint8_t* held = held_.data();
    const std::uint8_t* now = frame.data();
    // The link header whole; the IP header but for length, identification and checksum.
    if (std::memcmp(held, now, next.ip_offset) != 0)
        return false;
    const std::uint8_t* held_ip = held + next.ip_offset;
    const std::uint8_t* ip = now + next.ip_offset;
    const std::size_t ip_length = next.tcp_offset - next.ip_offset;
    if (std::memcmp(held_ip, ip, ip_at::kTotalLength) != 0 ||
        std::memcmp(held_ip + ip_at::kFlagsOffset, ip + ip_at::kFlagsOffset,
                    ip_at::kChecksum - ip_at::kFlagsOffset) != 0 ||
        std::memcmp(held_ip + ip_at::kSource, ip + ip_at::kSource, ip_length - ip_at::kSource) != 0)
        return false;
    // The host's segmentation counts identifications on; without DF they must already do so.
    if ((next.ip.flags_offset & kDontFragment) == 0 &&
        next.ip.identification != static_cast<std::uint16_t>(first_.ip.identification + count_))
        return false;
    // The TCP header but for sequence, flags and checksum: ports, acknowledgement, header
    // length, window, urgent pointer and every option alike.
    const std::uint8_t* held_tcp = held + next.tcp_offset;
    const std::uint8_t* tcp = now + next.tcp_offset;
    const std::size_t tcp_length = next.payload_offset - next.tcp_offset;
    return std::memcmp(held_tcp, tcp, tcp_at::kSequence) == 0 &&
           std::memcmp(held_tcp + tcp_at::kAcknowledgement, tcp + tcp_at::kAcknowledgement,
                       tcp_at::kFlags - tcp_at::kAcknowledgement) == 0 &&
           std::memcmp(held_tcp + tcp_at::kWindow, tcp + tcp_at::kWindow,
                       tcp_at::kChecksum - tcp_at::kWindow) == 0 &&
           std::memcmp(held_tcp + tcp_at::kUrgent, tcp + tcp_at::kUrgent, tcp_length - tcp_at::kUrgent) == 0;
}

bool Joiner::add(int fd, wire::Bytes frame) {
    const auto next = parse_tcp4(frame);
    // Plain acknowledged data only: PSH may end a run; SYN, FIN, RST, URG, ECE and CWR go alone.
    const bool joinable = next && (next->tcp.flags & ~engine::tcp::kPsh) == engine::tcp::kAck &&
                          next->end > next->payload_offset && (next->tcp.flags & (kTcpEce | kTcpCwr)) == 0 &&
                          checksums_valid(*next, frame);
    if (!joinable) {
        flush();
        return false;
    }
    const std::size_t payload = next->end - next->payload_offset;
    const bool ends_run = (next->tcp.flags & engine::tcp::kPsh) != 0;
    if (count_ != 0 && continues(fd, *next, frame)) {
        std::memcpy(held_.data() + length_, frame.data() + next->payload_offset, payload);
        length_ += payload;
        ++count_;
        next_sequence_ += static_cast<std::uint32_t>(payload);
        flags_ |= next->tcp.flags;
        if (payload < segment_size_ || ends_run)
            flush();
        return true;
    }
    flush();
    if (ends_run || next->end > held_.size())
        return false;
    std::memcpy(held_.data(), frame.data(), next->end);
    length_ = next->end;
    first_ = *next;
    fd_ = fd;
    count_ = 1;
    segment_size_ = static_cast<std::uint16_t>(payload);
    next_sequence_ = static_cast<std::uint32_t>(next->tcp.sequence + payload);
    flags_ = next->tcp.flags;
    return true;
}

void Joiner::flush() {
    if (count_ == 0)
        return;
    const std::size_t joined = count_;
    count_ = 0;
    const wire::Bytes frame(held_.data(), length_);
    if (joined == 1) {
        write_(fd_, Header{}, frame);
        return;
    }
    std::uint8_t* ip = held_.data() + first_.ip_offset;
    put16(ip + ip_at::kTotalLength, static_cast<std::uint32_t>(length_ - first_.ip_offset));
    set_header_checksum({ip, first_.tcp_offset - first_.ip_offset});
    // The host completes the checksum from the pseudo-header's sum in the field, as it does for
    // its own offloaded segments.
    std::uint8_t* tcp = held_.data() + first_.tcp_offset;
    tcp[tcp_at::kFlags] = flags_;
    put16(tcp + tcp_at::kChecksum,
          pseudo_header_sum(first_.ip.source, first_.ip.destination, engine::kIpProtocolTcp,
                            static_cast<std::uint32_t>(length_ - first_.tcp_offset)));
    Header header;
    header.flags = kNeedsChecksum;
    header.gso_type = kGsoTcp4;
    header.header_length = static_cast<std::uint16_t>(first_.payload_offset);
    header.segment_size = segment_size_;
    header.checksum_start = static_cast<std::uint16_t>(first_.tcp_offset);
    header.checksum_offset = static_cast<std::uint16_t>(tcp_at::kChecksum);
    write_(fd_, header, frame);
}

bool write_frame(int fd, const Header& header, wire::Bytes frame) {
    iovec parts[] = {{const_cast<Header*>(&header), sizeof header},
                     {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
    for (;;) {
        const auto written = ::writev(fd, parts, 2);
        if (written >= 0 || errno != EINTR)
            return written == static_cast<long>(sizeof header + frame.size());
    }
}

void batch_begin() {
    if (t_batch.depth++ == 0 && !t_batch.joiner)
        t_batch.joiner.emplace(write_frame);
}

void batch_end() {
    if (t_batch.depth > 0 && --t_batch.depth == 0)
        t_batch.joiner->flush();
}

Joiner* batch_joiner() {
    return t_batch.depth > 0 ? &*t_batch.joiner : nullptr;
}

}  // namespace korvell::linuxdrv::vnet
