// The user's gateways, tunnels, IKE and VPN policies in memory: four ordered lists, the checks
// every record passes before it enters one, the changes that the key-exchange daemon reports,
// and the database blob that the caller's data file stores. The lists are guarded by `lock`;
// every operation here expects its caller to hold it (writer side for a change).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "lib/libvpnapi/protocol.h"
#include "mobile/vantaapi/vantaapi.h"

namespace korvell::vantaapi {

inline constexpr std::uint32_t kUnknownAdapter = 0xFFFFFFFF;
inline constexpr std::uint32_t kDefaultThreshold = 65535;

namespace gateway_state {
inline constexpr std::uint8_t Idle = 0;
inline constexpr std::uint8_t Connecting = 2;
inline constexpr std::uint8_t Connected = 3;
}  // namespace gateway_state

struct GatewayEntry {
    VantaSecurityGateway record;
    bool resolve_needed = true;
    std::uint32_t resolved = 0;  // network order; 0: none
    std::uint32_t local = 0;     // this system's address on the route to the gateway
    std::uint32_t adapter_index = kUnknownAdapter;
    VantaSaveAuth saved;
    std::uint8_t state = gateway_state::Idle;
    std::uint16_t tunnel_count = 0;
    std::uint32_t threshold = kDefaultThreshold;
    std::uint32_t dns1 = 0, dns2 = 0, wins1 = 0, wins2 = 0;
    bool wins_applied = false, dns_applied = false;
};

// Tunnel entry flag bits, as the daemon's Add sets them.
namespace tunnel_flag {
inline constexpr std::uint8_t Outbound = 1;  // the second id is set
inline constexpr std::uint8_t Inbound = 2;
inline constexpr std::uint8_t Extra = 4;  // cleared with Outbound
}  // namespace tunnel_flag

struct TunnelEntry {
    VantaSecureTunnel record;
    std::uint32_t daemon_id = 0;
    std::uint32_t second_id = 0;
    std::uint8_t flags = 0;
    std::uint16_t negotiated_auth = 0, negotiated_transform = 0, negotiated_compression = 0;
    std::uint32_t cipher_key_length = 0;
};

// The UpdateDns body for the routing daemon.
struct DnsRequest {
    std::uint32_t flags = 0;
    std::uint32_t dns1 = 0, dns2 = 0, wins1 = 0, wins2 = 0;
    char adapter[vpnapi::kAdapterNameSize] = {};
};
namespace dns_flag {
inline constexpr std::uint32_t Dns = 3;
inline constexpr std::uint32_t Wins = 12;
inline constexpr std::uint32_t Restore = 128;
inline constexpr std::uint32_t Start = 144;
}  // namespace dns_flag

// What an operation leaves to be done once the lock is released.
struct Effects {
    std::vector<std::uint32_t> suspend;  // daemon ids of enabled tunnels that went away
    std::vector<DnsRequest> dns;         // restore requests of gateways left without tunnels
};

// The parts of the tunnel record of an Add or Update that the database uses.
struct ReportedTunnel {
    std::uint32_t flags = 0;
    std::uint32_t tunnel_id = 0;
    std::uint32_t volume_timeout = 0, inactivity_timeout = 0, life_timeout = 0;
    std::uint16_t mode = 0;
    std::uint32_t gateway = 0, destination = 0, mask = 0;  // network order
    std::uint16_t tunnel_type = 0;
    std::uint16_t auth_code = 0, transform_code = 0, compression_code = 0;
    std::uint32_t cipher_key_length = 0;  // bytes of the AES key, when AES was negotiated
};

struct Database {
    std::shared_mutex lock;
    std::vector<GatewayEntry> gateways;  // by address, without regard to case
    std::vector<TunnelEntry> tunnels;    // by destination, mask, gateway
    std::vector<VantaIkePolicy> ike;     // by name, without regard to case
    std::vector<VantaVpnPolicy> vpn;
    std::atomic<unsigned> ike_counter{1};
    std::atomic<unsigned> vpn_counter{1};
    std::uint32_t enabled_tunnels = 0;  // tunnels the daemon reported enabled
    bool dirty = false;

    // What the database asks of the machine: whether an address is this system's, and whether
    // a network (destination, mask) holds one of its addresses.
    std::function<bool(std::uint32_t)> is_local = [](std::uint32_t) { return false; };
    std::function<bool(std::uint32_t, std::uint32_t)> holds_local = [](std::uint32_t, std::uint32_t) {
        return false;
    };

    // Empty gateways and tunnels; the policy lists hold only the constants.
    void reset();
    void clear();

