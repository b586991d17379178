#include "driver/linux/rtnl.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace korvell::linuxdrv {

namespace {

// Large enough for a dump part of the kernel (it sends at most a page or 32 KiB at a time).
constexpr std::size_t kBufferSize = 64 * 1024;
// One request: a header, its fixed part and a few attributes.
constexpr std::size_t kRequestSize = 512;

// A request in a buffer of its own: the netlink header, then the family's fixed header `Fixed`,
// then what the caller adds.
template <typename Fixed>
class Request {
  public:
    Request(std::uint16_t type, std::uint16_t flags) : header_(mnl_nlmsg_put_header(buffer_)) {
        header_->nlmsg_type = type;
        header_->nlmsg_flags = NLM_F_REQUEST | flags;
        fixed_ = static_cast<Fixed*>(mnl_nlmsg_put_extra_header(header_, sizeof(Fixed)));
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    nlmsghdr* header() { return header_; }
    Fixed& fixed() { return *fixed_; }

  private:
    alignas(nlmsghdr) char buffer_[kRequestSize]{};
    nlmsghdr* header_;
    Fixed* fixed_ = nullptr;
};

// A request about the link `index`.
class LinkRequest : public Request<ifinfomsg> {
  public:
    LinkRequest(std::uint16_t type, std::uint16_t flags, int index) : Request(type, flags) {
        fixed().ifi_family = AF_UNSPEC;
        fixed().ifi_index = index;
    }
};

Fd open_route_socket(unsigned groups) {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid())
        return fd;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        fd.reset();
    return fd;
}

std::string attr_string(const nlattr* attr) {
    return mnl_attr_get_str(attr);
}

// The attributes of a message after its fixed part, or of a nested attribute.
template <typename Each>
void for_each_attr(const nlmsghdr* header, std::size_t fixed, Each each) {
    const auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(header));
    const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(header, fixed));
    while (mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr)))) {
        each(attr);
        attr = mnl_attr_next(attr);
    }
}

template <typename Each>
void for_each_nested(const nlattr* nest, Each each) {
    const auto* end = static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
    const auto* attr = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
    while (mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr)))) {
        each(attr);
        attr = mnl_attr_next(attr);
    }
}

void parse_linkinfo(const nlattr* info, LinkInfo& link) {
    for_each_nested(info, [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
            case IFLA_INFO_KIND:
                link.kind = attr_string(attr);
                break;
            case IFLA_INFO_SLAVE_KIND:
                link.slave_kind = attr_string(attr);
                break;
            default:
                break;
        }
    });
}

LinkInfo parse_link(const nlmsghdr* header) {
    LinkInfo link;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(header));
    link.index = info->ifi_index;
    link.type = info->ifi_type;
    link.flags = info->ifi_flags;
    for_each_attr(header, sizeof(ifinfomsg), [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
            case IFLA_IFNAME:
                link.name = attr_string(attr);
                break;
            case IFLA_MTU:
                if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
                    link.mtu = mnl_attr_get_u32(attr);
                break;
            case IFLA_MASTER:
                if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
                    link.master = static_cast<int>(mnl_attr_get_u32(attr));
                break;
            case IFLA_ADDRESS:
                if (mnl_attr_get_payload_len(attr) == link.address.size())
                    std::memcpy(link.address.data(), mnl_attr_get_payload(attr), link.address.size());
                break;
            case IFLA_LINKINFO:
                parse_linkinfo(attr, link);
                break;
            default:
                break;
        }
    });
    return link;
}

std::optional<AddressInfo> parse_address(const nlmsghdr* header) {
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(header));
    if (info->ifa_family != AF_INET)
        return std::nullopt;
    AddressInfo address;
    address.index = static_cast<int>(info->ifa_index);
    address.prefix = info->ifa_prefixlen;
    bool found = false;
    for_each_attr(header, sizeof(ifaddrmsg), [&](const nlattr* attr) {
        const auto type = mnl_attr_get_type(attr);
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on point-to-point.
        if ((type == IFA_LOCAL || (type == IFA_ADDRESS && !found)) && mnl_attr_get_payload_len(attr) == 4) {
            std::memcpy(&address.address, mnl_attr_get_payload(attr), 4);
            found = true;
        }
    });
    if (!found)
        return std::nullopt;
    return address;
}

}  // namespace

bool LinkInfo::up() const {
    return (flags & IFF_UP) != 0;
}
bool LinkInfo::running() const {
    return (flags & IFF_RUNNING) != 0;
}

Rtnl::Rtnl() : socket_(open_route_socket(0)) {
    if (socket_.valid()) {
        sockaddr_nl local{};
        socklen_t length = sizeof local;
        if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
            port_ = local.nl_pid;
        sequence_ = static_cast<std::uint32_t>(::time(nullptr));
    }
}

bool Rtnl::request(void* message, const std::function<void(const void*)>& each) {
    auto* header = static_cast<nlmsghdr*>(message);
    header->nlmsg_seq = ++sequence_;
    if (!(header->nlmsg_flags & NLM_F_DUMP))
        header->nlmsg_flags |= NLM_F_ACK;
    if (::send(socket_.get(), header, header->nlmsg_len, 0) < 0)
        return false;
    std::vector<char> buffer(kBufferSize);
    struct Context {
        const std::function<void(const void*)>* each;
    } context{&each};
    const auto callback = [](const nlmsghdr* reply, void* data) -> int {
        auto* self = static_cast<Context*>(data);
        if (*self->each)
            (*self->each)(reply);
        return MNL_CB_OK;
    };
    for (;;) {
        const auto got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), header->nlmsg_seq, port_,
                                      callback, &context);
        if (result == MNL_CB_STOP)
            return true;
        if (result == MNL_CB_ERROR)
            return false;
    }
}

