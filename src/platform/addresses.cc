#include "platform/addresses.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

namespace korvell::platform {
namespace {

constexpr unsigned kIpv4Bits = 32;

struct SocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

// The attributes of one message, by type; a later one of a type replaces an earlier one.
struct Attributes {
    const nlattr* by_type[IFLA_MAX > IFA_MAX ? IFLA_MAX + 1 : IFA_MAX + 1] = {};
};

int on_attribute(const nlattr* attribute, void* data) {
    auto& attributes = *static_cast<Attributes*>(data);
    const auto type = static_cast<std::size_t>(mnl_attr_get_type(attribute));
    if (type < std::size(attributes.by_type))
        attributes.by_type[type] = attribute;
    return MNL_CB_OK;
}

Attributes parse(const nlmsghdr* header, std::size_t body_size) {
    Attributes attributes;
    mnl_attr_parse(header, static_cast<unsigned>(body_size), on_attribute, &attributes);
    return attributes;
}

std::optional<std::uint32_t> address_of(const nlattr* attribute) {
    if (attribute == nullptr || mnl_attr_get_payload_len(attribute) != sizeof(std::uint32_t))
        return std::nullopt;
    return mnl_attr_get_u32(attribute);
}

struct Collected {
    std::vector<Link> links;
    std::map<int, std::size_t> by_index;
};

int on_link(const nlmsghdr* header, void* data) {
    auto& collected = *static_cast<Collected*>(data);
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(header));
    Link link;
    link.index = info->ifi_index;
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    const auto attributes = parse(header, sizeof(*info));
    if (const nlattr* name = attributes.by_type[IFLA_IFNAME];
        name && mnl_attr_validate(name, MNL_TYPE_STRING) >= 0)
        link.name = mnl_attr_get_str(name);
    if (std::string_view(link.name).starts_with(kDriverTapPrefix))
        return MNL_CB_OK;
    collected.by_index[link.index] = collected.links.size();
    collected.links.push_back(std::move(link));
    return MNL_CB_OK;
}

int on_address(const nlmsghdr* header, void* data) {
    auto& collected = *static_cast<Collected*>(data);
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(header));
    if (info->ifa_family != AF_INET)
        return MNL_CB_OK;
    const auto found = collected.by_index.find(static_cast<int>(info->ifa_index));
    if (found == collected.by_index.end())
        return MNL_CB_OK;
    const auto attributes = parse(header, sizeof(*info));
    const auto local = address_of(attributes.by_type[IFA_LOCAL]);
    const auto address = address_of(attributes.by_type[IFA_ADDRESS]);
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is always our own.
    const auto own = local ? local : address;
    if (own)
        collected.links[found->second].addresses.push_back({*own, info->ifa_prefixlen});
    return MNL_CB_OK;
}

bool dump(mnl_socket* socket, std::uint16_t type, std::size_t body_size, std::uint8_t family,
          mnl_cb_t callback, Collected& collected) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    const auto sequence = static_cast<unsigned>(std::time(nullptr)) + type;
    header->nlmsg_seq = sequence;
    auto* body = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(header, body_size));
    body->rtgen_family = family;
    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0)
        return false;
    const unsigned port = mnl_socket_get_portid(socket);
    for (;;) {
        const auto received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (received < 0)
            return false;
        const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), sequence, port,
                                      callback, &collected);
        if (result == MNL_CB_STOP)
            return true;
        if (result < 0)
            return false;
    }
}

}  // namespace

std::optional<std::vector<Link>> list_links() {
    NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return std::nullopt;
    Collected collected;
    if (!dump(socket.get(), RTM_GETLINK, sizeof(ifinfomsg), AF_UNSPEC, on_link, collected) ||
        !dump(socket.get(), RTM_GETADDR, sizeof(ifaddrmsg), AF_INET, on_address, collected))
        return std::nullopt;
    return std::move(collected.links);
}

std::uint32_t prefix_mask(std::uint8_t prefix_length) {
    const unsigned length = std::min<unsigned>(prefix_length, kIpv4Bits);
    const std::uint32_t host = length == 0 ? 0 : ~std::uint32_t{0} << (kIpv4Bits - length);
    return htonl(host);
}

}  // namespace korvell::platform
