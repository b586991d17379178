// The policy database of the key-exchange daemon: gateways, network entities, IKE and VPN
// policies, security policies and filters, as the policy files describe them. Every record
// carries a stale mark and a change level, so that a reload updates what is there in place,
// replaces only what changed majorly, and sweeps away what the files no longer hold.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace korvell::ikehostd {

// Characters kept of a name or text value: the client names the network behind a gateway
// "Subnet_", the gateway's name of up to 63, and the network and mask, 102 in all.
inline constexpr std::size_t kNameMax = 127;
// A name as the tables keep it, so that a look-up finds what a longer text was stored as.
inline std::string stored_name(std::string_view name) {
    return std::string(name.substr(0, kNameMax));
}
inline constexpr std::size_t kKeywordMax = 63;  // characters kept of a keyword
inline constexpr std::size_t kKeyMax = 63;      // characters kept of a pre-shared key
inline constexpr std::size_t kIdentityMax = 256;
inline constexpr std::size_t kMinRemoteKey = 20;
// The owner of the filters of filter.cf, each under its rule number; a gateway's pushed filters
// carry its address.
inline constexpr std::uint32_t kLocalFilterOwner = 0x7f000001;  // 127.0.0.1

// Change levels against the previous load.
inline constexpr std::uint32_t kUnchanged = 0;
inline constexpr std::uint32_t kMinorChange = 1;
inline constexpr std::uint32_t kMajorChange = 2;

enum class EntityKind : std::uint32_t {
    None = 0,
    Host = 1,
    Subnet = 2,
    Group = 3,
    Workgroup = 4,
    User = 5,
    UserGroup = 6
};

enum class AuthMethod : std::uint8_t { None = 0, SharedKey = 1, RsaSig = 3, Either = 4 };
enum class Location : std::uint32_t { Unknown = 0, Local = 1, Remote = 2 };
enum class VpnMode : std::uint8_t { None = 0, Tunnel = 1, Transport = 2 };
inline constexpr std::uint32_t kTypeIpsecIke = 3;

// ISAKMP identification types.
inline constexpr std::uint8_t kIdIpv4Addr = 1;
inline constexpr std::uint8_t kIdFqdn = 2;
inline constexpr std::uint8_t kIdUserFqdn = 3;
inline constexpr std::uint8_t kIdIpv4AddrSubnet = 4;
inline constexpr std::uint8_t kIdAsn1Dn = 9;
inline constexpr std::uint8_t kIdKeyId = 11;

// Algorithm codes of the policy files.
namespace alg {
inline constexpr std::uint8_t None = 0;
inline constexpr std::uint8_t Md5 = 1;
inline constexpr std::uint8_t Sha1 = 2;
inline constexpr std::uint8_t Des = 1;
inline constexpr std::uint8_t TripleDes = 5;
inline constexpr std::uint8_t Aes128 = 10;
inline constexpr std::uint8_t Aes192 = 11;
inline constexpr std::uint8_t Aes256 = 12;
inline constexpr std::uint8_t Group1 = 1;
inline constexpr std::uint8_t Group2 = 2;
inline constexpr std::uint8_t Lzs = 3;
inline constexpr std::uint8_t Deflate = 2;
}  // namespace alg

inline constexpr std::size_t kAlgMax = 5;

struct AlgList {
    std::uint32_t count = 0;
    std::array<std::uint8_t, kAlgMax> codes{};
    bool operator==(const AlgList&) const = default;
    std::span<const std::uint8_t> list() const { return {codes.data(), count}; }
};

struct Identity {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;
    std::string display;
    bool empty() const { return type == 0 && data.empty(); }
    bool operator==(const Identity&) const = default;
};

