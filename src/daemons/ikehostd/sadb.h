// The negotiation half of the database: one ISAKMP SA record per pair of gateway addresses and
// one protocol SA record per pair of protected networks, their keyed tables, the tunnel ids and
// the template tunnels that loading a security policy sends to the tunnel daemon.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "daemons/ikehostd/policy.h"
#include "kits/kmpapi32/kmpapi32.h"
#include "lib/libvpn/tunnel_record.h"

namespace korvell::ikehostd {

inline constexpr std::uint16_t kIkePort = 500;
inline constexpr std::uint32_t kAllOnes = 0xffffffffu;
inline constexpr std::uint32_t kTunnelCounterMask = 0x00ffffffu;

enum class SaKind : std::uint8_t { Static = 0, Dynamic = 1 };

// The kit's objects of one ISAKMP SA record: its peer context, the packet buffer that carries
// each datagram in and the next message out, the proposal lists and the two identities.
struct KitPeer {
    kmp::Session* session = nullptr;
    kmp::PeerContext* context = nullptr;
    kmp::Buffer* packet = nullptr;
    kmp::ProposalList* request = nullptr;
    kmp::NegotiatedList* negotiated = nullptr;
    kmp::Identity local, remote;

    KitPeer();
    ~KitPeer();
    KitPeer(const KitPeer&) = delete;
    KitPeer& operator=(const KitPeer&) = delete;
    bool ready() const { return packet && request && negotiated && local.data && remote.data; }
    // The packet buffer's bytes.
    std::span<const std::uint8_t> message() const;
    void empty_packet();
};

struct PsaRecord;
struct ConfigData;

// The gateway kind of a gateway that announced itself as the maker's in its vendor payload, the
// other kind that may send a NAT report and hear ISAKMP Deletes, and the maker's version from
// which it speaks UDP encapsulation. Nothing gives a gateway the other kind today: a gateway of
// another make stays 0, hears no ISAKMP Delete (its SA ends with its lifetime there) and has its
// NAT payload refused. The checks keep it so that such a gateway, once recognised, is told like the maker's.
inline constexpr std::uint8_t kGatewayMaker = 2;
inline constexpr std::uint8_t kGatewayPlain = 1;
inline constexpr std::uint8_t kUdpEncapMajor = 8;

struct IsaRecord : RecordHead {
    SaKind kind = SaKind::Static;
    std::shared_ptr<SecurityPolicy> sp;
    std::shared_ptr<IkePolicy> ike;
    AuthMethod method = AuthMethod::None;
    std::string shared_key;
    std::uint32_t local_address = 0;
    std::uint16_t local_port = kIkePort;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = kIkePort;
    Identity local_id, remote_id;
    std::array<std::uint8_t, 16> cookies{};
    // Also read by the timer thread, outside the workers' locks.
    std::atomic<std::uint32_t> phase1_done{0};
    std::atomic<std::uint32_t> nat_state{0};

    // Negotiation state (the state machine's).
    std::shared_ptr<KitPeer> kit;
    kmp::Exchange exchange{};
    std::array<std::uint8_t, 16> previous_cookies{};
    std::int64_t phase1_time = 0;   // seconds, steady clock
    std::uint8_t gateway_kind = 0;  // 2: the maker's gateway announced itself
    std::uint8_t gateway_major = 0;
    std::uint32_t pending_event = 0;
    int reply_wait = 0;
    std::uint32_t config_state = 0;
    std::uint32_t saved_status = 0;
    std::uint32_t jitter_ms = 0;         // stable per record, for the resend pauses
    std::weak_ptr<PsaRecord> current;    // the protocol SA being negotiated
    std::shared_ptr<ConfigData> config;  // configuration mode, made on first use
    bool config_handled = false;         // the last received datagram reached configuration mode
    bool vendor_sent = false;            // our vendor payload goes out once a record
    // The lifetime in seconds that the gateway's transform names (0: none), which only the
    // certificate check reads: SAs keep the policies' lifetimes. Set by each exchange's proposal.
    std::uint32_t offered_lifetime_s = 0;
    std::optional<std::time_t> cert_end;  // of the gateway's certificate, once it was read
    // A dynamic record's peer as its certificate names it, each cut to 255 characters.
    std::string cert_subject, cert_issuer;
    bool made_for_download = false;  // a dynamic record made for the console's DownloadTunnels
};

// Whether the gateway is the maker's at a version that speaks UDP encapsulation.
inline bool speaks_udp_encap(const IsaRecord& isa) {
    return isa.gateway_kind == kGatewayMaker && isa.gateway_major >= kUdpEncapMajor;
}

// A flag that the workers and the main thread share; a copy of its record takes its value.
class SharedFlag {
  public:
    SharedFlag() = default;
    SharedFlag(const SharedFlag& other) : value_(other.value_.load()) {}
    SharedFlag& operator=(const SharedFlag& other) {
        value_ = other.value_.load();
        return *this;
    }
    SharedFlag& operator=(bool value) {
        value_ = value;
        return *this;
    }
    operator bool() const { return value_; }
    bool exchange(bool value) { return value_.exchange(value); }

