#include "lib/libvpnapi/gorvak.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/cluster_command.h"
#include "lib/libvpn/group_file.h"
#include "lib/libvpn/report.h"
#include "platform/socket.h"

namespace korvell::vpnapi {
namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::string_view kFlagKey = "gorvakd";
constexpr std::string_view kPortKey = "gorvakd.port";
constexpr int kDefaultTries = 4;
constexpr int kNodeStateTries = 16;
// Replies of other sequences that one try lets pass before it counts as used: a stray flood
// must not hold a caller forever.
constexpr int kStraysPerTry = 16;
// How long a claim that got no confirmation waits before it answers.
constexpr std::chrono::milliseconds kConfirmPause{1000};
// The daemon listens on the port after the configured one, which must be a port too.
constexpr int kHighestConfiguredPort = 65534;

GorvakState* g_state = new GorvakState();

void read_settings(GorvakState& s) {
    if (s.settings_read)
        return;
    s.settings_read = true;
    s.configured = user::config_get_flag(kFlagKey, false);
    const int port = user::config_get_number(kPortKey, kGorvakDefaultPort);
    s.port =
        port > 0 && port <= kHighestConfiguredPort ? static_cast<std::uint16_t>(port) : kGorvakDefaultPort;
}

void log_failure(std::uint32_t command, const char* kind, int error) {
    char text[96];
    std::snprintf(text, sizeof text, "Send gorvak command %08x failed with %s error %d", command, kind,
                  error);
    report(event::GorvakCommandFailed, {arg::text(param::Slot1, text)});
}

// The control daemon listens on the port after the configured one.
std::uint16_t daemon_port(const GorvakState& s) {
    return static_cast<std::uint16_t>(s.port + 1);
}

enum class SocketStep { Ok, Socket, Bind };

// A datagram socket bound to the address (network order) on a port the system chooses.
platform::UniqueFd bound_socket(std::uint32_t address, SocketStep& step) {
    platform::ListenStep failed = platform::ListenStep::Socket;
    auto fd = platform::udp_bind({address, 0}, &failed);
    step = fd                                       ? SocketStep::Ok
           : failed == platform::ListenStep::Socket ? SocketStep::Socket
                                                    : SocketStep::Bind;
    return fd;
}

// The port (host order) a socket is bound to; 0 when unknown.
std::uint16_t bound_port(int fd) {
    const auto local = platform::local_endpoint(fd);
    return local ? ntohs(local->port) : 0;
}

// A datagram of the control daemon: from 127.0.0.1 and its port. Another local program may not
// speak for it.
ssize_t receive_from_daemon(int fd, std::vector<std::uint8_t>& buffer, std::uint16_t daemon_port,
                            bool& foreign) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    foreign =
        n >= 0 && (length < sizeof from || from.sin_family != AF_INET ||
                   from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(from.sin_port) != daemon_port);
    return n;
}

std::vector<LocalAddress> system_addresses() {
    std::vector<user::iface_entry> entries(user::kStackListEntries);
    user::iface_list list;
    list.bytes = static_cast<std::uint32_t>(entries.size() * sizeof(user::iface_entry));
    list.entries = entries.data();
    std::vector<LocalAddress> addresses;
    if (user::GetInterfaceList(list) != 0)
        return addresses;
    for (std::size_t i = 0; i < list.bytes / sizeof(user::iface_entry); ++i) {
        const auto& entry = entries[i];
        if (entry.address == 0)
            continue;
        std::string name(entry.name, strnlen(entry.name, sizeof entry.name));
        if (const auto colon = name.find(':'); colon != std::string::npos)
            name.resize(colon);
        addresses.push_back({std::move(name), entry.address});
    }
    return addresses;
}