// Every link (a dump), or the one of `index`.
std::vector<LinkInfo> Rtnl::get_links(bool dump, int index) {
    std::vector<LinkInfo> result;
    LinkRequest outgoing(RTM_GETLINK, dump ? NLM_F_DUMP : 0, index);
    request(outgoing.header(), [&](const void* reply) {
        const auto* message = static_cast<const nlmsghdr*>(reply);
        if (message->nlmsg_type == RTM_NEWLINK)
            result.push_back(parse_link(message));
    });
    return result;
}

std::vector<LinkInfo> Rtnl::links() {
    return get_links(true, 0);
}

std::optional<LinkInfo> Rtnl::link(int index) {
    auto found = get_links(false, index);
    if (found.empty())
        return std::nullopt;
    return found.back();
}

std::vector<AddressInfo> Rtnl::addresses(int index) {
    std::vector<AddressInfo> result;
    Request<ifaddrmsg> outgoing(RTM_GETADDR, NLM_F_DUMP);
    outgoing.fixed().ifa_family = AF_INET;
    request(outgoing.header(), [&](const void* reply) {
        const auto* message = static_cast<const nlmsghdr*>(reply);
        if (message->nlmsg_type != RTM_NEWADDR)
            return;
        if (auto address = parse_address(message); address && (index == 0 || address->index == index))
            result.push_back(*address);
    });
    return result;
}

bool Rtnl::set_up(int index, bool up) {
    LinkRequest outgoing(RTM_NEWLINK, 0, index);
    outgoing.fixed().ifi_change = IFF_UP;
    outgoing.fixed().ifi_flags = up ? IFF_UP : 0;
    return request(outgoing.header());
}

bool Rtnl::set_mtu(int index, std::uint32_t mtu) {
    LinkRequest outgoing(RTM_NEWLINK, 0, index);
    mnl_attr_put_u32(outgoing.header(), IFLA_MTU, mtu);
    return request(outgoing.header());
}

bool Rtnl::set_no_ipv6_addresses(int index) {
    LinkRequest outgoing(RTM_NEWLINK, 0, index);
    auto* header = outgoing.header();
    auto* spec = mnl_attr_nest_start(header, IFLA_AF_SPEC);
    auto* inet6 = mnl_attr_nest_start(header, AF_INET6);
    mnl_attr_put_u8(header, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    mnl_attr_nest_end(header, inet6);
    mnl_attr_nest_end(header, spec);
    return request(header);
}

std::vector<Rtnl::FilterId> Rtnl::filters(int index, bool ingress) {
    std::vector<FilterId> result;
    Request<tcmsg> outgoing(RTM_GETTFILTER, NLM_F_DUMP);
    outgoing.fixed().tcm_family = AF_UNSPEC;
    outgoing.fixed().tcm_ifindex = index;
    outgoing.fixed().tcm_parent = TC_H_MAKE(TC_H_CLSACT, ingress ? TC_H_MIN_INGRESS : TC_H_MIN_EGRESS);
    request(outgoing.header(), [&](const void* reply) {
        const auto* message = static_cast<const nlmsghdr*>(reply);
        if (message->nlmsg_type != RTM_NEWTFILTER)
            return;
        const auto* filter = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(message));
        // A filter chain's head has handle 0 and names no filter.
        if (filter->tcm_handle != 0)
            result.push_back(
                {static_cast<std::uint16_t>(TC_H_MAJ(filter->tcm_info) >> 16), filter->tcm_handle});
    });
    return result;
}

LinkMonitor::LinkMonitor() : socket_(open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR)) {
    if (socket_.valid()) {
        const int size = 1 << 20;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

bool LinkMonitor::drain(const std::function<void(const LinkEvent&)>& each) {
    std::vector<char> buffer(kBufferSize);
    bool complete = true;
    for (;;) {
        const auto got = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            // The kernel dropped changes it could not queue; reading goes on after them.
            if (got < 0 && errno == ENOBUFS) {
                complete = false;
                continue;
            }
            return complete;
        }
        auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
        int left = static_cast<int>(got);
        for (; mnl_nlmsg_ok(header, left); header = mnl_nlmsg_next(header, &left)) {
            LinkEvent event{};
            switch (header->nlmsg_type) {
                case RTM_NEWLINK:
                    event.kind = LinkEventKind::LinkChanged;
                    event.link = parse_link(header);
                    break;
                case RTM_DELLINK:
                    event.kind = LinkEventKind::LinkRemoved;
                    event.link = parse_link(header);
                    break;
                case RTM_NEWADDR:
                case RTM_DELADDR: {
                    auto address = parse_address(header);
                    if (!address)
                        continue;
                    event.kind = header->nlmsg_type == RTM_NEWADDR ? LinkEventKind::AddressAdded
                                                                   : LinkEventKind::AddressRemoved;
                    event.address = *address;
                    break;
                }
                default:
                    continue;
            }
            each(event);
        }
    }
}

}  // namespace korvell::linuxdrv
