// The client side of the command channel to a gateway cluster's control daemon (gorvakd, not
// part of this system): request and reply datagrams over loopback UDP, registrations for
// notifications served by a listener thread, the node-state queries, the poll that ends the
// process when the cluster changes under it, and the driver's cluster command that claims a
// connection for a node.
//
// The channel is off unless the configuration flag `gorvakd` is set: then no node map is
// read, the local node state is -1, and every call does nothing or answers "not configured".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/libvpnapi/node_map.h"
#include "platform/descriptor.h"
#include "platform/wire.h"

namespace korvell::vpnapi {

inline constexpr std::size_t kGorvakHeader = 20;
inline constexpr std::size_t kGorvakData = 4076;
inline constexpr std::size_t kGorvakDatagram = kGorvakHeader + kGorvakData;
inline constexpr std::uint16_t kGorvakDefaultPort = 6372;

namespace gorvak_cmd {
inline constexpr std::uint32_t Register = 1;
inline constexpr std::uint32_t Command5 = 5;
inline constexpr std::uint32_t NodeState = 13;
inline constexpr std::uint32_t Poll = 25;
}  // namespace gorvak_cmd

// Notification flags of a registration (bits 16 to 23); bits 23, 22 and 21 choose the first,
// second and third callback of a notification.
inline constexpr std::uint32_t kNotifyFlags = 0x00FF0000;
inline constexpr std::array<std::uint32_t, 3> kNotifyBits = {0x800000, 0x400000, 0x200000};
inline constexpr std::uint32_t kNodeNotify = 0x200000;
inline constexpr std::string_view kNodesKey = "/local/nodes/";

// Local results of a transaction.
enum GorvakError : int {
    kGorvakOk = 0,
    kGorvakNotConfigured = -1,
    kGorvakNoSocket = -873,
    kGorvakBindFailed = -883,
    kGorvakSendFailed = -891,
    kGorvakNoAnswer = -919,
    kGorvakWaitFailed = -924,
    kGorvakEmptyReply = -935,
    kGorvakOtherSequence = -941,
};

// Results of the driver's cluster command.
enum ClusterConnError : int {
    kConnNoDriver = -1013,
    kConnNoMemory = -1020,
    kConnNoSocket = -1027,
    kConnBindFailed = -1038,
    kConnRequestFailed = -1064,
    kConnNoConfirmation = -1079,
    kConnNothingReadable = -1086,
    kConnReceiveFailed = -1095,
    kConnWrongConfirmation = -1102,
    kConnRemoveNoDriver = -1139,
    kConnRemoveNoMemory = -1146,
    kConnRemoveFailed = -1165,
};

// One datagram, in either direction.
struct GorvakMessage {
    std::uint32_t target = 0;
    std::uint32_t command = 0;
    std::uint32_t sequence = 0;
    std::uint32_t status = 0;
    std::vector<std::uint8_t> data;
};

// The datagram of a message; nothing when its data exceed the 4076 bytes.
std::optional<std::vector<std::uint8_t>> gorvak_encode(const GorvakMessage& message);
// A received datagram; nothing when it is shorter than its header, announces more data than it
// holds or more than the 4076 bytes.
std::optional<GorvakMessage> gorvak_decode(wire::Bytes datagram);

struct NodeStatePair {
    std::uint32_t node = 0;
    std::int32_t state = 0;
};
// The {node id, state} pairs of a poll reply or a node notification; nothing when the data is
// not a whole number of pairs.
std::optional<std::vector<NodeStatePair>> gorvak_node_pairs(wire::Bytes data);

using GorvakCallback = std::function<void(wire::Bytes data)>;
using GorvakCallbacks = std::array<GorvakCallback, 3>;
// Called after a node's state changed, on the listener thread.
using NodeHook = std::function<void(std::uint32_t node, std::int32_t state)>;

// The channel's process-wide state. `lock` guards the sequence counter, the registrations,
// the node states and the local state.
struct GorvakState {
    std::mutex lock;
    bool settings_read = false;
    bool configured = false;  // the flag `gorvakd`
    std::uint16_t port = kGorvakDefaultPort;
    std::uint32_t sequence = 0;