// Sets a node's state under the lock; true when it changed.
bool set_node_state(GorvakState& s, std::uint32_t node, std::int32_t state) {
    if (!s.map)
        return false;
    for (std::size_t n = 0; n < s.map->nodes.size(); ++n) {
        auto& entry = s.map->nodes[n];
        if (entry.id != node)
            continue;
        const bool changed = entry.state != state;
        entry.state = state;
        if (s.map->local == n)
            s.local_state = state;
        return changed;
    }
    return false;
}

void poll_daemon() {
    GorvakMessage request;
    request.command = gorvak_cmd::Poll;
    GorvakMessage reply;
    if (gorvak_transact(request, &reply, 1) == kGorvakOk && reply.status == 0)
        gorvak_apply_poll(reply);
}

void listen_loop(GorvakState& s, int fd) {
    std::vector<std::uint8_t> buffer(kGorvakDatagram);
    while (!s.stopping.load()) {
        const auto ready = platform::wait_readable(fd, s.quiet_wait);
        if (s.stopping.load())
            return;
        if (ready == platform::Readiness::Failed) {
            report(event::GorvakWaitFailed, {arg::error_number(param::Slot1, errno)});
            std::lock_guard guard(s.lock);
            s.notify.reset();
            return;
        }
        if (ready == platform::Readiness::TimedOut) {
            poll_daemon();
            continue;
        }
        bool foreign = false;
        const ssize_t n = receive_from_daemon(fd, buffer, daemon_port(s), foreign);
        if (n < 0) {
            report(event::GorvakReceiveFailed, {arg::error_number(param::Slot1, errno)});
            continue;
        }
        if (foreign)
            continue;
        const auto message = gorvak_decode(wire::Bytes(buffer.data(), static_cast<std::size_t>(n)));
        if (!message) {
            report(event::GorvakReplyMalformed, {arg::integer(param::Slot1, static_cast<std::int32_t>(n))});
            continue;
        }
        gorvak_dispatch_notification(*message);
    }
}

// Opens the notification socket when none is open; false when it cannot be.
bool open_notify(GorvakState& s) {
    if (s.notify)
        return true;
    SocketStep step = SocketStep::Ok;
    auto fd = bound_socket(htonl(INADDR_LOOPBACK), step);
    if (!fd) {
        report(step == SocketStep::Socket ? event::GorvakSocketFailed : event::GorvakBindFailed);
        return false;
    }
    s.notify_port = bound_port(fd.get());
    s.notify = std::move(fd);
    return true;
}

void call_hook(GorvakState& s, const std::vector<NodeStatePair>& changes) {
    NodeHook hook;
    {
        std::lock_guard guard(s.lock);
        hook = s.hook;
    }
    if (hook)
        for (const auto& change : changes)
            hook(change.node, change.state);
}

}  // namespace

GorvakState& gorvak() {
    return *g_state;
}

void gorvak_reset() {
    auto* old = g_state;
    old->stopping.store(true);
    {
        std::lock_guard guard(old->lock);
        if (old->notify)
            ::shutdown(old->notify.get(), SHUT_RDWR);
    }
    if (old->listener.joinable())
        old->listener.join();
    g_state = new GorvakState();
    delete old;
}

std::optional<std::vector<std::uint8_t>> gorvak_encode(const GorvakMessage& message) {
    if (message.data.size() > kGorvakData)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(kGorvakHeader + message.data.size());
    wire::ByteWriter out(bytes);
    out.le_u32(message.target);
    out.le_u32(message.command);
    out.le_u32(message.sequence);
    out.le_u32(message.status);
    out.le_u32(static_cast<std::uint32_t>(message.data.size()));
    out.bytes(message.data);
    return bytes;
}

std::optional<GorvakMessage> gorvak_decode(wire::Bytes datagram) {
    wire::ByteReader in(datagram);
    GorvakMessage message;
    const auto target = in.le_u32();
    const auto command = in.le_u32();
    const auto sequence = in.le_u32();
    const auto status = in.le_u32();
    const auto length = in.le_u32();
    if (!length || *length > kGorvakData)
        return std::nullopt;
    const auto data = in.take(*length);
    if (!data)
        return std::nullopt;
    message.target = *target;
    message.command = *command;
    message.sequence = *sequence;
    message.status = *status;
    message.data.assign(data->begin(), data->end());
    return message;
}

