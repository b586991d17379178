// Which links a driver binding takes, and the Adapters setting that can name them.
#include "driver/linux/adapter_choice.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>

#include "driver/linux/tap.h"

namespace korvell::linuxdrv {
namespace {

LinkInfo link(std::string name, std::string kind = "", std::string slave_kind = "") {
    LinkInfo info;
    info.index = 2;
    info.name = std::move(name);
    info.type = ARPHRD_ETHER;
    info.flags = IFF_UP | IFF_RUNNING;
    info.kind = std::move(kind);
    info.slave_kind = std::move(slave_kind);
    return info;
}

TEST(AdapterChoice, EthernetLinksAreTakenButNeverLoopbackOrOurOwnDevices) {
    LinkInfo loopback = link("lo");
    loopback.type = ARPHRD_LOOPBACK;
    loopback.flags |= IFF_LOOPBACK;
    LinkInfo tunnel = link("tun0", "tun");
    tunnel.type = ARPHRD_NONE;
    struct Case {
        LinkInfo link;
        AdapterChoice choice;
        bool taken;
    };
    const Case cases[] = {
        {link("eth0"), {}, true},
        {link("veth1", "veth"), {}, true},
        {loopback, {}, false},
        {loopback, {{"lo"}, true}, false},
        {tunnel, {}, false},
        {link(tap_name(2, true)), {}, false},
        {link(tap_name(2, false)), {{tap_name(2, false)}, false}, false},
        {link("br0", "bridge"), {}, false},
        {link("eth1", "", "bridge"), {}, false},
        {link("br0", "bridge"), {{}, true}, true},
        {link("eth1", "", "bridge"), {{}, true}, true},
        {link("br0", "bridge"), {{"br0"}, false}, true},
        {link("eth0"), {{"eth1", "eth2"}, false}, false},
        {link("eth2"), {{"eth1", "eth2"}, false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.name + " " + c.link.kind + "/" + c.link.slave_kind);
        EXPECT_EQ(should_interpose(c.link, c.choice), c.taken);
    }
}

TEST(AdapterChoice, TheSettingSeparatesNamesByBlanksOrCommas) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(adapter_names(""), Names{});
    EXPECT_EQ(adapter_names(" , ,"), Names{});
    EXPECT_EQ(adapter_names("eth0"), Names{"eth0"});
    EXPECT_EQ(adapter_names("eth0,eth1 wlan0\tenp3s0 , "), (Names{"eth0", "eth1", "wlan0", "enp3s0"}));
}

}  // namespace
}  // namespace korvell::linuxdrv
