// The message channel that every daemon and the client API library link: the daemons' ports,
// the program's listening sockets and its server loop, connections with retries, requests that
// wait for their response, responses, and tunnels packed into and out of Add and Update.
//
// Both ends of a connection check the account that owns the other socket: root and this
// program's own account always pass; an account of the console's group passes only where the
// other end is the console side (daemon ids 4 and 9) and this program is not that side.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/libvpn/tunnel_record.h"
#include "lib/libvpnapi/protocol.h"
#include "platform/descriptor.h"
#include "platform/peer_owner.h"

namespace korvell::vpnapi {

// One connection: the last message received, the message being sent, the socket and the peer.
struct vpncomm_conn {
    std::array<std::uint8_t, kMessageArea> receive{};
    std::uint32_t received_length = 0;
    std::array<std::uint8_t, kMessageArea> send{};
    std::uint32_t send_length = 0;
    platform::UniqueFd socket;
    std::uint32_t peer = 0;
    // Whether the other end runs as root or as this process's account. Any other account is a
    // console's, and its messages may name only a console as their sender.
    bool privileged_peer = true;
};
using ConnHandle = std::unique_ptr<vpncomm_conn>;

// Results of the request and response functions.
enum Result : int {
    kOk = 0,
    kNoMemory = 1,  // also: no response in time, a closed connection, a reply without status
    kNullHandle = 3,
    kConnectFailed = 4,
    kNoPort = 5,
    kSendFailed = 6,
    kUnknownKind = 7,
};

// Receive status.
enum ReceiveStatus : int { kMessage = 0, kPeerClosed = 1, kTimedOut = 2, kReceiveFailed = 3 };

using Handler = std::function<void(ConnHandle)>;
// Called after every round of the server loop; clearing the flag ends the loop.
using RoundHook = std::function<void(bool& run)>;

struct ListenRow {
    std::uint32_t peer = 0;  // the daemon that connects here
    // A console side that may connect here as well, for the few requests it makes; its
    // connections carry this id as their peer (0: none).
    std::uint32_t console_peer = 0;
    std::uint16_t port = 0;  // used when the program's own id has no port row
    std::uint16_t protocol = kProtocolTcp;
    Handler handler;
    platform::UniqueFd socket;
};

struct PortEntry {
    DaemonId id;
    std::uint16_t port;
};

// The process-wide state of the channel, in one place so that a test can start afresh.
struct ChannelState {
    std::uint32_t own_id = 0;
    std::array<PortEntry, kPortRuleCount> ports{};
    std::vector<ListenRow> listen;
    RoundHook round_hook;
    int debug = 0;
    std::string trace_path;                      // empty: tracing off
    std::string group{platform::kProductGroup};  // the console's group
    // Looks up a configuration number; nothing when the key is absent. Set by the program.
    std::function<std::optional<int>(std::string_view key)> config_number;
};
ChannelState& channel();
// A positive number of config.cf under the key; what a program sets as `config_number`.
std::optional<int> configured_number(std::string_view key);
// Replaces the state with a fresh one for the given program id.
void vpncomm_reset(std::uint32_t own_id);

// Set-up and service (1 success, 0 failure).
int vpncomm_init();
int vpncomm_init_ports();
int vpncomm_listen();
void vpncomm_shutdown();
// Serves the listen table until the round hook clears its flag or the channel fails.
void vpncomm_server_loop();
// The port of a daemon from the port table; nothing when it has none.
std::optional<std::uint16_t> vpncomm_port(std::uint32_t id);
// Whether the account may be the other end of a connection with `peer`.
bool vpncomm_peer_allowed(std::uint32_t peer, uid_t account);

ConnHandle vpncomm_alloc();
int vpncomm_free(ConnHandle& handle, bool close);
// The seconds of the time-out left after connecting, or -1.
int vpncomm_connect(vpncomm_conn& conn, std::uint16_t protocol, std::uint16_t port, int timeout_s);
int vpncomm_receive_first(vpncomm_conn* conn, int timeout_s, int& status);
int vpncomm_receive(vpncomm_conn* conn, int timeout_s, int& status);
int vpncomm_send(vpncomm_conn& conn);

int vpncomm_request(ConnHandle* handle, std::uint32_t destination, MessageType type, std::uint32_t tunnel_id,
                    wire::Bytes body, int timeout_s, bool close, bool wait);
int vpncomm_respond(ConnHandle* handle, std::uint32_t destination, MessageType type, std::uint32_t tunnel_id,
                    std::uint8_t status, int timeout_s, bool close);
int vpncomm_send_raw(ConnHandle* handle, std::uint32_t destination, wire::Bytes body, bool close);
int vpncomm_send_tunnel(ConnHandle* handle, std::uint32_t destination, MessageType type,
                        std::uint32_t tunnel_id, const vpn::Tunnel& tunnel, int timeout_s, bool close);
// The tunnel of a received Add or Update; null when the body is short, does not match its
// record, or holds key or header lengths beyond their fields. Cipher-context slots are zeroed.
std::unique_ptr<vpn::Tunnel> vpncomm_unpack_tunnel(const vpncomm_conn& conn);

// The sender family.
int vpncomm_send_delete(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                        bool close);
int vpncomm_send_add(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, const vpn::Tunnel& tunnel,
                     int timeout_s, bool close);
int vpncomm_send_update(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, const vpn::Tunnel& tunnel,
                        int timeout_s, bool close);
int vpncomm_send_reconfig(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close);
int vpncomm_send_reload(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close);
int vpncomm_send_delete_all(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close);
int vpncomm_send_dump(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close);
int vpncomm_send_exit(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close);
int vpncomm_send_adapter_changes(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close);
int vpncomm_send_cancel(ConnHandle* h, std::uint32_t dest, int timeout_s, bool close);
int vpncomm_send_rekey(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s, bool close);
int vpncomm_send_suspend(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                         bool close);
int vpncomm_send_resume(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                        bool close);
int vpncomm_send_query_peer(ConnHandle* h, std::uint32_t dest, std::uint32_t tunnel_id, int timeout_s,
                            bool close);
// Fixed bodies: refused (kNoMemory, nothing sent) when the body is not of the type's size.
int vpncomm_send_fixed(ConnHandle* h, std::uint32_t dest, MessageType type, wire::Bytes body, int timeout_s,
                       bool close);
int vpncomm_send_user_auth(ConnHandle* h, std::uint32_t dest, wire::Bytes body, int timeout_s, bool close);
// Any response: the tunnel id goes only into DeleteResponse, AddResponse and UpdateResponse.
int vpncomm_send_response(ConnHandle* h, std::uint32_t dest, MessageType response, std::uint32_t tunnel_id,
                          std::uint8_t status, int timeout_s, bool close);

// What a sender of any type may need; each type uses what its catalogue row names.
struct SendArguments {
    std::uint32_t tunnel_id = 0;
    const vpn::Tunnel* tunnel = nullptr;   // Add, Update
    wire::Bytes body;                      // fixed bodies, UserAuth, Other
    std::uint8_t status = kStatusSuccess;  // responses
};
// Sends a request or response of any type 0 to 44 through its sender. A connection allocated
// here is freed after the send. The sender's result; failures are reported with the type name.
int vpncomm_send_by_type(std::uint32_t destination, std::uint32_t type, ConnHandle* handle,
                         const SendArguments& arguments, int timeout_s, bool close);

// Accessors of the received message.
std::uint8_t vpncomm_msg_data(const vpncomm_conn* conn);
bool vpncomm_msg_has_header(const vpncomm_conn* conn);
std::uint32_t vpncomm_msg_type(const vpncomm_conn* conn);
std::uint32_t vpncomm_msg_sender(const vpncomm_conn* conn);
std::uint32_t vpncomm_msg_destination(const vpncomm_conn* conn);
std::uint32_t vpncomm_msg_tunnel_id(const vpncomm_conn* conn);
wire::Bytes vpncomm_msg_body(const vpncomm_conn* conn);
wire::Bytes vpncomm_msg_bytes(const vpncomm_conn* conn);
// Copies exactly out.size() body bytes: -1 when the body holds fewer or there is no record.
int vpncomm_copy_body(const vpncomm_conn* conn, wire::MutableBytes out);
// The status of a received response: 1 unless it is a header message of at least 22 bytes.
std::uint8_t vpncomm_response_status(const vpncomm_conn* conn);
std::uint32_t vpncomm_sent_type(const vpncomm_conn* conn);
int vpncomm_socket(const vpncomm_conn* conn);

// The trace file of a program id; empty for an id that has none.
std::string vpncomm_trace_file(std::uint32_t own_id);
// Appends a line to the program's trace file when tracing is on.
void vpncomm_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvell::vpnapi