  private:
    std::atomic<bool> value_{false};
};

inline constexpr std::int32_t kNoNodeIndex = -1;  // a record without an owning node

struct PsaRecord : RecordHead {
    SaKind kind = SaKind::Static;
    std::shared_ptr<SecurityPolicy> sp;
    std::shared_ptr<VpnPolicy> vpn;
    std::uint32_t local_net = 0, local_mask = 0;
    std::uint32_t local_gw = 0;
    std::uint16_t local_port = kIkePort;
    std::uint32_t remote_net = 0, remote_mask = 0;
    std::uint32_t remote_gw = 0;
    std::uint16_t remote_port = kIkePort;
    Identity local_proxy, remote_proxy;
    std::uint8_t ah_present = 0, esp_present = 0;
    std::uint8_t ah_code = 0, esp_code = 0, auth_code = 0, ipcomp_code = 0;
    std::uint32_t aes_key_bits = 0;
    std::uint32_t peer_ah_spi = 0, peer_esp_spi = 0;
    std::uint32_t tunnel_id = 0;
    std::uint32_t lifetime_minutes = 0;  // of the IKE policy, for the template
    std::uint32_t owned_here = 1;
    std::int32_t owner_node = -1;
    // Of the owner node among the cluster's nodes; the tunnel's owner value.
    std::int32_t node_index = kNoNodeIndex;
    // A pushed tunnel of a host behind a NAT: the tunnel daemon keeps its encapsulated path open.
    std::uint8_t udp_encap = 0;
    std::uint8_t primary = 0;
    // Sent again by a re-evaluation of the cluster's ownership since its owner node last changed.
    std::uint8_t announced = 0;

    // Negotiated values by the kit's direction: 0 the peer's SPI (outbound), 1 ours.
    std::array<std::uint32_t, 2> esp_spi{}, ah_spi{}, cpi{};
    std::array<std::vector<std::uint8_t>, 2> esp_key, ah_key;
    std::shared_ptr<vpn::Tunnel> instance;             // the negotiated tunnel; none while a template
    std::chrono::steady_clock::time_point keyed_at{};  // when the instance's quick mode ended
    // Written by the workers and read by the main thread, which serves a Rekey beside them.
    SharedFlag negotiating;
    bool initiated_here = false;
    SharedFlag suspended;
    bool do_not_send = false;

    void wipe_keys();
};

using IsaKey = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>;
using PsaKey = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

// Where the tunnels of the records go: the tunnel daemon in the program, a list in tests.
struct TunnelSink {
    std::function<bool(const PsaRecord&)> add;
    std::function<void(const PsaRecord&)> remove;
    // A tunnel under its id to the tunnel daemon (true when it took it), and the Delete of an id
    // to both the tunnel daemon and the console.
    std::function<bool(std::uint32_t, const vpn::Tunnel&)> push;
    std::function<void(std::uint32_t)> drop;
    // A tunnel to the console, before it goes to the tunnel daemon; a suspended record's goes
    // only here, since the tunnel daemon must not hold it.
    std::function<void(std::uint32_t, const vpn::Tunnel&)> show = nullptr;
    // The console has (re)started this daemon: it is asked again at once, whatever failed before.
    std::function<void()> console_started = nullptr;
    // The console took the Delete of all of this daemon's tunnels, which are then sent to it again.
    std::function<void()> console_emptied = nullptr;
};

class SaDatabase {
  public:
    SaDatabase(PolicyDatabase& policy, std::uint32_t daemon_id, TunnelSink sink);

    std::shared_ptr<IsaRecord> create_isa_for_sp(const std::shared_ptr<SecurityPolicy>& sp);
    std::shared_ptr<PsaRecord> create_psa_template(const std::shared_ptr<SecurityPolicy>& sp,
                                                   const std::shared_ptr<IsaRecord>& isa);
    std::uint32_t new_tunnel_id();
    // A dynamic record for one connection to a gateway, entered in the table in place of an
    // older one of the same addresses.
    std::shared_ptr<IsaRecord> create_isa_dynamic(const Gateway& local, const Gateway& remote,
                                                  std::uint16_t remote_port,
                                                  const std::shared_ptr<SecurityPolicy>& universal);
    // A tunnel that the gateway of a record pushed: a dynamic record with a VPN policy of its own
    // from this host to the remote network, whose template goes to the tunnel daemon. Behind a
    // NAT, with UDP encapsulation enabled, the pair's first one is marked for it.
    std::shared_ptr<PsaRecord> create_psa_pushed(const std::shared_ptr<IsaRecord>& isa,
                                                 std::shared_ptr<VpnPolicy> vpn, std::uint32_t remote_net,
                                                 std::uint32_t remote_mask, bool udp_encap_enabled = false);

