// Configuration mode after phase 1: extended authentication through the console side, the
// settings, filters and tunnels that the maker's gateway pushes, and the NAT report. The kit
// hands each received attribute payload to the callback; the handlers leave their outcome as a
// saved status in the ISAKMP SA record, which the state machine reads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemons/ikehostd/config_attributes.h"
#include "daemons/ikehostd/sadb.h"
#include "kits/kmpapi32/kmpapi32.h"
#include "lib/libvpnapi/channel.h"

namespace korvell::ikehostd {

struct Daemon;

// Saved statuses that configuration mode and the proposal callback leave beside the kit's own.
namespace config_status {
inline constexpr std::uint32_t Nothing = 8194;  // nothing more to do: the exchange ends as a success
inline constexpr std::uint32_t Continue = 14;   // a request of ours waits to go out, or more follows
inline constexpr std::uint32_t Done = 15;
inline constexpr std::uint32_t Failed = 16;
inline constexpr std::uint32_t XauthDone = 8195;
inline constexpr std::uint32_t AnswerReady = 8196;
inline constexpr std::uint32_t AnswerToSend = 8197;
inline constexpr std::uint32_t NatDone = 8198;
inline constexpr std::uint32_t GoOn = 8199;
}  // namespace config_status

// The configuration state of a record while an exchange runs or waits for the user.
inline constexpr std::uint32_t kConfigRunning = 4;
// Pending events of an exchange that the gateway started: a negotiation (set by the proposal
// callback), and what configuration mode sets: the gateway asked for settings or for XAUTH.
inline constexpr std::uint32_t kPendingGatewayNegotiation = 9;
inline constexpr std::uint32_t kPendingGatewaySettings = 10;
inline constexpr std::uint32_t kPendingXauth = 11;
// The ask-again bits of request_settings: the tunnel list and the filter list.
inline constexpr std::uint32_t kAskTunnels = 1;
inline constexpr std::uint32_t kAskFilters = 2;

// What a record keeps of configuration mode, made on first use.
struct ConfigData {
    std::vector<std::uint8_t> pending;  // our next request, with its generic header; empty: none
    std::uint16_t counter = 0;          // identifier of our last request
    std::string method = "generic";     // of the last XAUTH-TYPE
    bool settings_received = false;
    bool filters_replaced = false;  // the gateway's earlier filters went at the first batch
    std::string user_name;
    std::vector<cfg::TunnelEntry> tunnels_to_report;
    std::vector<cfg::FilterEntry> filters_to_report;
    vpnapi::ConnHandle user_auth;  // the record's UserAuth connection to the console side

    ~ConfigData();
};

// The console side as configuration mode speaks to it; tests put their own in.
class ConsoleLink {
  public:
    virtual ~ConsoleLink() = default;
    enum class Reply { Nothing, Broken, Answer };
    enum class Sent { Yes, NoConnection, Failed };
    // Sends a UserAuth body on the record's connection, opened when it has none: NoConnection
    // when none could be opened, Failed when one was open but the send failed.
    virtual Sent send_user_auth(ConfigData& c, const std::vector<std::uint8_t>& body, int timeout_s) = 0;
    // Waits on that connection for the console's UserAuth; the answer body goes into `body`.
    virtual Reply receive_user_auth(ConfigData& c, int timeout_s, std::vector<std::uint8_t>& body) = 0;
    virtual void close(ConfigData& c) = 0;
    virtual bool download_params(const std::array<std::uint8_t, cfg::kDownloadParamsSize>& body,
                                 int timeout_s) = 0;
};
std::shared_ptr<ConsoleLink> channel_console();

// The kit's callback for one received attribute payload (with its generic header); the answer,
// if any, goes into `out`.
void handle_config_payload(Daemon& d, const std::shared_ptr<IsaRecord>& isa, wire::Bytes payload,
                           kmp::Buffer* out);

// Preparation steps: our request becomes the record's pending payload.
void request_settings(Daemon& d, IsaRecord& isa, std::uint32_t bits);
void request_nat_report(IsaRecord& isa);
// Sends the pending payload as a new transaction: the kit's result; the message is in the packet.
kmp::Result start_config_exchange(IsaRecord& isa);
bool has_pending_config(const IsaRecord& isa);
// Frees the record's configuration data and closes its UserAuth connection.
void clear_config_data(Daemon& d, IsaRecord& isa);

}  // namespace korvell::ikehostd