std::optional<std::vector<NodeStatePair>> gorvak_node_pairs(wire::Bytes data) {
    constexpr std::size_t kPair = 8;
    if (data.size() % kPair != 0)
        return std::nullopt;
    wire::ByteReader in(data);
    std::vector<NodeStatePair> pairs;
    while (!in.empty()) {
        const auto node = in.le_u32();
        const auto state = in.le_u32();
        pairs.push_back({*node, static_cast<std::int32_t>(*state)});
    }
    return pairs;
}

int gorvak_transact(GorvakMessage& request, GorvakMessage* reply, int tries) {
    auto& s = gorvak();
    std::uint16_t port = 0;
    {
        std::lock_guard guard(s.lock);
        read_settings(s);
        if (!s.configured)
            return kGorvakNotConfigured;
        request.sequence = ++s.sequence;
        port = daemon_port(s);
    }
    const auto fail = [&](int error) {
        log_failure(request.command, "local", error);
        return error;
    };
    const auto datagram = gorvak_encode(request);
    if (!datagram)
        return fail(kGorvakSendFailed);
    SocketStep step = SocketStep::Ok;
    auto fd = bound_socket(htonl(INADDR_LOOPBACK), step);
    if (!fd)
        return fail(step == SocketStep::Socket ? kGorvakNoSocket : kGorvakBindFailed);
    const platform::Ipv4Endpoint daemon{htonl(INADDR_LOOPBACK), htons(port)};
    const auto send = [&] {
        return platform::send_to(fd.get(), *datagram, daemon) == static_cast<long>(datagram->size());
    };
    if (!send())
        return fail(kGorvakSendFailed);
    if (reply == nullptr)
        return kGorvakOk;

    if (tries <= 0)
        tries = kDefaultTries;
    std::vector<std::uint8_t> buffer(kGorvakDatagram);
    int last = kGorvakNoAnswer;
    int strays = 0;
    int attempt = 0;
    // A reply of another sequence, or a datagram of another sender, does not use up a try.
    const auto stray = [&] {
        last = kGorvakOtherSequence;
        if (++strays >= kStraysPerTry) {
            strays = 0;
            ++attempt;
        }
    };
    while (attempt < tries) {
        const auto ready = platform::wait_readable(fd.get(), s.try_wait);
        if (ready == platform::Readiness::Failed)
            return fail(kGorvakWaitFailed);
        if (ready == platform::Readiness::TimedOut) {
            last = kGorvakNoAnswer;
            if (++attempt < tries && !send())
                return fail(kGorvakSendFailed);
            continue;
        }
        bool foreign = false;
        const ssize_t n = receive_from_daemon(fd.get(), buffer, port, foreign);
        if (foreign) {
            stray();
            continue;
        }
        std::optional<GorvakMessage> message;
        if (n > 0) {
            message = gorvak_decode(wire::Bytes(buffer.data(), static_cast<std::size_t>(n)));
            if (!message)
                report(event::GorvakReplyMalformed,
                       {arg::integer(param::Slot1, static_cast<std::int32_t>(n))});
        }
        if (!message) {
            // An empty, failed or malformed receive: wait, then ask again.
            last = kGorvakEmptyReply;
            std::this_thread::sleep_for(s.try_wait);
            if (++attempt < tries && !send())
                return fail(kGorvakSendFailed);
            continue;
        }
        if (message->sequence != request.sequence) {
            stray();
            continue;
        }
        *reply = std::move(*message);
        if (reply->status != 0)
            log_failure(request.command, "remote", static_cast<int>(reply->status));
        return kGorvakOk;
    }
    return fail(last);
}