    std::shared_ptr<IsaRecord> find_isa(std::uint32_t local, std::uint32_t remote, std::uint16_t remote_port,
                                        bool try_dynamic) const;
    // The records of a gateway for a datagram whose local address is not known (the any-address
    // socket's): the one local address among them, or none when there are several.
    std::shared_ptr<IsaRecord> find_isa_of_peer(std::uint32_t remote, bool& several) const;
    std::shared_ptr<PsaRecord> find_psa(std::uint32_t local_gw, std::uint32_t remote_gw,
                                        std::uint32_t local_net, std::uint32_t remote_net) const;
    std::shared_ptr<PsaRecord> find_by_tunid(std::uint32_t id) const;
    std::shared_ptr<PsaRecord> find_psa_by_peerspi(int protocol, std::uint32_t spi) const;
    std::vector<std::shared_ptr<PsaRecord>> psas() const;         // in tunnel-id order
    std::vector<std::shared_ptr<PsaRecord>> psas_by_key() const;  // in the order of their table
    std::vector<std::shared_ptr<IsaRecord>> isas() const;

    std::vector<std::shared_ptr<PsaRecord>> psas_between(std::uint32_t local, std::uint32_t remote) const;
    // Moves a record to a new tunnel id in the tunnel-id table.
    void retune(const std::shared_ptr<PsaRecord>& psa, std::uint32_t id);
    void add_psa_spis(const std::shared_ptr<PsaRecord>& psa);
    void remove_psa_spis(const PsaRecord& psa);

    void delete_isa(const std::shared_ptr<IsaRecord>& isa);
    // Takes the record out of the tables and sends its Delete. This and the calls above that
    // replace records speak to the sink after `lock_` is released: the workers wait on it. They
    // hold `order()` from the table change to their last sink call, so that the sink hears of
    // the changes in the order in which the tables took them.
    void delete_psa(const std::shared_ptr<PsaRecord>& psa);
    // The two halves of `delete_psa`, for a caller that holds locks which the workers need: the
    // record leaves the tables under them, and its Delete goes once they are released. Such a
    // caller holds `order()` across both.
    void unlist_psa(const std::shared_ptr<PsaRecord>& psa);
    void send_delete(const PsaRecord& psa) const;
    // Orders the table changes with the sink calls that follow them; taken after the policy
    // database's lock and before the records' (`hold`). Look-ups do not take it.
    std::unique_lock<std::recursive_mutex> order() const { return std::unique_lock(sink_order_); }

    void mark_static();
    // Holds the record tables for a walk that must not interleave with other changes; taken
    // after the policy database's lock and before the cluster's.
    std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock(lock_); }
    // The first two steps of the policy sweep.
    void sweep();
    // Drops every record, static and dynamic.
    void clear();

  private:
    static IsaKey key_of(const IsaRecord& r);
    static PsaKey key_of(const PsaRecord& r);
    bool doomed(const RecordHead& r, SaKind kind, const SecurityPolicy* sp, std::uint32_t local) const;
    // Gives a new record its proxy identities and a tunnel id and enters it under `key`; none
    // when no id is free. Under `lock_`.
    std::shared_ptr<PsaRecord> enter_psa(const std::shared_ptr<PsaRecord>& psa, const PsaKey& key);
    // Hands an entered record's template to the sink, outside `lock_`: the console and the tunnel
    // daemon may take seconds to answer. A refused one leaves the tables; none then.
    std::shared_ptr<PsaRecord> offer(const std::shared_ptr<PsaRecord>& psa);

    PolicyDatabase& policy_;
    std::uint32_t daemon_id_;
    TunnelSink sink_;
    mutable std::recursive_mutex sink_order_;
    mutable std::recursive_mutex lock_;
    std::map<IsaKey, std::shared_ptr<IsaRecord>> isas_;
    std::map<PsaKey, std::shared_ptr<PsaRecord>> psas_;
    std::map<std::uint32_t, std::shared_ptr<PsaRecord>> by_tunid_;
    std::map<std::uint32_t, std::shared_ptr<PsaRecord>> by_ah_spi_, by_esp_spi_;
    std::uint32_t counter_ = 0;
};

}  // namespace korvell::ikehostd
