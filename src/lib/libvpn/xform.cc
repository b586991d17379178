#include "lib/libvpn/xform.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/libuser/md5.h"
#include "lib/libvpn/ah_icv.h"
#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/ip.h"
#include "lib/libvpn/keyed_hash.h"
#include "lib/libvpn/report.h"

namespace korvell::vpn {

namespace arg = user::arg;

namespace {

constexpr std::size_t kOuterHeader = 20;
constexpr std::size_t kUdpWrap = 12;  // UDP header and four zero bytes in front of ESP
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kUdpDestinationPortAt = 2;
// A peer whose UDP port is not known yet is taken only from an unprivileged source port.
constexpr std::uint16_t kFirstUnprivilegedPort = 1024;
constexpr std::size_t kEspTrailer = 2;
constexpr std::size_t kMaxHeaderField = 64;
constexpr std::uint8_t kVersionIhl20 = 0x45;
constexpr std::uint8_t kOuterTtl = 255;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kFragmentBits = 0xBFFF;  // every bit but don't-fragment
constexpr std::size_t kIdAt = 4;
constexpr std::size_t kSourceAt = 12;
constexpr std::size_t kDestinationAt = 16;
constexpr std::uint16_t kLastIdentification = 65534;
constexpr std::uint16_t kFragNeededId = 0xFFFF;
constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpFragNeeded = 4;
constexpr std::size_t kIcmpQuoted = 8;

// AH: next header, payload length, reserved, SPI, optional sequence number, then the ICV.
constexpr std::size_t kAhFixed = 8;
constexpr std::size_t kAhIcvAt = 8;

// swIPe-style header: type, length / 4, policy, sequence, authenticator.
constexpr std::size_t kSwipeSequenceAt = 4;
constexpr std::size_t kSwipeAuthAt = 8;
constexpr std::size_t kSwipeKeyedHeader = 12;
constexpr std::size_t kSwipePlainHeader = 8;
constexpr std::size_t kSwipeCounterAt = 4;
constexpr std::size_t kSwipeKeyLengthAt = 12;
constexpr std::size_t kSwipeKeyAt = 14;
constexpr std::size_t kSwipeStateAt = 48;
constexpr std::size_t kSwipeScheduleAt = 136;
constexpr std::uint16_t kSwipeUsePrecomputed = 0x1;

constexpr std::uint16_t kAhOptionHmac = 0x2;
constexpr std::uint16_t kAhOptionKeyedMd5 = 0x4;
constexpr std::uint16_t kAhOptionCut = 0x20;
constexpr std::size_t kAhKeyLengthAt = 6;
constexpr std::size_t kAhKeyAt = 8;
constexpr std::size_t kAhInnerAt = 40;
constexpr std::size_t kAhKeyedStateAt = 76;
constexpr std::size_t kAhOuterMd5At = 128;
constexpr std::size_t kAhOuterSha1At = 136;

std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) << 24 | static_cast<std::uint32_t>(p[at + 1]) << 16 |
           static_cast<std::uint32_t>(p[at + 2]) << 8 | p[at + 3];
}
void put32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t le16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return b.size() < at + 2 ? 0 : static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return b.size() < at + 4 ? 0
                             : static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                                          static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// An address as it lies in the packet, for the address parameter (network order in memory).
std::uint32_t raw_address(std::span<const std::uint8_t> p, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, p.data() + at, sizeof v);
    return v;
}
std::uint32_t raw_of(const be32& field) {
    std::uint32_t v = 0;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

std::uint16_t kind_of(const TunnelSa& sa) {
    return static_cast<std::uint16_t>(sa.tunnel_type & ~static_cast<std::uint16_t>(TunnelKind::Compression));
}
bool is_swipe(std::uint16_t kind) {
    return kind == 0 || kind == 1 || kind == 3;
}

void write_outer(std::span<std::uint8_t> h, std::uint8_t tos, std::uint16_t id, std::uint8_t protocol,
                 std::size_t total, const TunnelSa& sa) {
    h[0] = kVersionIhl20;
    h[ip::kTosAt] = tos;
    ip::put16(h, ip::kTotalLengthAt, static_cast<std::uint16_t>(total));
    ip::put16(h, kIdAt, id);
    ip::put16(h, ip::kFragmentAt, 0);
    h[ip::kTtlAt] = kOuterTtl;
    h[ip::kProtocolAt] = protocol;
    std::memcpy(h.data() + kSourceAt, &sa.local_gateway, 4);
    std::memcpy(h.data() + kDestinationAt, &sa.remote_gateway, 4);
    ip::set_header_checksum(h.first(kOuterHeader));
}

// A sane IPv4 packet in the first `available` bytes: its header and total length fit.
bool inner_fits(std::span<const std::uint8_t> p, std::size_t available) {
    if (available < ip::kMinHeader || (p[0] >> 4) != 4)
        return false;
    const std::size_t hl = ip::header_length(p);
    const std::size_t total = ip::get16(p, ip::kTotalLengthAt);
    return hl >= ip::kMinHeader && total >= hl && total <= available;
}

struct AhSizes {
    std::size_t icv = 0;
    std::size_t length = 0;
    std::uint8_t payload_length = 0;
};
AhSizes ah_sizes(std::uint16_t ah_type, std::uint16_t option, bool sequence) {
    AhSizes s;
    if (ah_type != static_cast<std::uint16_t>(AhType::Md5) &&
        ah_type != static_cast<std::uint16_t>(AhType::Sha1))
        return s;
    const bool md5 = ah_type == static_cast<std::uint16_t>(AhType::Md5);
    s.icv = (option & kAhOptionCut) != 0 ? kIcvCut : md5 ? kMd5Size : kSha1Size;
    s.length = kAhFixed + (sequence ? 4 : 0) + s.icv;
    s.payload_length = static_cast<std::uint8_t>(s.length / 4 - 2);
    return s;
}

// The AH ICV of `data` into out; false when the option word names no method.
bool ah_mac(std::uint16_t ah_type, std::span<const std::uint8_t> block, std::span<const std::uint8_t> data,
            std::span<std::uint8_t, kSha1Size> out) {
    const std::uint16_t option = le16_at(block, 4);
    const std::size_t key_length = le16_at(block, kAhKeyLengthAt);
    if (key_length > kKeyCapacity || block.size() < kAhKeyAt + kKeyCapacity)
        return false;
    const auto key = block.subspan(kAhKeyAt, key_length);
    const unsigned flags = (option & kMethodStateFilled) != 0 ? kUsePrecomputed : 0;
    if (ah_type == static_cast<std::uint16_t>(AhType::Md5)) {
        if ((option & kAhOptionHmac) != 0) {
            if (block.size() < kAhOuterMd5At + kMd5StateSize)
                return false;
            Md5State inner, outer;
            std::memcpy(inner.data(), block.data() + kAhInnerAt, inner.size());
            std::memcpy(outer.data(), block.data() + kAhOuterMd5At, outer.size());
            hmac_md5(data, flags, key, inner, outer, out.first<kMd5Size>());
            return true;
        }
        if ((option & kAhOptionKeyedMd5) != 0) {
            if (block.size() < kAhKeyedStateAt + kMd5StateSize)
                return false;
            Md5State state;
            std::memcpy(state.data(), block.data() + kAhKeyedStateAt, state.size());
            keyed_md5(data, flags, key, state, out.first<kMd5Size>());
            return true;
        }
        return false;
    }
    if (ah_type == static_cast<std::uint16_t>(AhType::Sha1) && (option & kAhOptionHmac) != 0) {
        if (block.size() < kAhOuterSha1At + kSha1StateSize)
            return false;
        Sha1State inner, outer;
        std::memcpy(inner.data(), block.data() + kAhInnerAt, inner.size());
        std::memcpy(outer.data(), block.data() + kAhOuterSha1At, outer.size());
        hmac_sha1(data, flags, key, inner, outer, out);
        return true;
    }
    return false;
}

// MD5 of the swIPe key and `data`, folded to 32 bits.
std::uint32_t swipe_authenticator(std::span<const std::uint8_t> block, std::span<const std::uint8_t> data) {
    user::MD5_CTX context;
    if ((le16_at(block, 2) & kSwipeUsePrecomputed) != 0 && block.size() >= kSwipeStateAt + kMd5StateSize) {
        std::memcpy(&context, block.data() + kSwipeStateAt, sizeof context);
    } else {
        user::MD5Init(&context);
        const std::size_t key_length = std::min<std::size_t>(le16_at(block, kSwipeKeyLengthAt), kKeyCapacity);
        if (key_length != 0 && block.size() >= kSwipeKeyAt + key_length)
            user::MD5Update(&context, block.data() + kSwipeKeyAt, key_length);
    }
    if (!data.empty())
        user::MD5Update(&context, data.data(), data.size());
    std::array<std::uint8_t, kMd5Size> digest{};
    user::MD5Final(digest.data(), &context);
    return get32(digest, 0) ^ get32(digest, 4) ^ get32(digest, 8) ^ get32(digest, 12);
}

std::string hex_text(std::uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, value);
    return text;
}