std::uint32_t gorvak_register(std::string_view name, std::uint32_t flags, GorvakCallbacks callbacks) {
    auto& s = gorvak();
    const bool notifications = (flags & kNotifyFlags) != 0;
    GorvakMessage request;
    request.target = static_cast<std::uint32_t>(::getpid());
    request.command = gorvak_cmd::Register | flags;
    {
        std::lock_guard guard(s.lock);
        read_settings(s);
        if (!s.configured)
            return 0;
        if (notifications) {
            if (!open_notify(s))
                return 0;
            request.status = s.notify_port;
        }
    }
    request.data.assign(name.begin(), name.end());
    request.data.push_back(0);
    GorvakMessage reply;
    if (gorvak_transact(request, &reply, 0) != kGorvakOk || reply.status != 0 || reply.target == 0)
        return 0;
    if (!notifications)
        return reply.target;
    std::lock_guard guard(s.lock);
    GorvakState::Registration registration{reply.target, std::string(name), flags,
                                           std::make_shared<const GorvakCallbacks>(std::move(callbacks))};
    s.registrations.insert(s.registrations.begin(), std::move(registration));
    if (!s.listener.joinable() && s.notify) {
        const int fd = s.notify.get();
        s.listener = std::thread([&s, fd] { listen_loop(s, fd); });
    }
    return reply.target;
}

int gorvak_command_5(std::uint32_t target, wire::Bytes data) {
    GorvakMessage request;
    request.target = target;
    request.command = gorvak_cmd::Command5;
    request.data.assign(data.begin(), data.end());
    GorvakMessage reply;
    const int result = gorvak_transact(request, &reply, 0);
    return result != kGorvakOk ? result : static_cast<int>(reply.status);
}

std::int32_t gorvak_node_state(std::uint32_t node) {
    GorvakMessage request;
    request.command = gorvak_cmd::NodeState;
    request.data.resize(sizeof(std::uint32_t));
    wire::store(request.data, 0, wire::le32(node));
    GorvakMessage reply;
    if (gorvak_transact(request, &reply, kNodeStateTries) != kGorvakOk)
        return -1;
    return static_cast<std::int32_t>(reply.status);
}

bool gorvak_read_node_map() {
    auto& s = gorvak();
    std::string path;
    std::function<std::vector<LocalAddress>()> addresses;
    {
        std::lock_guard guard(s.lock);
        read_settings(s);
        if (!s.configured)
            return false;
        path = s.node_map_path.empty() ? user::path_cluster_cf() : s.node_map_path;
        addresses = s.local_addresses ? s.local_addresses : system_addresses;
    }
    const std::istringstream file = vpn::read_group_file(path);
    if (!file)
        return false;
    NodeMapError error;
    auto map = node_map_parse(file.str(), &error);
    if (!map) {
        report(event::NodeMapUnreadable,
               {arg::integer(param::Slot1, error.line), arg::text(param::Slot2, error.what)});
        return false;
    }
    if (!node_map_localise(*map, addresses()))
        return false;
    std::lock_guard guard(s.lock);
    s.map = std::move(map);
    return true;
}

std::optional<NodeMap> gorvak_node_map() {
    auto& s = gorvak();
    std::lock_guard guard(s.lock);
    return s.map;
}

std::int32_t gorvak_init_nodes(bool register_nodes) {
    auto& s = gorvak();
    if (!gorvak_read_node_map()) {
        std::lock_guard guard(s.lock);
        s.map.reset();
        s.local_state = -1;
        return -1;
    }
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard guard(s.lock);
        for (const auto& node : s.map->nodes)
            ids.push_back(node.id);
        s.local_state = 1;
    }
    for (const auto id : ids) {
        const auto state = gorvak_node_state(id);
        if (state == -1)
            continue;
        std::lock_guard guard(s.lock);
        set_node_state(s, id, state);
    }
    if (register_nodes) {
        GorvakCallbacks callbacks;
        callbacks[2] = gorvak_node_notification;
        gorvak_register(kNodesKey, kNodeNotify, std::move(callbacks));
    }
    std::lock_guard guard(s.lock);
    return s.local_state;
}

