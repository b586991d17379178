// Tunnel databases: the records a daemon holds by handle, the allocation of tunnel ids, the
// comparison of a held record with a new one and its recommended action, the merge of a changed
// record into the held one, the dump as text, and the list of this system's adapter addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/libvpn/tunnel_record.h"

namespace korvell::vpn {

// Records in the order they were stored; the caller holds its own lock across a walk.
class TunnelDb {
  public:
    using Records = std::vector<std::unique_ptr<Tunnel>>;

    void store(std::unique_ptr<Tunnel> tunnel) { records_.push_back(std::move(tunnel)); }
    void clean();
    const Records& records() const { return records_; }
    bool empty() const { return records_.empty(); }

    // The record with this handle, or null.
    Tunnel* find_handle(std::uint32_t handle);
    bool id_in_use(std::uint32_t tunnel_id) const;
    // Flag NotSeen on every record; cleared by unmark as a reload meets each one.
    void mark_all();
    static void unmark(Tunnel& tunnel);
    // Takes every record still marked out of the database, keeping the order of the rest.
    Records take_unseen();

  private:
    Records records_;
};

// The next free tunnel id of the daemon: the counter of the lower 24 bits moves in steps of 2
// and skips 0; 0 when every id is in use.
struct TunnelIdCounter {
    std::uint32_t counter = 0;
};
std::uint32_t tunnel_id_alloc(TunnelIdCounter& counter, std::uint32_t own_daemon_id,
                              const std::function<bool(std::uint32_t)>& in_use);

// Kinds of difference, in the order of the action table.
enum class Difference : int {
    ProxyId = 0,
    ProxyRedirection,
    Keys,
    ExpirationSettings,
    FilterSet,
    Mode,
    Pfs,
    Spi,
    EndpointsAndSubnet,
    TunnelType,
    XformType,
};
inline constexpr int kDifferenceCount = 11;

enum class CmpAction : int { NotApplicable = 0, None = 1, UpdateTunnel = 2, DeleteTunnel = 3, CmpError = 4 };

const char* action_name(CmpAction action);

struct CmpResult {
    CmpAction action = CmpAction::None;
    bool swapped = false;     // the new record has the directions the other way round
    std::uint32_t noted = 0;  // bit n: difference n was found
};
// Compares a held record with a new one under a context (2, 4 or 5); nothing when their
// handles differ. Failures give the action CmpError.
std::optional<CmpResult> tunnel_cmp(const Tunnel& old_tunnel, const Tunnel& new_tunnel, int context);

// Merges a changed record into the one held: keys and direction fields (crossed when swapped),
// then flags, tunnel id, handle, limits, counters, filter set and mode.
void tunnel_update(Tunnel& old_tunnel, const Tunnel& new_tunnel, bool swapped);

// Writes the database as text, replacing the file; false when it cannot be written.
bool tundb_dump(const TunnelDb& db, const std::string& path);
std::string tundb_dump_text(const TunnelDb& db);
// One tunnel as the dump writes it.
std::string tunnel_dump_text(const Tunnel& tunnel);
// Replaces the file at `path` with the text; false when it cannot be written.
bool dump_text_to(const std::string& text, const std::string& path);

// This system's adapter addresses (network order), under their own lock.
struct AdapterAddresses {
    std::mutex lock;
    std::vector<std::uint32_t> addresses;
};
AdapterAddresses& firewall_adapters();
int PopulateFirewallAdapterList();
void free_firewall_adapter_list();

}  // namespace korvell::vpn