std::size_t esp_header_expected(const EspLayout& layout, std::uint16_t option, bool sequence) {
    return 4 + (sequence ? 4 : 0) + esp_iv_length(layout, option);
}

}  // namespace

// One call's view of the packet and the direction.
struct Transforms::Work {
    PacketBuffer& pb;
    XformCall& call;
    Tunnel& tunnel;
    TunnelSa& sa;
    DirectionBlocks& blocks;
    bool sequence;
    std::uint16_t mode;

    // The view of a call that names a packet and a tunnel; a call without either is reported.
    static std::optional<Work> of(PacketBuffer& pb, XformCall& call) {
        if (pb.length == 0 || pb.buffer.empty()) {
            report(msg::event::XformNoPacket);
            return std::nullopt;
        }
        if (call.tunnel == nullptr || call.ciphers == nullptr || call.slot > 1) {
            report(msg::event::XformNoTunnel);
            return std::nullopt;
        }
        Tunnel& tunnel = *call.tunnel;
        return Work{pb,
                    call,
                    tunnel,
                    tunnel.direction(call.slot),
                    tunnel.blocks[call.slot],
                    (tunnel.record.transform_option & kOptionSequenceNumbers) != 0,
                    tunnel.record.mode};
    }

    // The IP header and the total length fit what the buffer holds; the packet is then cut to
    // its total length. A misfit is dropped.
    bool fits() const {
        const auto packet = p();
        const std::size_t hl = ip::header_length(packet);
        if (packet.size() < ip::kMinHeader || hl < ip::kMinHeader || hl > kMaxHeaderField ||
            hl > packet.size()) {
            drop(msg::event::XformBadHeaderLength);
            return false;
        }
        const std::size_t total = ip::get16(packet, ip::kTotalLengthAt);
        if (total <= hl || total > packet.size()) {
            drop(msg::event::XformBadTotalLength);
            return false;
        }
        pb.length = total;
        return true;
    }

    std::span<std::uint8_t> p() const { return pb.packet(); }
    std::size_t head_room() const { return pb.start; }
    std::size_t tail_room() const { return pb.buffer.size() - pb.start - pb.length; }

    void drop(msg::Id event, const std::string& detail = {}) const {
        const auto packet = p();
        const bool addressed = packet.size() >= ip::kMinHeader;
        report(event,
               {arg::address(msg::param::TunSource, addressed ? raw_address(packet, kSourceAt) : 0),
                arg::address(msg::param::TunDestination, addressed ? raw_address(packet, kDestinationAt) : 0),
                arg::protocol(msg::param::TunProtocol, addressed ? packet[ip::kProtocolAt] : 0),
                arg::hex(msg::param::TunTunnel, tunnel.record.tunnel_id),
                arg::text(msg::param::TunDetail, detail)});
    }
};

bool xform_prepare(const Tunnel& tunnel, std::size_t slot, bsafe::Direction direction, SaCiphers& out) {
    out = SaCiphers{};
    const auto& sa = tunnel.direction(slot);
    const auto& blocks = tunnel.blocks[slot];
    const std::uint16_t kind = kind_of(sa);
    const bool sequence = (tunnel.record.transform_option & kOptionSequenceNumbers) != 0;
    auto refuse = [&](const std::string& what) {
        report(
            msg::event::XformCipherSetupFailed,
            {arg::text(msg::param::Slot1, what), arg::hex(msg::param::TunTunnel, tunnel.record.tunnel_id)});
        return false;
    };
    if (has_esp(sa.tunnel_type)) {
        const auto layout = esp_layout(sa.esp_type);
        if (!layout) {
            report(msg::event::XformUnknownEspType,
                   {arg::text(msg::param::Slot1, "ESP Type=" + std::to_string(sa.esp_type)),
                    arg::hex(msg::param::TunTunnel, tunnel.record.tunnel_id)});
            return false;
        }
        if (blocks.esp.size() < esp_block_size(sa.esp_type) || blocks.esp.size() < 12)
            return refuse("ESP:" + std::to_string(sa.esp_type));
        const std::uint16_t option = le16_at(blocks.esp, kEspOptionAt);
        if (sa.esp_header_length != esp_header_expected(*layout, option, sequence))
            return refuse("ESP header " + std::to_string(sa.esp_header_length));
        if (esp_cipher_setup(*layout, blocks.esp, direction, out.esp) != bsafe::Ok)
            return refuse("ESP:" + std::to_string(sa.esp_type));
    }
    if (has_ah(sa.tunnel_type)) {
        const auto sizes = ah_sizes(sa.ah_type, le16_at(blocks.ah, 4), sequence);
        if (sizes.length == 0 || blocks.ah.size() < ah_block_size(sa.ah_type))
            return refuse("AH:" + std::to_string(sa.ah_type));
    }
    if (is_swipe(kind)) {
        const std::size_t header = sa.swipe_header_length;
        const bool keyed = sa.swipe_type != static_cast<std::uint16_t>(SwipeType::None);
        if (header != (keyed ? kSwipeKeyedHeader : kSwipePlainHeader) ||
            blocks.swipe.size() < swipe_block_size(sa.swipe_type) ||
            blocks.swipe.size() < kSwipePlainHeader + 4)
            return refuse("swIPe:" + std::to_string(sa.swipe_type));
        if (sa.swipe_type == static_cast<std::uint16_t>(SwipeType::Des)) {
            // The key with odd parity, as DES keys are given.
            std::array<std::uint8_t, bsafe::kDesKeySize> key{};
            std::copy_n(blocks.swipe.begin() + kSwipeKeyAt, key.size(), key.begin());
            for (auto& byte : key)
                if (std::popcount(byte) % 2 == 0)
                    byte ^= 0x80;
            const int result = bsafe::des_setup(key, direction, out.swipe_des);
            OPENSSL_cleanse(key.data(), key.size());
            if (result != bsafe::Ok)
                return refuse("swIPe DES");
        } else if (sa.swipe_type == static_cast<std::uint16_t>(SwipeType::Rc2)) {
            std::copy_n(blocks.swipe.begin() + kSwipeScheduleAt, out.rc2.bytes.size(), out.rc2.bytes.begin());
        }
    }
    return true;
}

