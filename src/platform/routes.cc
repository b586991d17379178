#include "platform/routes.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace korvell::platform {
namespace {

struct SocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

constexpr std::size_t kBufferSize = 8192;

NetlinkSocket open_route_socket() {
    NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (socket && mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        socket.reset();
    return socket;
}

struct Filter {
    std::uint32_t destination;
    std::uint8_t prefix_length;
    std::vector<Ipv4Route> found;
    bool all = false;  // every route of the main table
};

int on_route(const nlmsghdr* header, void* data) {
    auto& filter = *static_cast<Filter*>(data);
    const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
    if (info->rtm_family != AF_INET || (!filter.all && info->rtm_dst_len != filter.prefix_length))
        return MNL_CB_OK;
    Ipv4Route route;
    route.prefix_length = info->rtm_dst_len;
    route.protocol = info->rtm_protocol;
    route.scope = info->rtm_scope;
    route.type = info->rtm_type;
    route.tos = info->rtm_tos;
    std::uint32_t table = info->rtm_table;
    for (auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(header, sizeof(*info)));
         mnl_attr_ok(attribute,
                     static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(header)) -
                                      reinterpret_cast<const char*>(attribute)));
         attribute = mnl_attr_next(attribute)) {
        const auto type = mnl_attr_get_type(attribute);
        const bool word = mnl_attr_get_payload_len(attribute) == sizeof(std::uint32_t);
        if (!word)
            continue;
        switch (type) {
            case RTA_DST:
                route.destination = mnl_attr_get_u32(attribute);
                break;
            case RTA_GATEWAY:
                route.gateway = mnl_attr_get_u32(attribute);
                break;
            case RTA_OIF:
                route.interface_index = static_cast<int>(mnl_attr_get_u32(attribute));
                break;
            case RTA_PREFSRC:
                route.source = mnl_attr_get_u32(attribute);
                break;
            case RTA_PRIORITY:
                route.priority = mnl_attr_get_u32(attribute);
                break;
            case RTA_TABLE:
                table = mnl_attr_get_u32(attribute);
                break;
            default:
                break;
        }
    }
    if (table == RT_TABLE_MAIN && (filter.all || route.destination == filter.destination))
        filter.found.push_back(route);
    return MNL_CB_OK;
}

// Sends one request and reads its answers through `callback`: 0 or the errno.
int exchange(mnl_socket* socket, nlmsghdr* request, mnl_cb_t callback, void* data) {
    const unsigned port = mnl_socket_get_portid(socket);
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0)
        return errno;
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (got < 0)
            return errno;
        const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), request->nlmsg_seq, port,
                                      callback, data);
        if (result < 0)
            return errno;
        if (result == MNL_CB_STOP)
            return 0;
    }
}

}  // namespace

namespace {

std::optional<std::vector<Ipv4Route>> dump_routes(Filter filter) {
    auto socket = open_route_socket();
    if (!socket)
        return std::nullopt;
    std::vector<char> buffer(kBufferSize);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = RTM_GETROUTE;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));
    auto* info = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
    info->rtm_family = AF_INET;
    if (const int error = exchange(socket.get(), request, on_route, &filter); error != 0) {
        errno = error;
        return std::nullopt;
    }
    return std::move(filter.found);
}

}  // namespace

std::optional<std::vector<Ipv4Route>> routes_of_prefix(std::uint32_t destination,
                                                       std::uint8_t prefix_length) {
    return dump_routes(Filter{destination, prefix_length, {}});
}

std::optional<std::vector<Ipv4Route>> main_routes() {
    return dump_routes(Filter{0, 0, {}, true});
}

int route_change(RouteChange change, const Ipv4Route& route) {
    auto socket = open_route_socket();
    if (!socket)
        return errno;
    std::vector<char> buffer(kBufferSize);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = change == RouteChange::Delete ? RTM_DELROUTE : RTM_NEWROUTE;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    if (change == RouteChange::Add)
        request->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    else if (change == RouteChange::Replace)
        request->nlmsg_flags |= NLM_F_CREATE | NLM_F_REPLACE;
    request->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));
    auto* info = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
    info->rtm_family = AF_INET;
    info->rtm_dst_len = route.prefix_length;
    info->rtm_tos = route.tos;
    info->rtm_table = RT_TABLE_MAIN;
    info->rtm_protocol = route.protocol != 0 ? route.protocol : std::uint8_t{RTPROT_STATIC};
    info->rtm_type = route.type != 0 ? route.type : std::uint8_t{RTN_UNICAST};
    info->rtm_scope =
        change == RouteChange::Delete && route.scope == 0 ? std::uint8_t{RT_SCOPE_NOWHERE} : route.scope;
    if (change == RouteChange::Delete) {
        // A delete names what identifies the route; the kernel matches what is given.
        info->rtm_protocol = route.protocol;
        info->rtm_type = route.type;
    }
    mnl_attr_put_u32(request, RTA_DST, route.destination);
    if (route.gateway != 0)
        mnl_attr_put_u32(request, RTA_GATEWAY, route.gateway);
    if (route.interface_index != 0)
        mnl_attr_put_u32(request, RTA_OIF, static_cast<std::uint32_t>(route.interface_index));
    if (route.source != 0)
        mnl_attr_put_u32(request, RTA_PREFSRC, route.source);
    if (route.priority != 0 || change == RouteChange::Delete)
        mnl_attr_put_u32(request, RTA_PRIORITY, route.priority);
    return exchange(socket.get(), request, nullptr, nullptr);
}

std::optional<AddressWatch> AddressWatch::open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return std::nullopt;
    UniqueFd socket(fd);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return std::nullopt;
    return AddressWatch(std::move(socket));
}

bool AddressWatch::wait(std::chrono::milliseconds timeout) {
    pollfd entry{socket_.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    // Drain every pending notice, so that a burst counts as one change.
    std::vector<char> buffer(kBufferSize);
    while (::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
    return true;
}

std::vector<std::string> route_table_program() {
    return {"/usr/sbin/ip", "-4", "route", "show"};
}

}  // namespace korvell::platform