    platform::UniqueFd notify;
    std::uint16_t notify_port = 0;
    struct Registration {
        std::uint32_t handle = 0;
        std::string name;
        std::uint32_t flags = 0;
        std::shared_ptr<const GorvakCallbacks> callbacks;
    };
    std::vector<Registration> registrations;  // the newest first
    NodeHook hook;
    std::optional<std::uint32_t> instance;  // the daemon's instance value at the first poll

    std::optional<NodeMap> map;  // with a local node
    std::int32_t local_state = -1;

    std::thread listener;
    std::atomic<bool> stopping{false};

    // What the tests replace.
    std::chrono::milliseconds try_wait{1000};    // a transaction's wait for each try
    std::chrono::milliseconds quiet_wait{5000};  // the listener's wait before it polls
    std::chrono::milliseconds confirm_wait{2000};
    std::function<void(int code)> exit;  // ends the process when the cluster changed
    std::function<std::vector<LocalAddress>()> local_addresses;
    std::string node_map_path;  // empty: cluster.cf of the configuration directory
};
GorvakState& gorvak();
// Stops the listener, closes the sockets and starts afresh (for tests).
void gorvak_reset();

// Sends a request; with a reply buffer waits for the reply of its sequence, `tries` seconds
// (4 when 0). 0, or a local error; a reply with a nonzero status is logged and still gives 0.
int gorvak_transact(GorvakMessage& request, GorvakMessage* reply, int tries);
// A registration for `name`; notification flags open the notification socket and, with the
// first such registration, start the listener. The new handle, or 0.
std::uint32_t gorvak_register(std::string_view name, std::uint32_t flags, GorvakCallbacks callbacks);
// Command 5: the reply's status word, or a local error.
int gorvak_command_5(std::uint32_t target, wire::Bytes data);
// A node's state, or -1.
std::int32_t gorvak_node_state(std::uint32_t node);
// Reads the node map, asks every node's state and, with `register_nodes`, registers for node
// notifications. The local node's state (1 when it gave none), or -1 without a node map.
std::int32_t gorvak_init_nodes(bool register_nodes);
// The local state that gorvak_init_nodes found, as the notifications keep it.
std::int32_t gorvak_local_node();
void gorvak_set_node_hook(NodeHook hook);
// The number of nodes of the node map whose id is lower.
int gorvak_node_rank(std::uint32_t node);
// Reads cluster.cf when the channel is on: true when it parsed and names this system's node.
bool gorvak_read_node_map();
// A copy of the node map with its current node states; nothing without one.
std::optional<NodeMap> gorvak_node_map();

// One step of the listener: the reply of a poll. Ends the process when the cluster changed.
void gorvak_apply_poll(const GorvakMessage& reply);
// One step of the listener: a notification datagram.
void gorvak_dispatch_notification(const GorvakMessage& message);
// The node notification: {u32 node id, u32 state}.
void gorvak_node_notification(wire::Bytes data);

// The driver's cluster command, a claim and a release of connections for a node. Addresses and
// ports in network order.
int cluster_conn_add(std::uint32_t node_address, std::uint32_t timeout, std::uint32_t source,
                     std::uint32_t destination, std::uint16_t source_port, std::uint16_t destination_port,
                     std::uint8_t protocol);
// Releases the claims that match; all ones are wildcards.
int gorvak_redirect_remove(std::uint32_t source, std::uint32_t destination, std::uint16_t source_port,
                           std::uint16_t destination_port, std::uint8_t protocol);
// A claim's time-out that never runs out.
inline constexpr std::uint32_t kClaimForever = 0xFFFFFFFF;
// Prepares the redirection of an IP protocol between a tunnel's gateways to the owning node.
inline int gorvak_redirect_add(std::uint32_t interface_address, std::uint32_t remote, std::uint32_t local,
                               std::uint8_t protocol) {
    return cluster_conn_add(interface_address, kClaimForever, remote, local, 0, 0, protocol);
}

}  // namespace korvell::vpnapi