std::int32_t gorvak_local_node() {
    auto& s = gorvak();
    std::lock_guard guard(s.lock);
    return s.local_state;
}

void gorvak_set_node_hook(NodeHook hook) {
    auto& s = gorvak();
    std::lock_guard guard(s.lock);
    s.hook = std::move(hook);
}

int gorvak_node_rank(std::uint32_t node) {
    auto& s = gorvak();
    std::lock_guard guard(s.lock);
    if (!s.map)
        return 0;
    return static_cast<int>(
        std::count_if(s.map->nodes.begin(), s.map->nodes.end(), [&](const Node& n) { return n.id < node; }));
}

void gorvak_apply_poll(const GorvakMessage& reply) {
    auto& s = gorvak();
    const auto pairs = gorvak_node_pairs(reply.data);
    if (!pairs) {
        report(event::GorvakReplyMalformed,
               {arg::integer(param::Slot1, static_cast<std::int32_t>(kGorvakHeader + reply.data.size()))});
        return;
    }
    std::vector<NodeStatePair> changes;
    const char* why = nullptr;
    {
        std::lock_guard guard(s.lock);
        if (!s.map)
            return;
        if (!s.instance)
            s.instance = reply.target;
        if (pairs->size() != s.map->nodes.size())
            why = "the number of nodes";
        else if (*s.instance != reply.target)
            why = "the control daemon's instance";
        for (std::size_t i = 0; why == nullptr && i < pairs->size(); ++i)
            if ((*pairs)[i].node != s.map->nodes[i].id)
                why = "the order of the nodes";
        if (why == nullptr)
            for (const auto& pair : *pairs)
                if (set_node_state(s, pair.node, pair.state))
                    changes.push_back(pair);
    }
    if (why != nullptr) {
        report(event::GorvakClusterChanged, {arg::text(param::Slot1, why)});
        // As every daemon ends: its end handlers run and its streams are flushed.
        if (s.exit)
            s.exit(0);
        else
            user::end_process(0);
        return;
    }
    call_hook(s, changes);
}

void gorvak_dispatch_notification(const GorvakMessage& message) {
    auto& s = gorvak();
    std::shared_ptr<const GorvakCallbacks> callbacks;
    {
        std::lock_guard guard(s.lock);
        for (const auto& r : s.registrations)
            if (r.handle == message.target) {
                callbacks = r.callbacks;
                break;
            }
    }
    if (!callbacks)
        return;
    for (std::size_t i = 0; i < kNotifyBits.size(); ++i)
        if ((message.command & kNotifyBits[i]) != 0 && (*callbacks)[i])
            (*callbacks)[i](message.data);
}

void gorvak_node_notification(wire::Bytes data) {
    auto& s = gorvak();
    const auto pairs = gorvak_node_pairs(data);
    if (!pairs || pairs->size() != 1) {
        report(event::GorvakReplyMalformed,
               {arg::integer(param::Slot1, static_cast<std::int32_t>(kGorvakHeader + data.size()))});
        return;
    }
    bool changed = false;
    {
        std::lock_guard guard(s.lock);
        changed = set_node_state(s, pairs->front().node, pairs->front().state);
    }
    if (changed)
        call_hook(s, *pairs);
}

