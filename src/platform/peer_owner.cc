#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace korvell::platform {

namespace {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

bool endpoints(int socket, sockaddr_in& local, sockaddr_in& remote) {
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return false;
    length = sizeof remote;
    return ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &length) == 0 &&
           remote.sin_family == AF_INET;
}

// The same answer from the kernel's table of TCP sockets, for kernels without socket
// diagnostics: the peer's row has our endpoints the other way round.
std::optional<uid_t> owner_from_proc(const sockaddr_in& local, const sockaddr_in& remote) {
    std::FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr)
        return std::nullopt;
    std::optional<uid_t> owner;
    char line[512];
    std::fgets(line, sizeof line, table);  // the heading
    while (!owner && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned source = 0, source_port = 0, target = 0, target_port = 0, uid = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*s %*s %*s %u", &source, &source_port, &target,
                        &target_port, &uid) != 5)
            continue;
        if (source == remote.sin_addr.s_addr && source_port == ntohs(remote.sin_port) &&
            target == local.sin_addr.s_addr && target_port == ntohs(local.sin_port))
            owner = static_cast<uid_t>(uid);
    }
    std::fclose(table);
    return owner;
}

std::optional<uid_t> owner_from_diag(const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace

std::optional<uid_t> loopback_peer_owner(int socket) {
    sockaddr_in local{};
    sockaddr_in remote{};
    if (!endpoints(socket, local, remote))
        return std::nullopt;
    if (const auto owner = owner_from_diag(local, remote))
        return owner;
    return owner_from_proc(local, remote);
}

namespace {

std::optional<uid_t> owner_from_diag(const sockaddr_in& local, const sockaddr_in& remote) {
    UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link)
        return std::nullopt;

    // The peer's socket is the one whose source is our destination and whose destination is us.
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = remote.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    alignas(nlmsghdr) std::array<std::uint8_t, 8192> answer{};
    const ssize_t got = ::recv(link.get(), answer.data(), answer.size(), 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return std::nullopt;
    // Walk the answer by offsets: the netlink macros cast in the old style.
    std::size_t offset = 0;
    const auto total = static_cast<std::size_t>(got);
    while (offset + sizeof(nlmsghdr) <= total) {
        nlmsghdr header{};
        std::memcpy(&header, answer.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > total)
            return std::nullopt;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header.nlmsg_len < NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(inet_diag_msg))
            return std::nullopt;
        inet_diag_msg diag{};
        std::memcpy(&diag, answer.data() + offset + NLMSG_ALIGN(sizeof(nlmsghdr)), sizeof diag);
        if (diag.id.idiag_sport == remote.sin_port && diag.id.idiag_dport == local.sin_port)
            return static_cast<uid_t>(diag.idiag_uid);
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return std::nullopt;
}

}  // namespace

uid_t effective_account() {
    return ::geteuid();
}

std::optional<gid_t> group_id(std::string_view group) {
    const std::string name(group);
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

bool account_in_group(uid_t account, std::string_view group) {
    const auto group_found = group_id(group);
    if (!group_found)
        return false;
    const gid_t wanted = *group_found;

    struct passwd user {};
    struct passwd* who = nullptr;
    std::vector<char> user_buffer(16384);
    if (::getpwuid_r(account, &user, user_buffer.data(), user_buffer.size(), &who) != 0 || who == nullptr)
        return false;
    if (who->pw_gid == wanted)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    for (const gid_t g : groups)
        if (g == wanted)
            return true;
    return false;
}

std::optional<std::vector<bool>> wait_any_readable(std::span<const int> fds,
                                                   std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> entries;
    entries.reserve(fds.size());
    for (const int fd : fds)
        entries.push_back({fd, POLLIN, 0});
    const int limit = timeout ? static_cast<int>(timeout->count()) : -1;
    for (;;) {
        const int result = ::poll(entries.data(), entries.size(), limit);
        if (result >= 0)
            break;
        if (errno != EINTR)
            return std::nullopt;
    }
    std::vector<bool> ready;
    ready.reserve(entries.size());
    for (const auto& entry : entries)
        ready.push_back((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
    return ready;
}

}  // namespace korvell::platform