// A field that a reload may update in place while workers read it: a relaxed atomic that copies and
// compares as its value.
template <typename T>
class Live {
  public:
    Live() = default;
    explicit Live(T v) : v_(v) {}
    Live(const Live& o) : v_(o.get()) {}
    Live& operator=(const Live& o) {
        v_.store(o.get(), std::memory_order_relaxed);
        return *this;
    }
    Live& operator=(T v) {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    T get() const { return v_.load(std::memory_order_relaxed); }
    operator T() const { return get(); }

  private:
    std::atomic<T> v_{};
};

struct RecordHead {
    std::uint32_t stale = 0;
    std::uint32_t change = kUnchanged;
};

struct Gateway : RecordHead {
    std::string name;
    std::uint32_t address = 0;  // host order
    std::string host_name;      // the IP text of a remote gateway given by DNS name
    std::uint8_t ike_enabled = 0;
    Identity identity;
    AuthMethod method = AuthMethod::None;
    std::string shared_key;
    Location location = Location::Unknown;
    std::uint32_t owned_here = 1;
    std::int32_t owner_node = -1;
};

struct Member {
    std::string name;
    EntityKind kind = EntityKind::None;
    std::string gateway;  // workgroup members only
    bool operator==(const Member&) const = default;
};

struct Entity : RecordHead {
    EntityKind kind = EntityKind::None;
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::uint32_t group_id = 0;
    std::vector<Member> members;
};

struct IkePolicy : RecordHead {
    std::string name;
    AlgList hashes, ciphers, groups;
    Live<std::uint32_t> lifetime;  // minutes
};

struct VpnPolicy : RecordHead {
    std::string name;
    std::uint32_t type = 0;
    VpnMode mode = VpnMode::None;
    std::uint8_t ah = 0, esp = 0, compression = 0;
    AlgList hashes, ciphers, compressions;
    std::uint8_t pfs = 0;
    AlgList groups;
    // The minor fields: a reload writes them into the record that tunnels already use.
    Live<std::uint8_t> redirect;
    Live<std::uint32_t> filter;
    Live<std::uint32_t> life;  // minutes
    Live<std::uint32_t> volume;
    Live<std::uint32_t> inactivity;
    std::uint8_t loaded = 0;
};

struct SecurityPolicy : RecordHead {
    std::uint32_t handle = 0;
    std::string name;
    std::shared_ptr<Entity> local, remote;
    std::shared_ptr<Gateway> local_gw, remote_gw;
    std::shared_ptr<IkePolicy> ike;
    std::shared_ptr<VpnPolicy> vpn;
    std::uint32_t redundant = 0;
};

struct Filter : RecordHead {
    std::uint32_t owner = 0;
    std::uint16_t action = 0;
    std::uint16_t owner_number = 0;
    std::uint16_t local_number = 0;
    std::uint16_t src_low = 0, src_high = 0, dst_low = 0, dst_high = 0;
    std::uint16_t protocol = 0, flags = 0;
};

// A sorted table with its own lock.
template <typename Key, typename Record>
struct Table {
    mutable std::mutex lock;
    std::map<Key, std::shared_ptr<Record>> rows;

    std::shared_ptr<Record> find(const Key& key) const {
        std::lock_guard guard(lock);
        auto it = rows.find(key);
        return it == rows.end() ? nullptr : it->second;
    }
    std::vector<std::shared_ptr<Record>> all() const {
        std::lock_guard guard(lock);
        std::vector<std::shared_ptr<Record>> out;
        for (auto& [key, row] : rows)
            out.push_back(row);
        return out;
    }
    std::size_t size() const {
        std::lock_guard guard(lock);
        return rows.size();
    }
};

using SpKey = std::tuple<std::array<std::uint8_t, 4>, std::uint32_t, std::uint32_t, std::string, std::string>;
SpKey sp_key(const SecurityPolicy& sp);

class SaDatabase;
struct PsaRecord;

// What the database needs of the host and of the negotiator kit; tests put their own in.
struct PolicyHost {
    // The addresses of a DNS name (up to four), host order, in the resolver's order; none when it
    // does not resolve.
    std::function<std::vector<std::uint32_t>(const std::string&)> resolve;
    // The address of an interface, host order.
    std::function<std::optional<std::uint32_t>(const std::string&)> interface_address;
    std::function<bool(std::uint32_t)> is_local;
    // The key store's decryption of a shared key blob.
    std::function<std::optional<std::string>(std::span<const std::uint8_t>)> decrypt_key;
    // A distinguished name's text in DER.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::string&)> dn_to_der;
    // Hands a remote gateway's pre-shared key to the kit's protected key file.
    std::function<bool(const Gateway&)> store_shared_key;
    // Whether a local address (host order) went away at the last set-up of the IKE sockets: the
    // sweep drops the policy files' records that use it. Unset: none did.
    std::function<bool(std::uint32_t)> address_disappeared;
    // Cluster ownership of a local gateway and of a new template; unset off a cluster node.
    std::function<void(Gateway&)> gateway_owner;
    std::function<void(PsaRecord&)> template_owner;
};
PolicyHost default_policy_host();

struct PolicyDatabase {
    PolicyHost host;
    int debug = 0;