namespace {

vpn::ClusterConnRecord conn_record(vpn::ClusterSubCommand sub, std::uint32_t node_address,
                                   std::uint32_t timeout, std::uint32_t source, std::uint32_t destination,
                                   std::uint16_t source_port, std::uint16_t destination_port,
                                   std::uint8_t protocol) {
    vpn::ClusterConnRecord record{};
    record.command = vpn::kClusterCommandMark | static_cast<std::uint32_t>(sub);
    record.payload_length = vpn::kClusterConnPayload;
    record.node_address = ntohl(node_address);
    record.timeout = timeout;
    record.source = ntohl(source);
    record.destination = ntohl(destination);
    record.source_port = ntohs(source_port);
    record.destination_port = ntohs(destination_port);
    record.protocol = protocol;
    return record;
}

int send_record(user::DriverDevice& driver, const vpn::ClusterConnRecord& record) {
    std::array<std::uint8_t, sizeof record> bytes{};
    wire::store(bytes, 0, record);
    std::size_t returned = 0;
    return user::vpn_ioctl_raw(driver, vpn::kClusterCommandControl, bytes, {}, returned);
}

// The claim and the wait for its confirmation: 0 or a local error.
int claim(std::uint32_t node_address, std::uint32_t timeout, std::uint32_t source, std::uint32_t destination,
          std::uint16_t source_port, std::uint16_t destination_port, std::uint8_t protocol) {
    auto& s = gorvak();
    std::uint32_t reply_address = 0;
    std::chrono::milliseconds wait{};
    {
        std::lock_guard guard(s.lock);
        if (s.map && s.map->local)
            reply_address = s.map->nodes[*s.map->local].address;
        wait = s.confirm_wait;
    }
    auto driver = user::vpn_open_ioctl();
    if (!driver)
        return kConnNoDriver;
    SocketStep step = SocketStep::Ok;
    auto fd = bound_socket(reply_address, step);
    if (!fd)
        return step == SocketStep::Socket ? kConnNoSocket : kConnBindFailed;
    auto record = conn_record(vpn::ClusterSubCommand::Claim, node_address, timeout, source, destination,
                              source_port, destination_port, protocol);
    record.reply_address = ntohl(reply_address);
    record.reply_port = bound_port(fd.get());
    if (send_record(*driver, record) != 0)
        return kConnRequestFailed;
    // The driver confirms from the reply address itself, which only this host can send from; a
    // datagram from elsewhere is dropped and the wait goes on.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds{0});
        const auto ready = platform::wait_readable(fd.get(), left);
        if (ready != platform::Readiness::Ready) {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kConfirmPause, wait));
            return ready == platform::Readiness::TimedOut ? kConnNoConfirmation : kConnNothingReadable;
        }
        std::array<std::uint8_t, 8> answer{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd.get(), answer.data(), answer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return kConnReceiveFailed;
        if (length < sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != reply_address)
            continue;
        const auto value = wire::load<wire::le32>(answer, 0);
        if (n != static_cast<ssize_t>(sizeof(wire::le32)) || !value ||
            *value != vpn::kClusterClaimConfirmation)
            return kConnWrongConfirmation;
        return 0;
    }
}

}  // namespace

int cluster_conn_add(std::uint32_t node_address, std::uint32_t timeout, std::uint32_t source,
                     std::uint32_t destination, std::uint16_t source_port, std::uint16_t destination_port,
                     std::uint8_t protocol) {
    const int result =
        claim(node_address, timeout, source, destination, source_port, destination_port, protocol);
    if (result != 0)
        report(event::ClusterClaimRefused,
               {arg::integer(param::Slot1, protocol), arg::address(param::Slot2, source),
                arg::address(param::Slot3, destination), arg::address(param::Slot4, node_address),
                arg::integer(param::Slot5, result)});
    return result;
}

int gorvak_redirect_remove(std::uint32_t source, std::uint32_t destination, std::uint16_t source_port,
                           std::uint16_t destination_port, std::uint8_t protocol) {
    auto driver = user::vpn_open_ioctl();
    if (!driver)
        return kConnRemoveNoDriver;
    const auto record = conn_record(vpn::ClusterSubCommand::Release, 0, 0, source, destination, source_port,
                                    destination_port, protocol);
    return send_record(*driver, record) == 0 ? 0 : kConnRemoveFailed;
}

}  // namespace korvell::vpnapi
