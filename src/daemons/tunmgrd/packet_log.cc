// Packet logging: with its switch on, each TCP SYN and each ICMP echo request or reply that passes
// a tunnel, either way, is reported with its addresses and the tunnel's handle.
#include <cstring>
#include <string>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libvpn/ip.h"
#include "lib/libvpn/report.h"

namespace korvell::tunmgrd {

namespace {

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kSourceAt = 12;
constexpr std::size_t kDestinationAt = 16;
constexpr std::size_t kTcpFlagsAt = 13;
constexpr std::uint8_t kTcpSynOnly = 0x02;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

std::uint32_t raw_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

}  // namespace

void log_packet(const Settings& settings, std::span<const std::uint8_t> ip, const vpn::Tunnel& tunnel) {
    if (!settings.log_tcp_syn && !settings.log_icmp_echo)
        return;
    if (ip.size() < vpn::ip::kMinHeader)
        return;
    const std::size_t hl = vpn::ip::header_length(ip);
    if (hl < vpn::ip::kMinHeader || hl > ip.size())
        return;
    const auto payload = ip.subspan(hl);
    const std::string source = dotted(raw_at(ip, kSourceAt));
    const std::string destination = dotted(raw_at(ip, kDestinationAt));
    const std::string name = vpn::handle_text(tunnel.record);
    const std::uint8_t protocol = ip[vpn::ip::kProtocolAt];
    if (settings.log_tcp_syn && protocol == kProtocolTcp && payload.size() > kTcpFlagsAt &&
        payload[kTcpFlagsAt] == kTcpSynOnly) {
        const std::string text = "src=" + source + "/" + std::to_string(vpn::ip::get16(payload, 0)) +
                                 " dst=" + destination + "/" + std::to_string(vpn::ip::get16(payload, 2)) +
                                 " proto=" + std::to_string(protocol) + "/tcp (via tunnel " + name + ")";
        vpn::report(msg::event::TunLogTcpSyn, {user::arg::text(msg::param::Slot1, text)});
    } else if (settings.log_icmp_echo && protocol == kProtocolIcmp && !payload.empty() &&
               (payload[0] == kEchoRequest || payload[0] == kEchoReply)) {
        const std::string text = "src=" + source + ", dst=" + destination + ", tunnel=" + name;
        vpn::report(payload[0] == kEchoRequest ? msg::event::TunLogEchoRequest : msg::event::TunLogEchoReply,
                    {user::arg::text(msg::param::Slot1, text)});
    }
}

}  // namespace korvell::tunmgrd