Transforms::Transforms(const XformSettings& settings) : settings_(settings), ipcomp_(settings.ipcomp) {
    for (std::size_t i = 0; i < pad_table_.size(); ++i)
        pad_table_[i] = static_cast<std::uint8_t>(i + 1);
    if (RAND_bytes(iv_.data(), static_cast<int>(iv_.size())) != 1)
        iv_.fill(0);
}

void Transforms::set_iv(std::span<const std::uint8_t, 16> iv) {
    std::lock_guard hold(iv_mutex_);
    std::copy(iv.begin(), iv.end(), iv_.begin());
}
std::array<std::uint8_t, 16> Transforms::iv() const {
    std::lock_guard hold(iv_mutex_);
    return iv_;
}
void Transforms::set_identification(std::uint16_t next) {
    std::lock_guard hold(id_mutex_);
    identification_ = next;
}
std::uint16_t Transforms::next_identification() {
    std::lock_guard hold(id_mutex_);
    const std::uint16_t id = identification_;
    identification_ = id >= kLastIdentification ? 1 : static_cast<std::uint16_t>(id + 1);
    return id;
}

std::size_t Transforms::growth(const Tunnel& tunnel, std::size_t slot, std::size_t length) const {
    const auto& sa = tunnel.direction(slot);
    const auto& blocks = tunnel.blocks[slot];
    const std::uint16_t kind = kind_of(sa);
    const std::uint16_t mode = tunnel.record.mode;
    const bool sequence = (tunnel.record.transform_option & kOptionSequenceNumbers) != 0;
    const bool outer = mode != static_cast<std::uint16_t>(TunnelMode::Transport);
    std::size_t grow = 0;
    if (is_swipe(kind)) {
        grow = kOuterHeader + sa.swipe_header_length;
        const std::size_t ciphered = sa.swipe_header_length - kSwipeSequenceAt + length;
        if (sa.swipe_type == static_cast<std::uint16_t>(SwipeType::Des))
            grow += (8 - ciphered % 8) % 8;
        else if (sa.swipe_type == static_cast<std::uint16_t>(SwipeType::Rc2))
            grow += 8 - ciphered % 8;
        return grow;
    }
    if (has_esp(sa.tunnel_type)) {
        const auto layout = esp_layout(sa.esp_type);
        if (!layout)
            return 0;
        const std::uint16_t option = le16_at(blocks.esp, kEspOptionAt);
        const std::size_t block = (option & esp_option::Pad16) != 0 ? 16 : 8;
        // Tunnel form carries the whole packet; transport form its payload.
        const std::size_t payload = outer ? length : length - std::min(length, ip::kMinHeader);
        grow += (outer ? kOuterHeader : 0) + sa.esp_header_length +
                (block - (payload + kEspTrailer) % block) % block + kEspTrailer +
                esp_icv_length(*layout, option);
        if (mode == static_cast<std::uint16_t>(TunnelMode::Udp))
            grow += kUdpWrap;
    }
    if (has_ah(sa.tunnel_type)) {
        const auto sizes = ah_sizes(sa.ah_type, le16_at(blocks.ah, 4), sequence);
        if (sizes.length == 0)
            return 0;
        grow += sizes.length;
        if (kind == static_cast<std::uint16_t>(TunnelKind::Ah) && outer)
            grow += kOuterHeader;
    }
    if (kind != 16 && kind != 32 && kind != 48)
        return 0;
    return grow;
}

