// The IPsec transforms: one IP packet turned into its protected form for a tunnel direction and
// back. AH, ESP, AH over ESP, IPComp in front of either, ESP in UDP, and the swIPe-style transform
// (IP protocol 94), in tunnel or transport form. Packets are rewritten in place inside a buffer
// with head and tail room; a dropped packet is reported and leaves the tunnel as it was, except
// for the expiry mark of the sequence-number rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "lib/libbsafe/cipher.h"
#include "lib/libvpn/ipcomp.h"
#include "lib/libvpn/rc2.h"
#include "lib/libvpn/tunnel_record.h"

namespace korvell::vpn {

inline constexpr std::uint32_t kOptionExpireAtWrap = 0x1000;
inline constexpr std::uint8_t kProtocolIpInIp = 4;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kProtocolEsp = 50;
inline constexpr std::uint8_t kProtocolAh = 51;
inline constexpr std::uint8_t kProtocolSwipe = 94;
inline constexpr std::uint16_t kUdpEncapsulationPort = 786;
// Top byte of a record's handle word that asks for the don't-fragment bit to be cleared on arrival.
inline constexpr std::uint32_t kHandleClearDontFragment = 4;

// The record's two UDP ports (network order on the wire): the gateway's at offset 20, ours at 22.
inline std::uint16_t remote_udp_port(const TunnelRecord& r) {
    return r.udp_port_client;
}
inline std::uint16_t local_udp_port(const TunnelRecord& r) {
    return r.udp_port_gateway;
}
inline void set_remote_udp_port(TunnelRecord& r, std::uint16_t port) {
    r.udp_port_client = port;
}
inline void set_local_udp_port(TunnelRecord& r, std::uint16_t port) {
    r.udp_port_gateway = port;
}

struct XformSettings {
    bool disable_path_mtu = true;         // vpn.disable_path_mtu
    bool disable_path_mtu_inner = false;  // vpn.disable_path_mtu_inner
    int check_esp_padding = 0;            // tunmgrd.check_esp_padding: 1 check, 2 also show
    IpcompSettings ipcomp;
};

// The cipher state of one tunnel direction, made from its key blocks when the tunnel is added and
// used under the tunnel's lock.
struct SaCiphers {
    std::unique_ptr<bsafe::CipherObject> esp;
    std::unique_ptr<bsafe::CipherObject> swipe_des;
    Rc2Schedule rc2{};
};

// Checks direction `slot`'s header lengths against its transform and makes its cipher objects,
// encrypting or decrypting. False (reported) when the direction cannot be used.
bool xform_prepare(const Tunnel& tunnel, std::size_t slot, bsafe::Direction direction, SaCiphers& out);

// A packet at `start` inside `buffer`; the room before and after it is head and tail room.
struct PacketBuffer {
    std::span<std::uint8_t> buffer;
    std::size_t start = 0;
    std::size_t length = 0;
    std::span<std::uint8_t> packet() const { return buffer.subspan(start, length); }
};

enum class XformOutcome { Done, Dropped, FragmentationNeeded };

// One call's tunnel direction and what it hands back.
struct XformCall {
    Tunnel* tunnel = nullptr;
    SaCiphers* ciphers = nullptr;
    std::size_t slot = 0;
    std::uint32_t sequence = 0;           // outbound: the number the driver gave
    std::uint32_t interface_address = 0;  // source of a fragmentation-needed answer (network order)
    std::uint16_t path_mtu = 1500;
    bool expired = false;  // out: the sequence number reached its last value
};

class Transforms {
  public:
    explicit Transforms(const XformSettings& settings);

    XformOutcome encapsulate(PacketBuffer& packet, XformCall& call);
    XformOutcome decapsulate(PacketBuffer& packet, XformCall& call);

    // The exact bytes a packet of `length` grows by on this direction, or 0 for an unknown kind.
    std::size_t growth(const Tunnel& tunnel, std::size_t slot, std::size_t length) const;

    // Shared outer-header identification and chained IV, for tests that need fixed values.
    void set_iv(std::span<const std::uint8_t, 16> iv);
    std::array<std::uint8_t, 16> iv() const;
    void set_identification(std::uint16_t next);

    const XformSettings& settings() const { return settings_; }

  private:
    struct Work;
    XformOutcome esp_output(Work& w);
    XformOutcome ah_output(Work& w, bool tunnel_form);
    XformOutcome udp_output(Work& w);
    XformOutcome swipe_output(Work& w);
    XformOutcome esp_input(Work& w);
    XformOutcome ah_input(Work& w, bool tunnel_form);
    XformOutcome swipe_input(Work& w);
    XformOutcome fragmentation_needed(Work& w, std::size_t growth);
    std::uint16_t next_identification();

    XformSettings settings_;
    Ipcomp ipcomp_;
    std::array<std::uint8_t, 255> pad_table_{};
    mutable std::mutex iv_mutex_;
    std::array<std::uint8_t, 16> iv_{};
    std::mutex id_mutex_;
    std::uint16_t identification_ = 1;
};

// The exit check: the decapsulated packet's destination must lie in slot s's protected network and
// its source in the other slot's, or, when `allow_icmp`, it is an ICMP error about a packet of the
// local network. True when it may leave the tunnel.
bool exit_check(std::span<const std::uint8_t> packet, const Tunnel& tunnel, std::size_t slot,
                bool allow_icmp);

}  // namespace korvell::vpn
