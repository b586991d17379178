// What a cluster's control daemon and its node map hand the command channel: the first input
// byte chooses between a reply datagram (with the poll's node pairs, applied to a node map of
// two nodes) and the text of cluster.cf.
#include <cstdint>
#include <string_view>

#include "lib/libvpn/report.h"
#include "lib/libvpnapi/gorvak.h"

namespace api = korvell::vpnapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        korvell::vpn::set_report_sink([](std::uint32_t, auto) {});
        auto& s = api::gorvak();
        s.settings_read = true;
        s.exit = [](int) {};
        s.map = api::node_map_parse("node { id: 1 } node { id: 2 }");
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    const korvell::wire::Bytes input(data + 1, size - 1);
    if ((data[0] & 1) != 0) {
        if (const auto reply = api::gorvak_decode(input)) {
            api::gorvak_apply_poll(*reply);
            api::gorvak_node_notification(reply->data);
        }
    } else {
        const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
        if (auto map = api::node_map_parse(text))
            api::node_map_localise(*map, {{"eth0", 0x0100000A}});
    }
    return 0;
}