XformOutcome Transforms::encapsulate(PacketBuffer& pb, XformCall& call) {
    auto work = Work::of(pb, call);
    if (!work || !work->fits())
        return XformOutcome::Dropped;
    Work& w = *work;
    Tunnel& tunnel = w.tunnel;
    auto p = w.p();
    const std::size_t hl = ip::header_length(p);
    if (w.mode == static_cast<std::uint16_t>(TunnelMode::Udp) && remote_udp_port(tunnel.record) == 0) {
        w.drop(msg::event::XformNoUdpPort);
        return XformOutcome::Dropped;
    }
    if (w.sa.compression != 0) {
        const auto result = ipcomp_.compress(
            pb.buffer.subspan(pb.start), pb.length,
            static_cast<IpcompAlgorithm>(static_cast<std::uint16_t>(w.sa.compression)), w.sa.cpi);
        switch (result.status) {
            case IpcompStatus::Compressed:
            case IpcompStatus::SentUncompressed:
                pb.length = result.length;
                break;
            case IpcompStatus::UnknownAlgorithm:
                w.drop(msg::event::XformUnknownCompression, hex_text(result.value, 4));
                return XformOutcome::Dropped;
            case IpcompStatus::NoBuffer:
                w.drop(msg::event::XformNoCompressionBuffer);
                return XformOutcome::Dropped;
            default:
                w.drop(msg::event::XformBadTotalLength);
                return XformOutcome::Dropped;
        }
    }
    p = w.p();
    const std::size_t grow = growth(tunnel, call.slot, pb.length);
    const std::uint16_t kind = kind_of(w.sa);
    if (grow == 0) {
        w.drop(msg::event::XformUnsupported, hex_text(kind, 2));
        return XformOutcome::Dropped;
    }
    const bool dont_fragment = (ip::get16(p, ip::kFragmentAt) & kDontFragment) != 0;
    const bool path_mtu = !settings_.disable_path_mtu && w.sa.compression == 0 && dont_fragment;
    if (path_mtu && pb.length + grow > call.path_mtu)
        return fragmentation_needed(w, grow);
    if (settings_.disable_path_mtu_inner && dont_fragment) {
        ip::put16(p, ip::kFragmentAt,
                  static_cast<std::uint16_t>(ip::get16(p, ip::kFragmentAt) & ~kDontFragment));
        ip::set_header_checksum(p.first(hl));
    }
    if (pb.length + grow > ip::kMaxPacket) {
        w.drop(msg::event::XformTooLarge);
        return XformOutcome::Dropped;
    }
    // The growth is exact, so room is checked once for all of it.
    if (grow > w.head_room() + w.tail_room())
        return XformOutcome::Dropped;

    XformOutcome outcome = XformOutcome::Dropped;
    if (is_swipe(kind)) {
        outcome = swipe_output(w);
    } else if (kind == static_cast<std::uint16_t>(TunnelKind::Ah)) {
        if (w.mode == static_cast<std::uint16_t>(TunnelMode::Udp)) {
            w.drop(msg::event::XformUnsupported, "AH:" + std::to_string(w.sa.ah_type));
            return XformOutcome::Dropped;
        }
        outcome = ah_output(w, w.mode == static_cast<std::uint16_t>(TunnelMode::Tunnel));
    } else if (kind == static_cast<std::uint16_t>(TunnelKind::Esp)) {
        outcome = esp_output(w);
        if (outcome == XformOutcome::Done && w.mode == static_cast<std::uint16_t>(TunnelMode::Udp))
            outcome = udp_output(w);
    } else {
        if (w.mode == static_cast<std::uint16_t>(TunnelMode::Udp)) {
            w.drop(msg::event::XformUnsupported, hex_text(kind, 2));
            return XformOutcome::Dropped;
        }
        outcome = esp_output(w);
        if (outcome == XformOutcome::Done)
            outcome = ah_output(w, false);
    }
    if (outcome == XformOutcome::Done && path_mtu) {
        auto out = w.p();
        ip::put16(out, ip::kFragmentAt,
                  static_cast<std::uint16_t>(ip::get16(out, ip::kFragmentAt) | kDontFragment));
        ip::set_header_checksum(out.first(ip::header_length(out)));
    }
    return outcome;
}

XformOutcome Transforms::fragmentation_needed(Work& w, std::size_t grow) {
    auto p = w.p();
    const std::size_t hl = ip::header_length(p);
    const std::size_t quoted = std::min(hl + kIcmpQuoted, p.size());
    const std::size_t total = kOuterHeader + kIcmpQuoted + quoted;
    if (w.pb.start + total > w.pb.buffer.size())
        return XformOutcome::Dropped;
    std::array<std::uint8_t, kMaxHeaderField + kIcmpQuoted> copy{};
    std::copy_n(p.begin(), quoted, copy.begin());
    auto out = w.pb.buffer.subspan(w.pb.start, total);
    std::fill(out.begin(), out.end(), 0);
    out[0] = kVersionIhl20;
    ip::put16(out, ip::kTotalLengthAt, static_cast<std::uint16_t>(total));
    ip::put16(out, kIdAt, kFragNeededId);
    out[ip::kTtlAt] = kOuterTtl;
    out[ip::kProtocolAt] = kProtocolIcmp;
    std::memcpy(out.data() + kSourceAt, &w.call.interface_address, 4);
    std::copy_n(copy.begin() + kSourceAt, 4, out.begin() + kDestinationAt);
    ip::set_header_checksum(out.first(kOuterHeader));
    auto icmp = out.subspan(kOuterHeader);
    icmp[0] = kIcmpUnreachable;
    icmp[1] = kIcmpFragNeeded;
    const std::size_t next_hop = w.call.path_mtu > grow ? w.call.path_mtu - grow : 0;
    ip::put16(icmp, 6, static_cast<std::uint16_t>(next_hop));
    std::copy_n(copy.begin(), quoted, icmp.begin() + kIcmpQuoted);
    ip::put16(icmp, 2, ip::internet_checksum(icmp));
    w.pb.length = total;
    return XformOutcome::FragmentationNeeded;
}

// Moves the packet so that `front` bytes fit before it and `back` after it; false when the buffer
// cannot hold both.
static bool make_room(PacketBuffer& pb, std::size_t front, std::size_t back) {
    if (front + pb.length + back > pb.buffer.size())
        return false;
    std::size_t start = pb.start;
    if (start < front)
        start = front;
    if (start + pb.length + back > pb.buffer.size())
        start = pb.buffer.size() - back - pb.length;
    if (start != pb.start) {
        std::memmove(pb.buffer.data() + start, pb.buffer.data() + pb.start, pb.length);
        pb.start = start;
    }
    return true;
}