    Table<std::pair<std::uint32_t, std::string>, Entity> entities;
    Table<std::string, Gateway> gateways;
    Table<std::pair<std::uint32_t, std::string>, Gateway> gateways_by_address;
    Table<std::string, IkePolicy> ike_policies;
    Table<std::string, VpnPolicy> vpn_policies;
    Table<SpKey, SecurityPolicy> policies;
    Table<std::pair<std::uint32_t, std::uint16_t>, Filter> filters;
    // Lock order: the tables' own locks inside this one, then the SA database's (its order of sink
    // calls, then its records'), then the cluster's.
    std::recursive_mutex db_lock;
    std::mutex filter_number_lock;
    // The re-resolution of names: one walk at a time, outside `db_lock` while the resolver runs.
    std::mutex resolve_lock;
    std::atomic<std::uint64_t> resolve_walks = 0;
    int resolve_result = 0;  // of the last walk, under `resolve_lock`

    std::shared_ptr<SecurityPolicy> universal;
    std::shared_ptr<IkePolicy> global_ike;
    std::vector<std::shared_ptr<Gateway>> named_gateways;  // remote gateways given by DNS name
    // Gateways replaced for a major change, kept until the sweep so references stay valid.
    std::vector<std::shared_ptr<Gateway>> replaced;

    SaDatabase* sa = nullptr;

    int insert_sg(std::shared_ptr<Gateway> gw);
    int insert_entity(std::shared_ptr<Entity> e);
    int insert_ikepol(std::shared_ptr<IkePolicy> p);
    int insert_vpnpol(std::shared_ptr<VpnPolicy> p);
    int insert_sp(std::shared_ptr<SecurityPolicy> sp);
    int insert_filter(std::shared_ptr<Filter> f);

    std::shared_ptr<Entity> find_entity(EntityKind kind, const std::string& name, bool report = true) const;
    std::shared_ptr<Gateway> find_sg_by_name(const std::string& name, bool report = true) const;
    std::shared_ptr<IkePolicy> find_ikepol(const std::string& name, bool report = true) const;
    std::shared_ptr<VpnPolicy> find_vpnpol(const std::string& name, bool report = true) const;
    std::shared_ptr<Filter> find_filter(std::uint32_t owner, std::uint16_t number) const;

    // What a security policy line that names `e` stands for on that side: `e` itself, or each
    // member of a group or workgroup in order, a group that a workgroup names through its own
    // members. `visit` gets the member entity (null when it is not loaded), the entry that names it
    // (null for `e` itself) and the workgroup entry it came through (null outside a workgroup).
    using MemberVisit =
        std::function<void(const std::shared_ptr<Entity>& entity, const Member* entry, const Member* via)>;
    void each_member(const std::shared_ptr<Entity>& e, bool report, const MemberVisit& visit) const;

    void mark_filters();
    void mark_netent();
    void mark_ikepols();
    void mark_vpnpols();
    void mark_sps();
    void sweep();
    void flush();
    // Builds the built-in policy Universal once; an allocation that fails throws.
    void universal_setup();
    // Resolves the gateways known by name again; a gateway whose address moved gets new ISAKMP SA
    // records and templates. 0, or -1 when one could not be rebuilt. Takes `db_lock` only
    // between the resolver's answers, so the caller must not hold it.
    int reresolve_hosts();
};

// Texts of the kinds, for the logs.
std::string_view entity_kind_name(EntityKind kind);
std::string dotted(std::uint32_t address);

}  // namespace korvell::ikehostd
