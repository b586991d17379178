// Event reporting: building event messages and sending them over the process's one connection
// to the log service, and the loopback ports that the library and the log service share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "lib/libuser/qovl_msg.h"
#include "messages/catalogue.h"

namespace korvell::user {

using ParamList = std::span<const qovl_param>;

// A time stamp written into a message header in place of the building time.
struct EventStamp {
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
};

inline constexpr std::uint32_t kLogkeeperFacility = msg::facility::Logkeeper;

// Opens event reporting under the program's facility (kept when one is already recorded),
// connects to the log port and, in every program but the log service, selects the language and
// attaches the shared resource strings. The connection's descriptor, or -1 when the log
// service could not be reached; reporting works either way.
int qovl_init(std::uint32_t facility);
// Replaces the recorded facility; returns it.
std::uint32_t qovl_set_facility(std::uint32_t facility);
std::uint32_t qovl_facility();
// Closes the connection and detaches the resource strings; a later report opens them again.
void qovl_close();

// Build and send one event. Each returns what qovl_send returns: the bytes sent, 0 when the
// log service could not be reached (the message is dropped), -1 when sending failed.
int qovl_event(std::uint32_t msgid, std::initializer_list<qovl_param> params = {});
int qovl_event(std::uint32_t msgid, ParamList params);
int qovl_event_from(std::uint32_t msgid, ParamList params, std::uint32_t facility);
int qovl_event_from(std::uint32_t msgid, std::initializer_list<qovl_param> params, std::uint32_t facility);
// With the caller's time stamp in the header when `stamp` is not null.
int qovl_event_at(std::uint32_t msgid, ParamList params, const EventStamp* stamp, std::uint32_t facility);

// For the fatal-signal handler: builds on the stack and never waits for the logging mutex;
// when another thread holds it, the message goes out on a connection of its own.
int qovl_event_fatal(std::uint32_t msgid, ParamList params);

// Builds a message into the caller's buffer. When it does not fit, the whole message is
// returned on the heap instead and the buffer holds only a part of it; an empty result means
// the message is in the buffer. `message_bytes` gives the built message either way.
using BuildBuffer = std::array<std::uint8_t, kBuildBufferSize>;
std::vector<std::uint8_t> qovl_build_message(std::uint32_t msgid, BuildBuffer& buffer, ParamList params,
                                             ParamList extra, std::uint32_t facility);
std::span<std::uint8_t> message_bytes(BuildBuffer& buffer, std::vector<std::uint8_t>& heap);

// Sends one built message (its own length word gives the size, bounded by the span) on the
// log-port connection, reconnecting once after a failed send.
int qovl_send(std::span<std::uint8_t> message);

// True on a thread that is inside a report: a report made then (for example by a configuration
// lookup that the log-port open makes) is dropped, since it would recurse.
bool qovl_in_report();

// Rollover requests to the log service.
inline constexpr std::uint32_t kRolloverNow = 0;
inline constexpr std::uint32_t kRolloverIfNotToday = 100;
struct RolloverRequest {
    wire::le32 length;  // 8
    wire::le32 value;
};
static_assert(sizeof(RolloverRequest) == 8);
// 0 on success, -1 when the rollover port cannot be reached or the request is not all sent.
int qovl_send_rollover(std::uint32_t value);
int qovl_request_rollover();

// Loopback ports on 127.0.0.1. The flags choose the port; 0x2000 makes a listener.
namespace ipc {
inline constexpr std::uint32_t kLogPort = 1;
inline constexpr std::uint32_t kTranslatePort = 2;
inline constexpr std::uint32_t kNotifyPort = 4;
inline constexpr std::uint32_t kRolloverPort = 8;
inline constexpr std::uint32_t kListen = 0x2000;
inline constexpr int kDefaultLogPort = 6869;
inline constexpr int kDefaultNotifyPort = 6868;
inline constexpr int kDefaultTranslatePort = 6867;
inline constexpr int kDefaultRolloverPort = 6866;
}  // namespace ipc

// One loopback connection or listener; owns its socket.
struct msgIPC_port {
    std::uint32_t flags = 0;
    int socket = -1;
    std::uint32_t stall_count = 0;
    std::uint32_t stall_seconds = 0;  // of the last counted stall; 0 none
    std::uint32_t stall_microseconds = 0;

    msgIPC_port() = default;
    msgIPC_port(const msgIPC_port&) = delete;
    msgIPC_port& operator=(const msgIPC_port&) = delete;
    ~msgIPC_port();
};

using PortHandle = std::unique_ptr<msgIPC_port>;

// The port number that the flags select (4, then 2, then 8; the last present wins), read from
// the configuration at every open.
int msgIPC_port_number(std::uint32_t flags);
// Where port numbers are read: a configuration key and its default give the number. Null puts
// back the configuration lookup.
using PortNumberSource = int (*)(const char* key, int fallback);
void msgIPC_set_port_source(PortNumberSource source);
// A new connection or listener, or null on any failure.
PortHandle msgIPC_open(std::uint32_t flags);
// The same on a port number that the caller already knows; reads no configuration.
PortHandle msgIPC_open_number(std::uint32_t flags, int number);
// Opens into a port of the caller's (which must hold no socket), allocating nothing: for the
// fatal-signal path. False on any failure.
bool msgIPC_open_into(msgIPC_port& port, std::uint32_t flags, int number);
// One accepted connection, or null (a peer that is not 127.0.0.1 is closed at once).
PortHandle msgIPC_accept(msgIPC_port& listener);
void msgIPC_close(PortHandle& port);  // null accepted
// Reads until n bytes have arrived: n; on an interrupted or would-block receive the bytes read
// so far; at the end of the stream or on another error 0.
std::size_t msgIPC_recv(msgIPC_port& port, void* buffer, std::size_t n);
// Sends all n bytes with the stall patience below: n, or -1.
long msgIPC_send(msgIPC_port& port, const void* buffer, std::size_t n);
// Process-wide patience of msgIPC_send: defaults 4 stalls and 250000 microseconds.
void msgIPC_set_send_retry(std::uint32_t max_stalls, std::uint32_t stall_timeout_us);

}  // namespace korvell::user