XformOutcome Transforms::esp_output(Work& w) {
    const auto layout = esp_layout(w.sa.esp_type);
    if (w.sa.esp_type == 0 || !layout) {
        w.drop(msg::event::XformUnsupported, "ESP:" + std::to_string(w.sa.esp_type));
        return XformOutcome::Dropped;
    }
    const auto& block = w.blocks.esp;
    const std::uint16_t option = le16_at(block, kEspOptionAt);
    const std::size_t esp_hl = w.sa.esp_header_length;
    const std::size_t iv_length = esp_iv_length(*layout, option);
    const std::size_t pad_block = (option & esp_option::Pad16) != 0 ? 16 : 8;
    const std::size_t icv = esp_icv_length(*layout, option);
    const bool tunnel_form = w.mode != static_cast<std::uint16_t>(TunnelMode::Transport);

    auto p = w.p();
    const std::size_t hl = ip::header_length(p);
    const std::uint8_t tos = p[ip::kTosAt];
    const std::uint8_t protocol = p[ip::kProtocolAt];
    const std::size_t payload = tunnel_form ? w.pb.length : w.pb.length - hl;
    const std::size_t pad = (pad_block - (payload + kEspTrailer) % pad_block) % pad_block;
    const std::size_t front = (tunnel_form ? kOuterHeader : 0) + esp_hl;
    const std::size_t back = pad + kEspTrailer + icv;
    if (!make_room(w.pb, front, back))
        return XformOutcome::Dropped;

    // Transport form: the IP header moves in front of the ESP header.
    std::size_t ip_start;
    if (tunnel_form) {
        ip_start = w.pb.start - front;
    } else {
        ip_start = w.pb.start - esp_hl;
        std::memmove(w.pb.buffer.data() + ip_start, w.pb.buffer.data() + w.pb.start, hl);
    }
    const std::size_t ip_hl = tunnel_form ? kOuterHeader : hl;
    const std::size_t total = ip_hl + esp_hl + payload + pad + kEspTrailer + icv;
    auto out = w.pb.buffer.subspan(ip_start, total);
    auto esp = out.subspan(ip_hl);
    put32(esp, 0, le32_at(block, kEspSpiAt));
    std::size_t at = 4;
    if (w.sequence) {
        put32(esp, at, w.call.sequence);
        at += 4;
        if ((w.tunnel.record.transform_option & kOptionExpireAtWrap) != 0 && w.call.sequence == 0xFFFFFFFF)
            w.call.expired = true;
    }
    std::array<std::uint8_t, 16> iv{};
    if (iv_length != 0) {
        const auto shared = this->iv();
        std::copy_n(shared.begin(), iv_length, esp.begin() + static_cast<std::ptrdiff_t>(at));
        if (iv_length == 4) {
            std::copy_n(shared.begin(), 4, iv.begin());
            for (std::size_t i = 0; i < 4; ++i)
                iv[4 + i] = static_cast<std::uint8_t>(~shared[i]);
        } else {
            std::copy_n(shared.begin(), iv_length, iv.begin());
        }
    }
    const std::size_t trailer = esp_hl + payload;
    std::copy_n(pad_table_.begin(), pad, esp.begin() + static_cast<std::ptrdiff_t>(trailer));
    esp[trailer + pad] = static_cast<std::uint8_t>(pad);
    esp[trailer + pad + 1] = tunnel_form ? kProtocolIpInIp : protocol;
    const std::size_t cipher_block = esp_cipher_block(layout->cipher);
    const std::size_t iv_size = cipher_block == 0 ? 0 : cipher_block;
    const int appended = esp_encrypt(w.sa.esp_type, block, w.call.ciphers->esp.get(),
                                     std::span(iv).first(iv_size), esp, trailer + pad + kEspTrailer, esp_hl);
    if (appended < 0) {
        w.drop(msg::event::XformEncryptFailed, "ESP:" + std::to_string(w.sa.esp_type));
        return XformOutcome::Dropped;
    }
    if (cipher_block != 0) {
        // The last ciphertext block becomes the next packet's IV.
        std::lock_guard hold(iv_mutex_);
        std::copy_n(esp.begin() + static_cast<std::ptrdiff_t>(trailer + pad + kEspTrailer - cipher_block),
                    cipher_block, iv_.begin());
    }
    if (tunnel_form) {
        write_outer(out, tos, next_identification(), kProtocolEsp, total, w.sa);
    } else {
        ip::put16(out, ip::kFragmentAt, 0);
        out[ip::kProtocolAt] = kProtocolEsp;
        ip::put16(out, ip::kTotalLengthAt, static_cast<std::uint16_t>(total));
        ip::set_header_checksum(out.first(hl));
    }
    w.pb.start = ip_start;
    w.pb.length = total;
    return XformOutcome::Done;
}

XformOutcome Transforms::udp_output(Work& w) {
    // The ESP packet's outer header gives way to a new header, the UDP header and four zero bytes.
    auto p = w.p();
    const std::uint8_t tos = p[ip::kTosAt];
    const std::uint16_t id = ip::get16(p, kIdAt);
    const std::size_t esp_length = w.pb.length - kOuterHeader;
    if (!make_room(w.pb, kUdpWrap, 0))
        return XformOutcome::Dropped;
    w.pb.start -= kUdpWrap;
    w.pb.length += kUdpWrap;
    auto out = w.p();
    write_outer(out, tos, id, kProtocolUdp, esp_length + kOuterHeader + kUdpWrap, w.sa);
    auto udp = out.subspan(kOuterHeader);
    ip::put16(udp, 0, local_udp_port(w.tunnel.record));
    ip::put16(udp, 2, remote_udp_port(w.tunnel.record));
    ip::put16(udp, 4, static_cast<std::uint16_t>(esp_length + kUdpWrap));
    ip::put16(udp, 6, 0);
    put32(udp, kUdpHeader, 0);
    return XformOutcome::Done;
}

XformOutcome Transforms::ah_output(Work& w, bool tunnel_form) {
    if (w.sa.ah_type == 0) {
        w.drop(msg::event::XformUnsupported, "AH:" + std::to_string(w.sa.ah_type));
        return XformOutcome::Dropped;
    }
    const auto& block = w.blocks.ah;
    const auto sizes = ah_sizes(w.sa.ah_type, le16_at(block, 4), w.sequence);
    if (sizes.length == 0) {
        w.drop(msg::event::XformUnsupported, "AH:" + std::to_string(w.sa.ah_type));
        return XformOutcome::Dropped;
    }
    auto p = w.p();
    const std::size_t hl = ip::header_length(p);
    const std::uint16_t fragment = ip::get16(p, ip::kFragmentAt);
    if (!tunnel_form && (fragment & kFragmentBits) != 0) {
        w.drop(msg::event::XformAhFragment, std::to_string(ip::get16(p, kIdAt)));
        return XformOutcome::Dropped;
    }
    const std::uint8_t next = tunnel_form ? kProtocolIpInIp : p[ip::kProtocolAt];
    const std::size_t front = (tunnel_form ? kOuterHeader : 0) + sizes.length;
    if (!make_room(w.pb, front, 0))
        return XformOutcome::Dropped;
    const std::size_t ip_hl = tunnel_form ? kOuterHeader : hl;
    const std::size_t ip_start = w.pb.start - front;
    if (!tunnel_form)
        std::memmove(w.pb.buffer.data() + ip_start, w.pb.buffer.data() + w.pb.start, hl);
    const std::size_t total = w.pb.length + front;
    auto out = w.pb.buffer.subspan(ip_start, total);
    if (tunnel_form) {
        write_outer(out, 0, next_identification(), kProtocolAh, total, w.sa);
    } else {
        out[ip::kProtocolAt] = kProtocolAh;
        ip::put16(out, ip::kTotalLengthAt, static_cast<std::uint16_t>(total));
    }
    auto ah = out.subspan(ip_hl, sizes.length);
    std::fill(ah.begin(), ah.end(), 0);
    ah[0] = next;
    ah[1] = sizes.payload_length;
    put32(ah, 4, le32_at(block, 0));
    if (w.sequence) {
        put32(ah, kAhFixed, w.call.sequence);
        if ((w.tunnel.record.transform_option & kOptionExpireAtWrap) != 0 && w.call.sequence == 0xFFFFFFFF)
            w.call.expired = true;
    }
    const auto icv = ah.subspan(sizes.length - sizes.icv, sizes.icv);
    std::array<std::uint8_t, kSha1Size> digest{};
    if (!ah_icv_over(out, icv, [&](std::span<const std::uint8_t> covered) {
            return ah_mac(w.sa.ah_type, block, covered, digest);
        }))
        return XformOutcome::Dropped;
    std::copy_n(digest.begin(), sizes.icv, icv.begin());
    ip::set_header_checksum(out.first(ip_hl));
    w.pb.start = ip_start;
    w.pb.length = total;
    return XformOutcome::Done;
}

