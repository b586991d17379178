// A message received from another daemon. The first input byte chooses between a raw message
// (header and all as received) and an Add body behind a well-formed header, so that the fuzzer
// reaches the unpacking of the tunnel record and its key blocks, and the checks that a received
// tunnel must pass before use.
#include <algorithm>
#include <cstdint>

#include "lib/libvpn/report.h"
#include "lib/libvpnapi/channel.h"

namespace api = korvell::vpnapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        korvell::vpn::set_report_sink([](std::uint32_t, auto) {});
        return true;
    }();
    (void)quiet;
    static api::vpncomm_conn conn;
    if (size < 1)
        return 0;
    const korvell::wire::Bytes input(data + 1, size - 1);
    if ((data[0] & 1) != 0) {
        const std::size_t length = std::min(input.size(), conn.receive.size());
        std::copy_n(input.begin(), length, conn.receive.begin());
        conn.received_length = static_cast<std::uint32_t>(length);
    } else {
        const auto type = (data[0] & 2) != 0 ? api::MessageType::Update : api::MessageType::Add;
        const auto length = api::build_message(conn.receive, type, 1, 2, 7, input);
        if (!length)
            return 0;
        conn.received_length = static_cast<std::uint32_t>(*length);
    }
    if (!api::parse_header({conn.receive.data(), conn.received_length}))
        return 0;
    if (const auto tunnel = api::vpncomm_unpack_tunnel(conn)) {
        korvell::vpn::key_blocks_sound(*tunnel);
        korvell::vpn::tunnel_get_spis(*tunnel);
        korvell::vpn::extract_keys(*tunnel, 0);
        korvell::vpn::extract_keys(*tunnel, 1);
    }
    return 0;
}
