#include "driver/linux/adapter_choice.h"

#include <linux/if.h>
#include <linux/if_arp.h>

#include <algorithm>
#include <sstream>

#include "driver/linux/tap.h"

namespace korvell::linuxdrv {

bool should_interpose(const LinkInfo& link, const AdapterChoice& choice) {
    if (is_our_tap(link.name) || (link.flags & IFF_LOOPBACK) || link.type != ARPHRD_ETHER)
        return false;
    if (!choice.named.empty())
        return std::find(choice.named.begin(), choice.named.end(), link.name) != choice.named.end();
    if (link.kind == "bridge" || link.slave_kind == "bridge")
        return choice.bridges;
    return true;
}

std::vector<std::string> adapter_names(std::string_view setting) {
    std::string names(setting);
    std::replace(names.begin(), names.end(), ',', ' ');
    std::istringstream list(names);
    std::vector<std::string> result;
    for (std::string name; list >> name;)
        result.push_back(name);
    return result;
}

}  // namespace korvell::linuxdrv