XformOutcome Transforms::swipe_output(Work& w) {
    auto& block = w.blocks.swipe;
    const std::size_t sh = w.sa.swipe_header_length;
    const std::uint16_t type = w.sa.swipe_type;
    const std::size_t inner = w.pb.length;
    const std::size_t ciphered = sh - kSwipeSequenceAt + inner;
    std::size_t pad = 0;
    if (type == static_cast<std::uint16_t>(SwipeType::Des))
        pad = (8 - ciphered % 8) % 8;
    else if (type == static_cast<std::uint16_t>(SwipeType::Rc2))
        pad = 8 - ciphered % 8;
    if (!make_room(w.pb, kOuterHeader + sh, pad))
        return XformOutcome::Dropped;
    const std::size_t ip_start = w.pb.start - kOuterHeader - sh;
    const std::size_t total = kOuterHeader + sh + inner + pad;
    auto out = w.pb.buffer.subspan(ip_start, total);
    auto sw = out.subspan(kOuterHeader);
    std::fill_n(sw.begin(), sh, 0);
    sw[0] = static_cast<std::uint8_t>(kind_of(w.sa));
    sw[1] = static_cast<std::uint8_t>(sh / 4);
    ip::put16(sw, 2, le16_at(block, 0));
    const std::uint32_t sequence = le32_at(block, kSwipeCounterAt) + 1;
    for (std::size_t i = 0; i < 4; ++i)
        block[kSwipeCounterAt + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    put32(sw, kSwipeSequenceAt, sequence);
    if (type != static_cast<std::uint16_t>(SwipeType::None))
        put32(sw, kSwipeAuthAt, swipe_authenticator(block, sw.first(sh + inner)));
    auto range = sw.subspan(kSwipeSequenceAt, ciphered + pad);
    if (type == static_cast<std::uint16_t>(SwipeType::Des)) {
        std::fill_n(range.end() - static_cast<std::ptrdiff_t>(pad), pad, 0);
        const std::array<std::uint8_t, 8> zero{};
        if (!w.call.ciphers->swipe_des ||
            w.call.ciphers->swipe_des->cbc(range.data(), range.data(), range.size(), zero) != bsafe::Ok) {
            w.drop(msg::event::XformEncryptFailed, "swIPe DES");
            return XformOutcome::Dropped;
        }
    } else if (type == static_cast<std::uint16_t>(SwipeType::Rc2)) {
        std::fill_n(range.end() - static_cast<std::ptrdiff_t>(pad), pad, static_cast<std::uint8_t>(pad));
        std::array<std::uint8_t, kRc2Block> iv{};
        rc2_cbc(range, range, w.call.ciphers->rc2, iv, Rc2Direction::Encrypt);
    }
    write_outer(out, 0, next_identification(), kProtocolSwipe, total, w.sa);
    w.pb.start = ip_start;
    w.pb.length = total;
    return XformOutcome::Done;
}

XformOutcome Transforms::decapsulate(PacketBuffer& pb, XformCall& call) {
    auto work = Work::of(pb, call);
    if (!work || !work->fits())
        return XformOutcome::Dropped;
    Work& w = *work;
    Tunnel& tunnel = w.tunnel;
    auto p = w.p();
    const std::uint16_t kind = kind_of(w.sa);
    XformOutcome outcome = XformOutcome::Dropped;
    if (is_swipe(kind)) {
        outcome = swipe_input(w);
    } else if (kind == static_cast<std::uint16_t>(TunnelKind::Ah)) {
        if (w.sa.ah_type == 0 || w.mode == static_cast<std::uint16_t>(TunnelMode::Udp)) {
            w.drop(msg::event::XformUnsupported, "AH:" + std::to_string(w.sa.ah_type));
            return XformOutcome::Dropped;
        }
        outcome = ah_input(w, w.mode == static_cast<std::uint16_t>(TunnelMode::Tunnel));
    } else if (kind == static_cast<std::uint16_t>(TunnelKind::Esp)) {
        if (w.sa.esp_type == 0) {
            w.drop(msg::event::XformUnsupported, "ESP:0");
            return XformOutcome::Dropped;
        }
        outcome = esp_input(w);
    } else if (kind == static_cast<std::uint16_t>(TunnelKind::AhEsp) &&
               w.mode != static_cast<std::uint16_t>(TunnelMode::Udp)) {
        outcome = ah_input(w, false);
        if (outcome == XformOutcome::Done)
            outcome = esp_input(w);
    } else {
        w.drop(msg::event::XformUnsupported, hex_text(kind, 2));
        return XformOutcome::Dropped;
    }
    if (outcome != XformOutcome::Done)
        return outcome;

    p = w.p();
    if (p[ip::kProtocolAt] == ip::kProtocolIpcomp) {
        if (w.sa.compression == 0) {
            w.drop(msg::event::XformCompressedUnexpected);
            return XformOutcome::Dropped;
        }
        const auto result = ipcomp_.expand(
            pb.buffer.subspan(pb.start), pb.length,
            static_cast<IpcompAlgorithm>(static_cast<std::uint16_t>(w.sa.compression)), w.sa.cpi);
        switch (result.status) {
            case IpcompStatus::Expanded:
                pb.length = result.length;
                break;
            case IpcompStatus::CpiMismatch:
                w.drop(msg::event::XformSpiMismatch, "IPCOMP");
                return XformOutcome::Dropped;
            case IpcompStatus::AlgorithmMismatch:
                w.drop(msg::event::XformCompressionMismatch, hex_text(result.value, 4));
                return XformOutcome::Dropped;
            case IpcompStatus::UnknownAlgorithm:
                w.drop(msg::event::XformUnknownCompression, hex_text(result.value, 4));
                return XformOutcome::Dropped;
            case IpcompStatus::NoBuffer:
                w.drop(msg::event::XformNoCompressionBuffer);
                return XformOutcome::Dropped;
            case IpcompStatus::TooLong:
                w.drop(msg::event::XformExpandedTooLong, std::to_string(result.value));
                return XformOutcome::Dropped;
            case IpcompStatus::Malformed:
                w.drop(msg::event::XformShortPacket, "IPCOMP");
                return XformOutcome::Dropped;
            default:
                w.drop(msg::event::XformExpandFailed);
                return XformOutcome::Dropped;
        }
        p = w.p();
    }
    if ((tunnel.record.handle >> 24) == kHandleClearDontFragment &&
        (ip::get16(p, ip::kFragmentAt) & kDontFragment) != 0) {
        ip::put16(p, ip::kFragmentAt,
                  static_cast<std::uint16_t>(ip::get16(p, ip::kFragmentAt) & ~kDontFragment));
        ip::set_header_checksum(p.first(ip::header_length(p)));
    }
    return XformOutcome::Done;
}

XformOutcome Transforms::esp_input(Work& w) {
    if (w.mode == static_cast<std::uint16_t>(TunnelMode::Udp)) {
        auto p = w.p();
        const std::size_t hl = ip::header_length(p);
        int code = 0;
        if (hl < ip::kMinHeader || w.pb.length < hl + kUdpWrap)
            code = 1;
        else if (p[ip::kProtocolAt] != kProtocolUdp)
            code = 2;
        else if (ip::get16(p, hl + kUdpDestinationPortAt) != local_udp_port(w.tunnel.record))
            code = 3;
        else if (remote_udp_port(w.tunnel.record) == 0 && ip::get16(p, hl) < kFirstUnprivilegedPort)
            code = 4;
        else if (remote_udp_port(w.tunnel.record) != 0 &&
                 ip::get16(p, hl) != remote_udp_port(w.tunnel.record))
            code = 5;
        if (code != 0) {
            w.drop(msg::event::XformUnsupported,
                   "ESP:" + std::to_string(w.sa.esp_type) + " check " + std::to_string(code));
            return XformOutcome::Dropped;
        }
        const std::uint16_t source_port = ip::get16(p, hl);
        std::array<std::uint8_t, kOuterHeader> header{};
        std::copy_n(p.begin(), kOuterHeader, header.begin());
        const std::size_t strip = hl + kUdpWrap - kOuterHeader;
        w.pb.start += strip;
        w.pb.length -= strip;
        auto out = w.p();
        std::copy(header.begin(), header.end(), out.begin());
        out[0] = kVersionIhl20;
        out[ip::kProtocolAt] = kProtocolEsp;
        ip::put16(out, ip::kTotalLengthAt, static_cast<std::uint16_t>(w.pb.length));
        ip::set_header_checksum(out.first(kOuterHeader));
        if (source_port >= kFirstUnprivilegedPort && remote_udp_port(w.tunnel.record) == 0)
            set_remote_udp_port(w.tunnel.record, source_port);
    }
    auto p = w.p();
    const std::size_t hl = ip::header_length(p);
    if (p[ip::kProtocolAt] != kProtocolEsp) {
        w.drop(msg::event::XformWrongProtocol, "ESP");
        return XformOutcome::Dropped;
    }
    const auto layout = esp_layout(w.sa.esp_type);
    if (!layout) {
        w.drop(msg::event::XformUnsupported, "ESP:" + std::to_string(w.sa.esp_type));
        return XformOutcome::Dropped;
    }
    const auto& block = w.blocks.esp;
    const std::uint16_t option = le16_at(block, kEspOptionAt);
    const std::size_t esp_hl = w.sa.esp_header_length;
    const std::size_t icv = esp_icv_length(*layout, option);
    const std::size_t cipher_block = esp_cipher_block(layout->cipher);
    const std::size_t unit = cipher_block == 0 ? 4 : cipher_block;
    if (w.pb.length < hl + esp_hl + icv + unit) {
        w.drop(msg::event::XformShortPacket, "ESP");
        return XformOutcome::Dropped;
    }
    const std::size_t ciphered = w.pb.length - hl - esp_hl - icv;
    if (ciphered % unit != 0) {
        w.drop(msg::event::XformNotWholeBlocks);
        return XformOutcome::Dropped;
    }
    auto esp = p.subspan(hl);
    if (get32(esp, 0) != le32_at(block, kEspSpiAt)) {
        w.drop(msg::event::XformSpiMismatch, "ESP");
        return XformOutcome::Dropped;
    }
    const std::size_t iv_at = 4 + (w.sequence ? 4 : 0);
    const std::size_t iv_length = esp_iv_length(*layout, option);
    std::array<std::uint8_t, 16> iv{};
    if (iv_length == 4) {
        std::copy_n(esp.begin() + iv_at, 4, iv.begin());
        for (std::size_t i = 0; i < 4; ++i)
            iv[4 + i] = static_cast<std::uint8_t>(~esp[iv_at + i]);
    } else {
        std::copy_n(esp.begin() + static_cast<std::ptrdiff_t>(iv_at), iv_length, iv.begin());
    }
    const int found = esp_decrypt(w.sa.esp_type, block, w.call.ciphers->esp.get(),
                                  std::span(iv).first(cipher_block), esp, esp_hl);
    if (found == static_cast<int>(EspHookError::IcvMismatch)) {
        w.drop(msg::event::XformIcvMismatch);
        return XformOutcome::Dropped;
    }
    if (found == static_cast<int>(EspHookError::CipherFailed)) {
        w.drop(msg::event::XformCipherFailed, "ESP:" + std::to_string(w.sa.esp_type));
        return XformOutcome::Dropped;
    }
    if (found < 0)
        return XformOutcome::Dropped;
    const auto payload = esp.subspan(esp_hl, ciphered);
    const std::uint8_t next = payload[ciphered - 1];
    const std::size_t pad = payload[ciphered - 2];
    if (pad + kEspTrailer > ciphered) {
        w.drop(msg::event::XformBadPadding, std::to_string(pad));
        return XformOutcome::Dropped;
    }
    const std::size_t inner = ciphered - pad - kEspTrailer;
    if (w.sequence && settings_.check_esp_padding != 0 && pad > 0) {
        const auto padding = payload.subspan(inner, pad);
        if (settings_.check_esp_padding == 2) {
            std::string shown;
            for (std::size_t i = 0; i < std::min<std::size_t>(pad, 15); ++i) {
                char byte[3];
                std::snprintf(byte, sizeof byte, "%02x", padding[i]);
                shown += byte;
            }
            w.drop(msg::event::XformPadShown, shown);
        }
        if (!std::equal(padding.begin(), padding.end(), pad_table_.begin())) {
            w.drop(msg::event::XformBadPadding, std::to_string(pad));
            return XformOutcome::Dropped;
        }
    }
    const bool tunnel_form = w.mode != static_cast<std::uint16_t>(TunnelMode::Transport);
    if (tunnel_form) {
        if (next != kProtocolIpInIp) {
            w.drop(msg::event::XformWrongNextHeader, std::to_string(next));
            return XformOutcome::Dropped;
        }
        if (!inner_fits(payload, inner)) {
            w.drop(msg::event::XformResultTooLong);
            return XformOutcome::Dropped;
        }
        w.pb.start += hl + esp_hl;
        w.pb.length = ip::get16(payload, ip::kTotalLengthAt);
        return XformOutcome::Done;
    }
    if (next == kProtocolIpInIp) {
        w.drop(msg::event::XformWrongNextHeader, std::to_string(next));
        return XformOutcome::Dropped;
    }
    std::memmove(p.data() + esp_hl, p.data(), hl);
    w.pb.start += esp_hl;
    w.pb.length = hl + inner;
    auto out = w.p();
    out[ip::kProtocolAt] = next;
    ip::put16(out, ip::kTotalLengthAt, static_cast<std::uint16_t>(w.pb.length));
    ip::set_header_checksum(out.first(hl));
    return XformOutcome::Done;
}

XformOutcome Transforms::ah_input(Work& w, bool tunnel_form) {
    auto p = w.p();
    const std::size_t hl = ip::header_length(p);
    if (p[ip::kProtocolAt] != kProtocolAh) {
        w.drop(msg::event::XformWrongProtocol, "authentication");
        return XformOutcome::Dropped;
    }
    const auto& block = w.blocks.ah;
    const auto sizes = ah_sizes(w.sa.ah_type, le16_at(block, 4), w.sequence);
    if (sizes.length == 0) {
        w.drop(msg::event::XformUnsupported, "AH:" + std::to_string(w.sa.ah_type));
        return XformOutcome::Dropped;
    }
    if (w.pb.length < hl + sizes.length + (tunnel_form ? ip::kMinHeader : 1)) {
        w.drop(msg::event::XformShortPacket, "AH");
        return XformOutcome::Dropped;
    }
    auto ah = p.subspan(hl, sizes.length);
    if (ah[1] != sizes.payload_length || get32(ah, 4) != le32_at(block, 0)) {
        w.drop(msg::event::XformSpiMismatch, "AH");
        return XformOutcome::Dropped;
    }
    const auto icv = ah.subspan(sizes.length - sizes.icv, sizes.icv);
    std::array<std::uint8_t, kSha1Size> digest{};
    if (!ah_icv_over(p, icv, [&](std::span<const std::uint8_t> covered) {
            return ah_mac(w.sa.ah_type, block, covered, digest);
        }))
        return XformOutcome::Dropped;
    if (CRYPTO_memcmp(digest.data(), icv.data(), sizes.icv) != 0) {
        w.drop(msg::event::XformIcvMismatch);
        return XformOutcome::Dropped;
    }
    const std::uint8_t next = ah[0];
    const std::size_t rest = w.pb.length - hl - sizes.length;
    if (tunnel_form) {
        if (next != kProtocolIpInIp) {
            w.drop(msg::event::XformWrongNextHeader, std::to_string(next));
            return XformOutcome::Dropped;
        }
        const auto inner = p.subspan(hl + sizes.length);
        if (!inner_fits(inner, rest)) {
            w.drop(msg::event::XformResultTooLong);
            return XformOutcome::Dropped;
        }
        w.pb.start += hl + sizes.length;
        w.pb.length = ip::get16(inner, ip::kTotalLengthAt);
        return XformOutcome::Done;
    }
    if (next == kProtocolIpInIp) {
        w.drop(msg::event::XformWrongNextHeader, std::to_string(next));
        return XformOutcome::Dropped;
    }
    std::memmove(p.data() + sizes.length, p.data(), hl);
    w.pb.start += sizes.length;
    w.pb.length = hl + rest;
    auto out = w.p();
    out[ip::kProtocolAt] = next;
    ip::put16(out, ip::kTotalLengthAt, static_cast<std::uint16_t>(w.pb.length));
    ip::set_header_checksum(out.first(hl));
    return XformOutcome::Done;
}

XformOutcome Transforms::swipe_input(Work& w) {
    auto p = w.p();
    const std::size_t hl = ip::header_length(p);
    const auto& block = w.blocks.swipe;
    const std::size_t sh = w.sa.swipe_header_length;
    const std::uint16_t type = w.sa.swipe_type;
    if (p[ip::kProtocolAt] != kProtocolSwipe) {
        w.drop(msg::event::XformWrongProtocol, "swIPe");
        return XformOutcome::Dropped;
    }
    if (sh < kSwipePlainHeader || w.pb.length < hl + sh + ip::kMinHeader) {
        w.drop(msg::event::XformShortPacket, "swIPe");
        return XformOutcome::Dropped;
    }
    auto sw = p.subspan(hl);
    const std::size_t after = w.pb.length - hl - sh;
    if (type == static_cast<std::uint16_t>(SwipeType::Rc2) ||
        type == static_cast<std::uint16_t>(SwipeType::Des)) {
        if ((after + sh - kSwipeSequenceAt) % 8 != 0) {
            w.drop(msg::event::XformNotWholeBlocks);
            return XformOutcome::Dropped;
        }
        auto range = sw.subspan(kSwipeSequenceAt, after + sh - kSwipeSequenceAt);
        if (type == static_cast<std::uint16_t>(SwipeType::Des)) {
            const std::array<std::uint8_t, 8> zero{};
            if (!w.call.ciphers->swipe_des ||
                w.call.ciphers->swipe_des->cbc(range.data(), range.data(), range.size(), zero) != bsafe::Ok) {
                w.drop(msg::event::XformCipherFailed, "swIPe DES");
                return XformOutcome::Dropped;
            }
        } else {
            std::array<std::uint8_t, kRc2Block> iv{};
            rc2_cbc(range, range, w.call.ciphers->rc2, iv, Rc2Direction::Decrypt);
        }
    }
    const auto inner = sw.subspan(sh);
    if (!inner_fits(inner, after)) {
        w.drop(msg::event::XformResultTooLong);
        return XformOutcome::Dropped;
    }
    const std::size_t inner_length = ip::get16(inner, ip::kTotalLengthAt);
    if (type != static_cast<std::uint16_t>(SwipeType::None)) {
        if (sh < kSwipeKeyedHeader) {
            w.drop(msg::event::XformShortPacket, "swIPe");
            return XformOutcome::Dropped;
        }
        const std::uint32_t received = get32(sw, kSwipeAuthAt);
        put32(sw, kSwipeAuthAt, 0);
        const std::uint32_t computed = swipe_authenticator(block, sw.first(sh + inner_length));
        put32(sw, kSwipeAuthAt, received);
        if (computed != received) {
            w.drop(msg::event::XformIcvMismatch);
            return XformOutcome::Dropped;
        }
    }
    w.pb.start += hl + sh;
    w.pb.length = inner_length;
    return XformOutcome::Done;
}

bool exit_check(std::span<const std::uint8_t> packet, const Tunnel& tunnel, std::size_t slot,
                bool allow_icmp) {
    if (packet.size() < ip::kMinHeader || slot > 1)
        return false;
    const auto& own = tunnel.direction(slot);
    const auto& other = tunnel.direction(1 - slot);
    auto in = [](std::uint32_t address, const TunnelSa& sa) {
        return (address & raw_of(sa.mask)) == (raw_of(sa.network) & raw_of(sa.mask));
    };
    const std::uint32_t source = raw_address(packet, kSourceAt);
    const std::uint32_t destination = raw_address(packet, kDestinationAt);
    if (in(destination, own) && in(source, other))
        return true;
    if (!allow_icmp || packet[ip::kProtocolAt] != kProtocolIcmp)
        return false;
    const std::size_t hl = ip::header_length(packet);
    if (hl < ip::kMinHeader || packet.size() < hl + 8 + ip::kMinHeader)
        return false;
    const std::uint8_t type = packet[hl];
    if (type != 3 && type != 4 && type != 11 && type != 12)
        return false;
    const auto quoted = packet.subspan(hl + 8);
    return in(destination, own) && in(raw_address(quoted, kSourceAt), own) &&
           in(raw_address(quoted, kDestinationAt), other);
}

}  // namespace korvell::vpn