    GatewayEntry* find_gateway(const char* address);
    GatewayEntry* find_gateway_by_resolved(std::uint32_t address);
    TunnelEntry* find_tunnel(const VantaSecureTunnel& key);
    VantaIkePolicy* find_ike(const char* name);
    VantaVpnPolicy* find_vpn(const char* name);

    unsigned add_gateway(VantaSecurityGateway& record);
    unsigned modify_gateway(const VantaSecurityGateway& old_record, VantaSecurityGateway& record,
                            Effects& effects);
    unsigned remove_gateway(const VantaSecurityGateway& record, Effects& effects);
    unsigned validate_gateway(VantaSecurityGateway& record);
    unsigned next_gateway(VantaSecurityGateway& record);
    unsigned gateway_list(VantaSecurityGateway* buffer, unsigned* size);
    unsigned clear_saved_authentication(const VantaSecurityGateway& record);

    unsigned add_tunnel(VantaSecureTunnel& record);
    unsigned modify_tunnel(const VantaSecureTunnel& old_record, VantaSecureTunnel& record, Effects& effects);
    unsigned remove_tunnel(const VantaSecureTunnel& record, Effects& effects);
    unsigned validate_tunnel(VantaSecureTunnel& record);
    unsigned next_tunnel(const char* gateway, VantaSecureTunnel& record);
    unsigned tunnel_list(const char* gateway, VantaSecureTunnel* buffer, unsigned* size);
    // The gateway and tunnel with its policy values, private names emptied: 0, 96, 176.
    unsigned copy_out(const TunnelEntry& entry, VantaSecureTunnel& record);
    unsigned copy_out(const GatewayEntry& entry, VantaSecurityGateway& record);

    unsigned add_ike(VantaIkePolicy& policy);
    unsigned modify_ike(const VantaIkePolicy& old_policy, VantaIkePolicy& policy);
    unsigned remove_ike(const VantaIkePolicy& policy);
    unsigned next_ike(VantaIkePolicy& policy);
    unsigned ike_list(VantaIkePolicy* buffer, unsigned* size);
    unsigned add_vpn(VantaVpnPolicy& policy);
    unsigned modify_vpn(const VantaVpnPolicy& old_policy, VantaVpnPolicy& policy);
    unsigned remove_vpn(const VantaVpnPolicy& policy);
    unsigned next_vpn(VantaVpnPolicy& policy);
    unsigned vpn_list(VantaVpnPolicy* buffer, unsigned* size);

    // The first tunnel of the gateway whose network holds an address of this system: 1161.
    unsigned address_conflict(const VantaSecurityGateway& gateway, std::uint32_t& destination);

    // Packs the lists into the stored blob's layout: 0, 160, 176 or 272.
    unsigned build_blob(VantaData& blob);
    // Replaces the lists by a stored blob: 0, 246, 247.
    unsigned parse_blob(std::uint32_t version, const VantaData& blob);

    // The key-exchange daemon's reports.
    void tunnel_reported(const ReportedTunnel& reported);
    // Whether a notice is due.
    bool tunnel_deleted(std::uint32_t tunnel_id);
    void all_deleted();
    void parameters_downloaded(std::uint32_t address, std::uint32_t threshold,
                               const std::uint32_t servers[4]);

    // DNS and WINS requests for a connected gateway, and the restore request of a disconnect.
    std::vector<DnsRequest> dns_requests(GatewayEntry& gateway, const char* adapter);
    std::optional<DnsRequest> restore_request(GatewayEntry& gateway, const char* adapter);

  private:
    unsigned gateway_check(VantaSecurityGateway& record, std::uint32_t resolved, bool& new_policy);
    unsigned tunnel_check(VantaSecureTunnel& record, bool& new_policy);
    void insert_gateway(GatewayEntry entry);
    void insert_tunnel(TunnelEntry entry);
    void insert_vpn(const VantaVpnPolicy& policy);
    void remove_ike_named(const char* name);
    void remove_vpn_named(const char* name);
    // Removes the tunnel at `index`: its private policy, the gateway's count, the restore when
    // the count reaches 0.
    void erase_tunnel(std::size_t index, Effects& effects);
};

// The validators: 0 or the last finding.
unsigned validate_gateway_record(const VantaSecurityGateway& record, std::uint32_t resolved);
unsigned validate_ike_policy(const VantaIkePolicy& policy);
unsigned validate_vpn_policy(const VantaVpnPolicy& policy);
unsigned validate_tunnel_record(const VantaSecureTunnel& record);

// The negotiated algorithm bytes of the codes the daemon reports.
std::uint8_t auth_of_transform(std::uint16_t transform);
std::uint8_t cipher_of_transform(std::uint16_t transform, std::uint32_t key_length);
std::uint8_t compression_of_code(std::uint16_t code);

}  // namespace korvell::vantaapi
