#include "lib/libvpnapi/channel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "lib/libuser/config.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/report.h"
#include "platform/dirs.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"

namespace korvell::vpnapi {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

constexpr int kListenBacklog = 60;
constexpr int kTraceEveryStep = 10;
constexpr std::uint32_t kLoopbackNet = 0x7F000000;
constexpr std::uint32_t kLoopbackMask = 0xFF000000;
constexpr int kResponseGrace = 2;  // seconds added to what is left after connecting

std::optional<Clock::time_point> deadline_after(int timeout_s) {
    if (timeout_s < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::seconds(timeout_s);
}

std::optional<std::chrono::milliseconds> left_until(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return std::max(left, 0ms);
}

std::string name_of(std::uint32_t id) {
    return std::string(daemon_name(id));
}

// Reads exactly `into.size()` bytes before the deadline; false when the stream ends, fails or
// the time runs out first.
bool read_exact(int socket, wire::MutableBytes into, std::optional<Clock::time_point> deadline) {
    std::size_t got = 0;
    while (got < into.size()) {
        if (platform::wait_readable(socket, left_until(deadline)) != platform::Readiness::Ready)
            return false;
        const long n = platform::receive_some(socket, into.subspan(got));
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void refuse_message(const vpncomm_conn& conn, msg::Id why, std::uint32_t length) {
    const auto peer = name_of(conn.peer);
    report(event::MessageRefused, {arg::text(param::Slot1, peer), arg::resource(param::Slot2, why),
                                   arg::integer(param::Slot3, static_cast<std::int32_t>(length))});
}

bool is_loopback(std::uint32_t address_network_order) {
    return (ntohl(address_network_order) & kLoopbackMask) == kLoopbackNet;
}

bool privileged_account(uid_t account) {
    return account == 0 || account == platform::effective_account();
}

bool is_console(std::uint32_t id) {
    return id == id_value(DaemonId::Vpnconsoled) || id == id_value(DaemonId::Client);
}

// The other end of a connected socket, owned by `owner`, must be an account that may talk to
// `peer`.
bool owner_allowed(const std::optional<uid_t>& owner, std::uint32_t peer) {
    const bool allowed = owner && vpncomm_peer_allowed(peer, *owner);
    if (!allowed) {
        const auto who = owner ? std::to_string(*owner) : std::string("unknown");
        const auto name = name_of(peer);
        report(event::PeerRefused, {arg::text(param::Slot1, who), arg::text(param::Slot2, name)});
    }
    return allowed;
}

void finish(ConnHandle* handle, bool close) {
    if (close && handle != nullptr)
        vpncomm_free(*handle, true);
}

// Copies a block whole at its size; false when the block is missing.
bool put_block(wire::ByteWriter& out, const std::vector<std::uint8_t>& block, std::size_t size) {
    if (size == 0)
        return true;
    if (block.empty())
        return false;
    const std::size_t have = std::min(size, block.size());
    out.bytes(wire::Bytes(block.data(), have));
    out.zeros(size - have);
    return out.ok();
}

// The blocks of both directions in the order they travel, with their sizes.
struct BlockSlot {
    std::size_t direction;
    std::vector<std::uint8_t> vpn::DirectionBlocks::*member;
    std::size_t size;
};

std::vector<BlockSlot> block_order(std::uint16_t kind, const vpn::KeySizes& sizes) {
    using B = vpn::DirectionBlocks;
    if (vpn::is_swipe_kind(kind))
        return {{0, &B::swipe, sizes.first}, {1, &B::swipe, sizes.first}};
    if (vpn::has_ah(kind) && vpn::has_esp(kind))
        return {{0, &B::ah, sizes.first},
                {1, &B::ah, sizes.first},
                {0, &B::esp, sizes.second},
                {1, &B::esp, sizes.second}};
    if (vpn::has_ah(kind))
        return {{0, &B::ah, sizes.first}, {1, &B::ah, sizes.first}};
    if (vpn::has_esp(kind))
        return {{0, &B::esp, sizes.first}, {1, &B::esp, sizes.first}};
    return {};
}

// Direction 2 is packed at direction 1's sizes, so it must have direction 1's types.
bool directions_alike(const vpn::TunnelRecord& record) {
    const auto& a = record.sa[0];
    const auto& b = record.sa[1];
    return a.tunnel_type == b.tunnel_type && a.ah_type == b.ah_type && a.esp_type == b.esp_type &&
           a.swipe_type == b.swipe_type;
}

constexpr std::size_t kEspContextBegin = 6;
constexpr std::size_t kEspContextEnd = 12;
constexpr std::size_t kSwipeCipherBegin = 8;
constexpr std::size_t kSwipeCipherEnd = 12;

}  // namespace

ChannelState& channel() {
    // Never destroyed: the API library's listener runs on a thread of the console's own, which
    // may still be serving when that program's exit destroys statics.
    static auto* state = new ChannelState;
    return *state;
}

std::optional<int> configured_number(std::string_view key) {
    const int value = user::config_get_number(key, -1);
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

void vpncomm_reset(std::uint32_t own_id) {
    channel() = ChannelState{};
    channel().own_id = own_id;
    channel().trace_path = vpncomm_trace_file(own_id);
}

std::string vpncomm_trace_file(std::uint32_t own_id) {
    switch (static_cast<DaemonId>(own_id)) {
        case DaemonId::Isakmp:
            return user::path_join(user::log_dir(), "ikehostd_libvpnapi.log");
        case DaemonId::Tunmgrd:
            return user::path_tunmgrd_trace_log();
        case DaemonId::Vpnconsoled:
            return user::path_vpnconsoled_trace_log();
        case DaemonId::Statictund:
            return user::path_statictund_trace_log();
        case DaemonId::Client:
            return user::path_join(user::log_dir(), "mobile_libvpnapi.log");
        case DaemonId::VantaRoute:
            return user::path_join(user::log_dir(), "vantaroute_libvpnapi.log");
        default:
            return {};
    }
}

// ---- Set-up ---------------------------------------------------------------------------------

int vpncomm_init() {
    return vpncomm_init_ports() && vpncomm_listen() ? 1 : 0;
}

int vpncomm_init_ports() {
    auto& state = channel();
    for (std::size_t i = 0; i < kPortRuleCount; ++i) {
        const auto& rule = kPortRules[i];
        std::uint16_t port = rule.fallback;
        if (!rule.service.empty())
            if (const auto listed = platform::service_port(rule.service))
                port = *listed;
        if (state.config_number)
            if (const auto configured = state.config_number(rule.config_key))
                port = static_cast<std::uint16_t>(*configured);
        state.ports[i] = {rule.id, port};
    }
    return 1;
}

std::optional<std::uint16_t> vpncomm_port(std::uint32_t id) {
    for (const auto& entry : channel().ports)
        if (id_value(entry.id) == id && entry.port != 0)
            return entry.port;
    return std::nullopt;
}

int vpncomm_listen() {
    auto& state = channel();
    for (auto& row : state.listen) {
        if (row.protocol == kProtocolTcp) {
            const std::uint16_t port = vpncomm_port(state.own_id).value_or(row.port);
            row.socket =
                platform::tcp_listen({htonl(platform::kLoopbackAddress), htons(port)}, kListenBacklog);
            if (!row.socket) {
                report(event::TcpBindFailed,
                       {arg::integer(param::Slot1, port), arg::error_number(param::Slot2, errno)});
                return 0;
            }
        }
        // Datagram rows (peers 1 and 8) belong to programs that this client does not build;
        // they are left closed.
    }
    return 1;
}

void vpncomm_shutdown() {
    for (auto& row : channel().listen)
        row.socket.reset();
}

bool vpncomm_peer_allowed(std::uint32_t peer, uid_t account) {
    if (privileged_account(account))
        return true;
    return is_console(peer) && !is_console(channel().own_id) &&
           platform::account_in_group(account, channel().group);
}

void vpncomm_server_loop() {
    auto& state = channel();
    bool run = true;
    while (run) {
        std::vector<int> fds;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < state.listen.size(); ++i) {
            if (state.listen[i].socket &&
                std::find(fds.begin(), fds.end(), state.listen[i].socket.get()) == fds.end()) {
                fds.push_back(state.listen[i].socket.get());
                rows.push_back(i);
            }
        }
        if (fds.empty())
            return;
        const auto ready = platform::wait_any_readable(fds, std::nullopt);
        if (!ready) {
            if (state.debug > kTraceEveryStep)
                report(event::SelectFailed, {arg::error_number(param::Slot1, errno)});
            continue;
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (!(*ready)[k])
                continue;
            auto& row = state.listen[rows[k]];
            platform::PeerAddress peer;
            platform::UniqueFd accepted = platform::accept_connection(row.socket.get(), &peer);
            if (!accepted) {
                report(event::AcceptFailed, {arg::error_number(param::Slot1, errno)});
                continue;
            }
            if (row.peer != id_value(DaemonId::Other) &&
                (peer.family != platform::PeerAddress::Family::Ipv4 || !is_loopback(peer.ipv4.address)))
                continue;
            std::uint32_t admitted = row.peer;
            const auto owner = platform::loopback_peer_owner(accepted.get());
            if (row.console_peer != 0 && (!owner || !vpncomm_peer_allowed(row.peer, *owner)))
                admitted = row.console_peer;
            if (!owner_allowed(owner, admitted))
                continue;
            auto conn = vpncomm_alloc();
            if (!conn)
                continue;
            conn->socket = std::move(accepted);
            conn->peer = admitted;
            conn->privileged_peer = owner && privileged_account(*owner);
            if (row.handler)
                row.handler(std::move(conn));
        }
        if (state.round_hook)
            state.round_hook(run);
    }
}

// ---- Connections ----------------------------------------------------------------------------

ConnHandle vpncomm_alloc() {
    auto conn = std::make_unique<vpncomm_conn>();
    return conn;
}

// The record owns its descriptor, so freeing it always closes the socket; `close` is kept for
// the callers that name their intent.
int vpncomm_free(ConnHandle& handle, bool /*close*/) {
    if (!handle)
        return 0;
    handle.reset();
    return 1;
}

int vpncomm_connect(vpncomm_conn& conn, std::uint16_t protocol, std::uint16_t port, int timeout_s) {
    if (protocol != kProtocolTcp) {
        conn.socket = platform::udp_socket();
        if (!conn.socket) {
            report(event::UdpSocketFailed, {arg::error_number(param::Slot1, errno)});
            return -1;
        }
        return timeout_s;
    }
    int wait = 1;
    int waited = 0;
    for (;;) {
        platform::UniqueFd socket = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(port)});
        if (socket) {
            if (!owner_allowed(platform::loopback_peer_owner(socket.get()), conn.peer))
                return -1;
            conn.socket = std::move(socket);
            return timeout_s - waited;
        }
        if (waited >= timeout_s) {
            report(event::ConnectFailed, {arg::integer(param::Slot1, port)});
            return -1;
        }
        wait = std::min(wait, timeout_s - waited);
        std::this_thread::sleep_for(std::chrono::seconds(wait));
        waited += wait;
        wait *= 2;
    }
}

int vpncomm_receive_first(vpncomm_conn* conn, int timeout_s, int& status) {
    return vpncomm_receive(conn, timeout_s, status);
}

int vpncomm_receive(vpncomm_conn* conn, int timeout_s, int& status) {
    if (conn == nullptr || !conn->socket) {
        status = kReceiveFailed;
        return 0;
    }
    conn->received_length = 0;
    const int socket = conn->socket.get();
    const auto deadline = deadline_after(timeout_s);
    switch (platform::wait_readable(socket, left_until(deadline))) {
        case platform::Readiness::Failed:
            if (channel().debug > kTraceEveryStep)
                report(event::SelectFailed, {arg::error_number(param::Slot1, errno)});
            status = kReceiveFailed;
            return 0;
        case platform::Readiness::TimedOut:
            status = kTimedOut;
            return 1;
        case platform::Readiness::Ready:
            break;
    }
    auto area = wire::MutableBytes(conn->receive);
    if (platform::receive_some(socket, area.first(1)) != 1) {
        status = kPeerClosed;
        return 1;
    }
    const std::uint8_t first = area[0];
    if (first == kMarker) {
        if (!read_exact(socket, area.subspan(kLengthOffset, sizeof(wire::le32)), deadline)) {
            refuse_message(*conn, msg::res::ShortMessage, 1);
            status = kReceiveFailed;
            return 1;
        }
        const std::uint32_t length = *wire::load<wire::le32>(area, kLengthOffset);
        if (length < kHeaderSize || length > area.size()) {
            refuse_message(*conn, length < kHeaderSize ? msg::res::ShortMessage : msg::res::OversizeMessage,
                           length);
            status = kReceiveFailed;
            return 1;
        }
        const std::size_t read_so_far = kLengthOffset + sizeof(wire::le32);
        if (!read_exact(socket, area.subspan(read_so_far, length - read_so_far), deadline)) {
            refuse_message(*conn, msg::res::ShortMessage, length);
            status = kReceiveFailed;
            return 1;
        }
        // A console's account may not speak for a daemon.
        const std::uint32_t sender = *wire::load<wire::le32>(area, offsetof(MessageHeader, sender));
        if (!conn->privileged_peer && !is_console(sender)) {
            refuse_message(*conn, msg::res::ForeignSender, length);
            status = kReceiveFailed;
            return 1;
        }
        conn->received_length = length;
    } else if (first == kCommandQuery || first == kCommandDump) {
        conn->received_length = 1;
    } else {
        long more = 0;
        if (platform::wait_readable(socket, 0ms) == platform::Readiness::Ready)
            more = std::max(0L, platform::receive_some(socket, area.subspan(1, kTextCommandMax)));
        conn->received_length = static_cast<std::uint32_t>(1 + more);
    }
    status = kMessage;
    return 1;
}

int vpncomm_send(vpncomm_conn& conn) {
    const std::uint32_t type = vpncomm_sent_type(&conn);
    if (!conn.socket) {
        const auto name = std::string(type_name(type));
        report(event::SendNoSocket, {arg::text(param::Slot1, name)});
        return 0;
    }
    auto bytes = wire::Bytes(conn.send).first(conn.send_length);
    if (speaks_raw_bodies(conn.peer))
        bytes = bytes.subspan(std::min(bytes.size(), kHeaderSize));
    if (platform::send_all(conn.socket.get(), bytes) != static_cast<long>(bytes.size())) {
        const auto name = std::string(type_name(type));
        const auto peer = name_of(conn.peer);
        report(event::SendShort, {arg::text(param::Slot1, name), arg::text(param::Slot2, peer),
                                  arg::error_number(param::Slot3, errno)});
        return 0;
    }
    return 1;
}

// ---- Requests and responses -----------------------------------------------------------------

namespace {

// Steps 1 and 2 of a request: a record, connected to the destination. The result is 0 with
// the response time-out set, or the failure's result.
int prepare(ConnHandle* handle, std::uint32_t destination, int timeout_s, int& response_timeout) {
    if (handle == nullptr) {
        report(event::NullHandle);
        return kNullHandle;
    }
    if (!*handle)
        *handle = vpncomm_alloc();
    auto& conn = **handle;
    response_timeout = timeout_s;
    if (!conn.socket) {
        const auto port = vpncomm_port(destination);
        if (!port) {
            const auto name = name_of(destination);
            report(event::NoPort, {arg::text(param::Slot1, name)});
            return kNoPort;
        }
        conn.peer = destination;
        const int left = vpncomm_connect(conn, kProtocolTcp, *port, timeout_s);
        if (left < 0)
            return kConnectFailed;
        response_timeout = left + kResponseGrace;
    }
    return kOk;
}

// Steps 3 to 5: send what the send area holds, wait for the status when asked.
int exchange(ConnHandle* handle, std::uint32_t destination, bool wait, int response_timeout, bool close) {
    auto& conn = **handle;
    if (!vpncomm_send(conn)) {
        const auto type = std::string(type_name(vpncomm_sent_type(&conn)));
        const auto name = name_of(destination);
        report(event::SendFailed, {arg::text(param::Slot1, type), arg::text(param::Slot2, name)});
        finish(handle, close);
        return kSendFailed;
    }
    int result = kOk;
    if (wait) {
        int status = kReceiveFailed;
        vpncomm_receive(&conn, response_timeout, status);
        result = status == kMessage ? static_cast<int>(vpncomm_response_status(&conn))
                                    : static_cast<int>(kNoMemory);
    }
    finish(handle, close);
    return result;
}

}  // namespace

int vpncomm_request(ConnHandle* handle, std::uint32_t destination, MessageType type, std::uint32_t tunnel_id,
                    wire::Bytes body, int timeout_s, bool close, bool wait) {
    int response_timeout = 0;
    if (const int failed = prepare(handle, destination, timeout_s, response_timeout); failed != kOk) {
        finish(handle, close);
        return failed;
    }
    auto& conn = **handle;
    const auto length = build_message(conn.send, type, channel().own_id, destination, tunnel_id, body);
    if (!length) {
        finish(handle, close);
        return kNoMemory;
    }
    conn.send_length = static_cast<std::uint32_t>(*length);
    return exchange(handle, destination, wait, response_timeout, close);
}

int vpncomm_respond(ConnHandle* handle, std::uint32_t destination, MessageType type, std::uint32_t tunnel_id,
                    std::uint8_t status, int /*timeout_s*/, bool close) {
    if (handle == nullptr) {
        report(event::NullHandle);
        return kNullHandle;
    }
    if (!*handle)
        return kNoMemory;
    auto& conn = **handle;
    const std::uint8_t body[] = {status};
    conn.send_length = static_cast<std::uint32_t>(
        *build_message(conn.send, type, channel().own_id, destination, tunnel_id, body));
    if (!vpncomm_send(conn)) {
        const auto name = std::string(type_name(type_value(type)));
        const auto peer = name_of(destination);
        report(event::SendFailed, {arg::text(param::Slot1, name), arg::text(param::Slot2, peer)});
        finish(handle, close);
        return kSendFailed;
    }
    finish(handle, close);
    return kOk;
}

int vpncomm_send_raw(ConnHandle* handle, std::uint32_t destination, wire::Bytes body, bool close) {
    return vpncomm_request(handle, destination, MessageType::Other, 0, body, 0, close, false) == kOk ? 1 : 0;
}

int vpncomm_send_tunnel(ConnHandle* handle, std::uint32_t destination, MessageType type,
                        std::uint32_t tunnel_id, const vpn::Tunnel& tunnel, int timeout_s, bool close) {
    int response_timeout = 0;
    if (const int failed = prepare(handle, destination, timeout_s, response_timeout); failed != kOk) {
        finish(handle, close);
        return failed;
    }
    const auto sizes = vpn::vpncomm_key_lengths(tunnel.record);
    if (!sizes) {
        finish(handle, close);
        return kNoMemory;
    }
    const std::uint16_t kind = tunnel.direction(0).tunnel_type;
    auto& conn = **handle;
    wire::ByteWriter out(conn.send);
    MessageHeader header{};
    header.marker = kMarker;
    header.length = static_cast<std::uint32_t>(kHeaderSize + sizes->body());
    header.type = type_value(type);
    header.sender = channel().own_id;
    header.destination = destination;
    header.tunnel_id = tunnel_id;
    out.write(header);
    vpn::TunnelRecord record = tunnel.record;
    for (auto& sa : record.sa)
        sa.ah_block = sa.esp_block = sa.swipe_block = 0;
    out.write(record);
    for (const auto& slot : block_order(kind, *sizes)) {
        if (!put_block(out, tunnel.blocks[slot.direction].*slot.member, slot.size)) {
            finish(handle, close);
            return kNoMemory;
        }
    }
    if (!out.ok()) {
        finish(handle, close);
        return kNoMemory;
    }
    conn.send_length = static_cast<std::uint32_t>(out.size());
    return exchange(handle, destination, true, response_timeout, close);
}

std::unique_ptr<vpn::Tunnel> vpncomm_unpack_tunnel(const vpncomm_conn& conn) {
    const auto body = vpncomm_msg_body(&conn);
    auto refuse = [&]() -> std::unique_ptr<vpn::Tunnel> {
        const auto type = std::string(type_name(vpncomm_msg_type(&conn)));
        const auto peer = name_of(conn.peer);
        report(event::TunnelBodyRefused,
               {arg::text(param::Slot1, type), arg::text(param::Slot2, peer),
                arg::integer(param::Slot3, static_cast<std::int32_t>(body.size()))});
        return nullptr;
    };
    wire::ByteReader in(body);
    const auto record = in.read<vpn::TunnelRecord>();
    if (!record)
        return refuse();
    const auto sizes = vpn::vpncomm_key_lengths(*record);
    if (!sizes)
        return nullptr;
    if (body.size() != sizes->body() || !directions_alike(*record))
        return refuse();
    auto tunnel = std::make_unique<vpn::Tunnel>();
    tunnel->record = *record;
    for (auto& sa : tunnel->record.sa)
        sa.ah_block = sa.esp_block = sa.swipe_block = 0;
    for (const auto& slot : block_order(record->sa[0].tunnel_type, *sizes)) {
        const auto bytes = in.take(slot.size);
        if (!bytes)
            return refuse();
        tunnel->blocks[slot.direction].*slot.member = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
    // The cipher slots are this process's own; whatever arrived there means nothing here.
    for (auto& blocks : tunnel->blocks) {
        if (blocks.esp.size() >= kEspContextEnd)
            std::fill(blocks.esp.begin() + kEspContextBegin, blocks.esp.begin() + kEspContextEnd, 0);
        if (blocks.swipe.size() >= kSwipeCipherEnd)
            std::fill(blocks.swipe.begin() + kSwipeCipherBegin, blocks.swipe.begin() + kSwipeCipherEnd, 0);
    }
    if (!vpn::key_blocks_sound(*tunnel))
        return refuse();
    return tunnel;
}

// ---- The sender family ----------------------------------------------------------------------

namespace {
int plain(ConnHandle* h, std::uint32_t dest, MessageType type, std::uint32_t tunnel_id, int timeout_s,
          bool close) {
    const bool wait = request_body_rule(type).value_or(BodyRule{BodyKind::None, 0, true}).waits;
    return vpncomm_request(h, dest, type, tunnel_id, {}, timeout_s, close, wait);
}
}  // namespace

int vpncomm_send_delete(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                        bool close) {
    return plain(h, dest, MessageType::Delete, tunnel_id, timeout_s, close);
}
int vpncomm_send_add(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, const vpn::Tunnel& tunnel,
                     int timeout_s, bool close) {
    return vpncomm_send_tunnel(h, dest, MessageType::Add, tunnel_id, tunnel, timeout_s, close);
}
int vpncomm_send_update(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, const vpn::Tunnel& tunnel,
                        int timeout_s, bool close) {
    return vpncomm_send_tunnel(h, dest, MessageType::Update, tunnel_id, tunnel, timeout_s, close);
}
int vpncomm_send_reconfig(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close) {
    return plain(h, dest, MessageType::Reconfig, 0, timeout_s, close);
}
int vpncomm_send_reload(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close) {
    return plain(h, dest, MessageType::Reload, 0, timeout_s, close);
}
int vpncomm_send_delete_all(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close) {
    return plain(h, dest, MessageType::DeleteAll, 0, timeout_s, close);
}
int vpncomm_send_dump(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close) {
    return plain(h, dest, MessageType::Dump, 0, timeout_s, close);
}
int vpncomm_send_exit(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close) {
    return plain(h, dest, MessageType::Exit, 0, timeout_s, close);
}
int vpncomm_send_adapter_changes(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close) {
    return plain(h, dest, MessageType::AdapterChanges, 0, timeout_s, close);
}
int vpncomm_send_cancel(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close) {
    return plain(h, dest, MessageType::Cancel, 0, timeout_s, close);
}
int vpncomm_send_rekey(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                       bool close) {
    return plain(h, dest, MessageType::Rekey, tunnel_id, timeout_s, close);
}
int vpncomm_send_suspend(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                         bool close) {
    return plain(h, dest, MessageType::Suspend, tunnel_id, timeout_s, close);
}
int vpncomm_send_resume(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                        bool close) {
    return plain(h, dest, MessageType::Resume, tunnel_id, timeout_s, close);
}
int vpncomm_send_query_peer(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                            bool close) {
    return plain(h, dest, MessageType::QueryPeer, tunnel_id, timeout_s, close);
}

int vpncomm_send_fixed(ConnHandle* h, std::uint32_t dest, MessageType type, wire::Bytes body, int timeout_s,
                       bool close) {
    const auto rule = request_body_rule(type);
    if (!rule || rule->kind != BodyKind::Fixed || rule->size != body.size()) {
        finish(h, close);
        return kNoMemory;
    }
    return vpncomm_request(h, dest, type, 0, body, timeout_s, close, rule->waits);
}

int vpncomm_send_user_auth(ConnHandle* h, std::uint32_t dest, wire::Bytes body, int timeout_s, bool close) {
    const auto size = user_auth_body_size(body);
    if (!size || *size != body.size()) {
        finish(h, close);
        return kNoMemory;
    }
    return vpncomm_request(h, dest, MessageType::UserAuth, 0, body, timeout_s, close, false);
}

int vpncomm_send_response(ConnHandle* h, std::uint32_t dest, MessageType response, std::uint32_t tunnel_id,
                          std::uint8_t status, int timeout_s, bool close) {
    const bool carries_id = response == MessageType::DeleteResponse || response == MessageType::AddResponse ||
                            response == MessageType::UpdateResponse;
    return vpncomm_respond(h, dest, response, carries_id ? tunnel_id : 0, status, timeout_s, close);
}

int vpncomm_send_by_type(std::uint32_t destination, std::uint32_t type, ConnHandle* handle,
                         const SendArguments& arguments, int timeout_s, bool close) {
    if (type > kLastRequestType) {
        report(event::TypeOutOfRange, {arg::integer(param::Slot1, static_cast<std::int32_t>(type))});
        return kNoMemory;
    }
    ConnHandle local;
    const bool own = handle == nullptr || !*handle;
    ConnHandle* use = own ? &local : handle;
    const auto kind = static_cast<MessageType>(type);
    int result = kOk;
    if (const auto rule = request_body_rule(kind)) {
        switch (rule->kind) {
            case BodyKind::Tunnel:
                result = arguments.tunnel == nullptr
                             ? static_cast<int>(kNoMemory)
                             : vpncomm_send_tunnel(use, destination, kind, arguments.tunnel_id,
                                                   *arguments.tunnel, timeout_s, close);
                break;
            case BodyKind::Fixed:
                result = vpncomm_send_fixed(use, destination, kind, arguments.body, timeout_s, close);
                break;
            case BodyKind::UserAuth:
                result = vpncomm_send_user_auth(use, destination, arguments.body, timeout_s, close);
                break;
            case BodyKind::None:
                result = vpncomm_request(use, destination, kind, arguments.tunnel_id, {}, timeout_s, close,
                                         rule->waits);
                break;
            case BodyKind::Raw:
                result = vpncomm_request(use, destination, kind, 0, arguments.body, timeout_s, close, false);
                break;
        }
    } else {
        result = vpncomm_send_response(use, destination, kind, arguments.tunnel_id, arguments.status,
                                       timeout_s, close);
    }
    if (result != kOk) {
        const auto name = std::string(type_name(type));
        const auto peer = name_of(destination);
        report(event::ExchangeFailed, {arg::text(param::Slot1, name), arg::text(param::Slot2, peer),
                                       arg::integer(param::Slot3, result)});
    }
    return result;
}

// ---- Accessors ------------------------------------------------------------------------------

wire::Bytes vpncomm_msg_bytes(const vpncomm_conn* conn) {
    if (conn == nullptr)
        return {};
    return wire::Bytes(conn->receive).first(std::min<std::size_t>(conn->received_length, kMessageArea));
}

bool vpncomm_msg_has_header(const vpncomm_conn* conn) {
    return parse_header(vpncomm_msg_bytes(conn)).has_value();
}

std::uint8_t vpncomm_msg_data(const vpncomm_conn* conn) {
    const auto bytes = vpncomm_msg_bytes(conn);
    return bytes.empty() ? 0 : bytes[0];
}

namespace {
std::uint32_t header_field(const vpncomm_conn* conn, wire::le32 MessageHeader::*field) {
    const auto header = parse_header(vpncomm_msg_bytes(conn));
    return header ? (*header.*field).get() : 0;
}
}  // namespace

std::uint32_t vpncomm_msg_type(const vpncomm_conn* conn) {
    const auto header = parse_header(vpncomm_msg_bytes(conn));
    return header ? header->type.get() : type_value(MessageType::Unknown);
}
std::uint32_t vpncomm_msg_sender(const vpncomm_conn* conn) {
    return header_field(conn, &MessageHeader::sender);
}
std::uint32_t vpncomm_msg_destination(const vpncomm_conn* conn) {
    return header_field(conn, &MessageHeader::destination);
}
std::uint32_t vpncomm_msg_tunnel_id(const vpncomm_conn* conn) {
    return header_field(conn, &MessageHeader::tunnel_id);
}

wire::Bytes vpncomm_msg_body(const vpncomm_conn* conn) {
    const auto bytes = vpncomm_msg_bytes(conn);
    if (!parse_header(bytes))
        return {};
    return bytes.subspan(kHeaderSize);
}

int vpncomm_copy_body(const vpncomm_conn* conn, wire::MutableBytes out) {
    const auto body = vpncomm_msg_body(conn);
    if (conn == nullptr || body.size() < out.size())
        return -1;
    std::copy_n(body.begin(), out.size(), out.begin());
    return 0;
}

std::uint8_t vpncomm_response_status(const vpncomm_conn* conn) {
    const auto body = vpncomm_msg_body(conn);
    return body.empty() ? kStatusFailure : body[0];
}

std::uint32_t vpncomm_sent_type(const vpncomm_conn* conn) {
    if (conn == nullptr || conn->send_length < kHeaderSize)
        return type_value(MessageType::Unknown);
    return wire::load<MessageHeader>(conn->send, 0)->type;
}

int vpncomm_socket(const vpncomm_conn* conn) {
    return conn == nullptr ? -1 : conn->socket.get();
}

void vpncomm_trace(const char* format, ...) {
    auto& state = channel();
    if (state.debug <= 0)
        return;
    if (state.trace_path.empty()) {
        const auto name = name_of(state.own_id);
        report(event::TraceUnknownDaemon, {arg::text(param::Slot1, name)});
        state.debug = 0;
        return;
    }
    std::FILE* file = std::fopen(state.trace_path.c_str(), "a");
    if (file == nullptr) {
        report(event::TraceFileFailed, {arg::text(param::Slot1, state.trace_path)});
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

}  // namespace korvell::vpnapi
