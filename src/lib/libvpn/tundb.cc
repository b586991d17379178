#include "lib/libvpn/tundb.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "lib/libuser/iflist.h"
#include "lib/libvpn/report.h"
#include "platform/address_text.h"

namespace korvell::vpn {

namespace {

namespace arg = user::arg;

constexpr std::uint32_t kCounterStep = 2;

constexpr const char* kDifferenceNames[kDifferenceCount] = {
    "PROXY_ID", "PROXY_REDIRECTION",    "KEYS",        "EXPIRATION_SETTINGS", "FILTER_SET", "MODE", "PFS",
    "SPI",      "ENDPOINTS_AND_SUBNET", "TUNNEL_TYPE", "XFORM_TYPE",
};
constexpr const char* kActionNames[] = {"NOT_APPLICABLE", "NONE", "UPDATE_TUNNEL", "DELETE_TUNNEL",
                                        "CMP_ERROR"};

// The action for each difference, one row a comparison context.
struct ActionRow {
    int context;
    std::array<CmpAction, kDifferenceCount> actions;
};
constexpr CmpAction N = CmpAction::NotApplicable;
constexpr CmpAction U = CmpAction::UpdateTunnel;
constexpr CmpAction D = CmpAction::DeleteTunnel;
constexpr ActionRow kActionTable[] = {
    {2, {D, U, N, U, U, D, N, N, D, D, D}},
    {4, {N, U, D, U, U, D, N, D, D, D, D}},
    {5, {N, U, U, N, U, D, N, U, U, U, U}},
};

bool same_bytes(const TunnelRecord& a, const TunnelRecord& b, std::size_t begin, std::size_t end) {
    return std::memcmp(reinterpret_cast<const std::uint8_t*>(&a) + begin,
                       reinterpret_cast<const std::uint8_t*>(&b) + begin, end - begin) == 0;
}

bool same_ends(const TunnelSa& a, const TunnelSa& b) {
    return a.local_gateway == b.local_gateway && a.remote_gateway == b.remote_gateway &&
           a.network == b.network && a.mask == b.mask;
}

// Every SPI a direction carries: its AH and ESP blocks' (both for AH with ESP), or the swIPe
// block's, and the compression index.
struct DirectionSpis {
    std::uint32_t ah = 0;
    std::uint32_t esp = 0;
    std::uint32_t swipe = 0;
    std::uint16_t cpi = 0;
    bool operator==(const DirectionSpis&) const = default;
};
DirectionSpis spis_of(const Tunnel& tunnel, std::size_t d) {
    const auto& blocks = tunnel.blocks[d];
    return {block_spi(blocks.ah, false), block_spi(blocks.esp, false), block_spi(blocks.swipe, true),
            tunnel.direction(d).cpi};
}

}  // namespace

// ---- The database ---------------------------------------------------------------------------

Tunnel* TunnelDb::find_handle(std::uint32_t handle) {
    for (auto& record : records_)
        if (record->record.handle == handle)
            return record.get();
    return nullptr;
}

bool TunnelDb::id_in_use(std::uint32_t tunnel_id) const {
    return std::any_of(records_.begin(), records_.end(),
                       [tunnel_id](const auto& r) { return r->record.tunnel_id == tunnel_id; });
}

void TunnelDb::clean() {
    trace("Cleaning tunnel by handle database");
    records_.clear();
}

void TunnelDb::mark_all() {
    for (auto& record : records_)
        record->record.flags = record->record.flags | flag::NotSeen;
}

void TunnelDb::unmark(Tunnel& tunnel) {
    tunnel.record.flags = tunnel.record.flags & ~flag::NotSeen;
}

TunnelDb::Records TunnelDb::take_unseen() {
    Records unseen;
    Records kept;
    for (auto& record : records_)
        ((record->record.flags & flag::NotSeen) != 0 ? unseen : kept).push_back(std::move(record));
    records_ = std::move(kept);
    return unseen;
}

std::uint32_t tunnel_id_alloc(TunnelIdCounter& counter, std::uint32_t own_daemon_id,
                              const std::function<bool(std::uint32_t)>& in_use) {
    constexpr std::uint32_t kLow = 0x00FFFFFF;
    auto advance = [&counter] {
        counter.counter = (counter.counter + kCounterStep) & kLow;
        if (counter.counter == 0)
            counter.counter = kCounterStep;
    };
    advance();
    const std::uint32_t start = counter.counter;
    for (;;) {
        const std::uint32_t id = own_daemon_id << 24 | counter.counter;
        if (!in_use(id))
            return id;
        advance();
        if (counter.counter == start) {
            report(msg::event::TunnelIdsExhausted);
            return 0;
        }
    }
}

// ---- Comparison -----------------------------------------------------------------------------

const char* action_name(CmpAction action) {
    return kActionNames[static_cast<int>(action)];
}

std::optional<CmpResult> tunnel_cmp(const Tunnel& old_tunnel, const Tunnel& new_tunnel, int context) {
    const auto& o = old_tunnel.record;
    const auto& n = new_tunnel.record;
    if (o.handle != n.handle)
        return std::nullopt;
    CmpResult result;
    const auto text = handle_text(o);
    if (!tunnel_get_spis(old_tunnel) || !tunnel_get_spis(new_tunnel)) {
        report(msg::event::CmpSpisFailed, {arg::text(msg::param::Slot1, text)});
        result.action = CmpAction::CmpError;
        return result;
    }
    std::array<std::optional<ExtractedKeys>, 2> old_keys = {extract_keys(old_tunnel, 0),
                                                            extract_keys(old_tunnel, 1)};
    std::array<std::optional<ExtractedKeys>, 2> new_keys = {extract_keys(new_tunnel, 0),
                                                            extract_keys(new_tunnel, 1)};
    if (!old_keys[0] || !old_keys[1] || !new_keys[0] || !new_keys[1]) {
        report(msg::event::CmpKeysFailed, {arg::text(msg::param::Slot1, text)});
        result.action = CmpAction::CmpError;
        return result;
    }
    const auto row = std::find_if(std::begin(kActionTable), std::end(kActionTable),
                                  [context](const ActionRow& r) { return r.context == context; });
    if (row == std::end(kActionTable)) {
        result.action = CmpAction::CmpError;
        return result;
    }

    auto note = [&result](Difference d) { result.noted |= 1U << static_cast<int>(d); };
    if ((o.flags & flag::PassThrough) != (n.flags & flag::PassThrough))
        note(Difference::ProxyRedirection);
    if (!same_bytes(o, n, kExpiryWordsBegin, kExpiryWordsEnd) ||
        o.hard_lifetime_minutes != n.hard_lifetime_minutes ||
        o.soft_lifetime_minutes != n.soft_lifetime_minutes)
        note(Difference::ExpirationSettings);
    if (o.filter_set != n.filter_set)
        note(Difference::FilterSet);
    if (o.mode != n.mode)
        note(Difference::Mode);

    // Orientation: both directions compared whole, masks included.
    bool oriented = true;
    if (same_ends(o.sa[0], n.sa[0]) && same_ends(o.sa[1], n.sa[1])) {
        if (!(spis_of(old_tunnel, 0) == spis_of(new_tunnel, 0)) ||
            !(spis_of(old_tunnel, 1) == spis_of(new_tunnel, 1)))
            note(Difference::Spi);
    } else if (same_ends(o.sa[1], n.sa[0]) && same_ends(o.sa[0], n.sa[1])) {
        result.swapped = true;
        if (!(spis_of(old_tunnel, 1) == spis_of(new_tunnel, 0)) ||
            !(spis_of(old_tunnel, 0) == spis_of(new_tunnel, 1)))
            note(Difference::Spi);
    } else {
        oriented = false;
        note(Difference::EndpointsAndSubnet);
    }
    const auto& od = o.sa[0];
    const auto& nd = n.sa[0];
    if (od.tunnel_type != nd.tunnel_type)
        note(Difference::TunnelType);
    if (od.ah_type != nd.ah_type || od.esp_type != nd.esp_type || od.swipe_type != nd.swipe_type ||
        old_keys[0]->ah_method != new_keys[0]->ah_method ||
        old_keys[0]->esp_method != new_keys[0]->esp_method)
        note(Difference::XformType);
    if (oriented) {
        const std::size_t cross = result.swapped ? 1 : 0;
        if (old_keys[cross]->keys != new_keys[0]->keys || old_keys[1 - cross]->keys != new_keys[1]->keys)
            note(Difference::Keys);
    }

    for (int d = 0; d < kDifferenceCount; ++d) {
        if ((result.noted & (1U << d)) != 0) {
            result.action = std::max(result.action, row->actions[static_cast<std::size_t>(d)]);
            trace("\ntunnel_cmp(): tunnels have different %s", kDifferenceNames[d]);
        }
    }
    if (result.noted == 0)
        trace("tunnel_cmp(): Tunnels are identical");
    trace("tunnel_cmp(): Recommended action = %s", action_name(result.action));
    return result;
}

void tunnel_update(Tunnel& old_tunnel, const Tunnel& new_tunnel, bool swapped) {
    for (std::size_t d = 0; d < 2; ++d) {
        const std::size_t target = swapped ? 1 - d : d;
        old_tunnel.blocks[target] = new_tunnel.blocks[d];
        old_tunnel.record.sa[target] = new_tunnel.record.sa[d];
    }
    auto& o = old_tunnel.record;
    const auto& n = new_tunnel.record;
    o.flags = n.flags;
    o.tunnel_id = n.tunnel_id;
    o.handle = n.handle;
    o.hard_volume_kb = n.hard_volume_kb;
    o.soft_volume_kb = n.soft_volume_kb;
    constexpr std::size_t kCountersBegin = offsetof(TunnelRecord, bytes_received);
    constexpr std::size_t kLifetimesEnd = offsetof(TunnelRecord, last_rekey_minute);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&o) + kCountersBegin,
                reinterpret_cast<const std::uint8_t*>(&n) + kCountersBegin, kLifetimesEnd - kCountersBegin);
    o.filter_set = n.filter_set;
    o.mode = n.mode;
}

// ---- Dump -----------------------------------------------------------------------------------

namespace {

void line(std::string& out, const char* label, const std::string& value) {
    char text[128];
    std::snprintf(text, sizeof text, "%-30s%s\n", label, value.c_str());
    out += text;
}
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}
std::string dec(std::uint64_t value) {
    return std::to_string(value);
}

const char* encapsulation(std::uint16_t kind) {
    if (is_swipe_kind(kind))
        return "SWIPE";
    switch (kind) {
        case 16:
        case 272:
            return "IPSEC_AH";
        case 32:
        case 288:
            return "IPSEC_ESP";
        case 48:
        case 304:
            return "IPSEC_AE";
        case 256:
            return "IPSEC_COMP";
        default:
            return nullptr;
    }
}

}  // namespace

std::string tunnel_dump_text(const Tunnel& tunnel) {
    std::string out;
    const auto& r = tunnel.record;
    out += "\n";
    line(out, "identifier:", hex(r.tunnel_id));
    line(out, "handle:", handle_text(r));
    line(out, "flags:", hex(r.flags));
    line(out, "hard volume exp:", dec(r.hard_volume_kb * kVolumeUnit));
    line(out, "soft volume exp:", dec(r.soft_volume_kb * kVolumeUnit));
    line(out, "cur rcvd byte count:", dec(r.bytes_received));
    line(out, "cur sent byte count:", dec(r.bytes_sent));
    line(out, "hard lifetime exp:", dec(r.hard_lifetime_minutes));
    line(out, "soft lifetime exp:", dec(r.soft_lifetime_minutes));
    line(out, "hard inactivity exp:", dec(r.hard_idle_minutes));
    line(out, "soft inactivity exp:", dec(r.soft_idle_minutes));
    line(out, "cur inactivity time:", dec(r.minute_stamp));
    line(out, "filter set id:", dec(r.filter_set));
    line(out, "mode:", dec(r.mode));
    for (std::size_t d = 0; d < 2; ++d) {
        const auto& sa = r.sa[d];
        const auto& blocks = tunnel.blocks[d];
        out += "security association " + std::to_string(d + 1) + "\n";
        const char* kind = encapsulation(sa.tunnel_type);
        if (kind != nullptr) {
            line(out, "encapsulation type:", kind);
            if (is_swipe_kind(sa.tunnel_type)) {
                line(out, "swipe spi:", dec(block_spi(blocks.swipe, true)));
                line(out, "swipe type:", dec(sa.swipe_type));
                line(out, "swipe mode:", dec(block_method(blocks.swipe, true)));
            } else {
                line(out, "ah spi:", hex(block_spi(blocks.ah, false)));
                line(out, "esp spi:", hex(block_spi(blocks.esp, false)));
                line(out, "ipcomp cpi:", hex(sa.cpi));
                line(out, "ah type:", hex(sa.ah_type));
                line(out, "esp type:", hex(sa.esp_type));
                line(out, "ipcomp type:", hex(sa.compression));
                if (has_ah(sa.tunnel_type))
                    line(out, "ah mode:", hex(block_method(blocks.ah, false)));
                if (has_esp(sa.tunnel_type))
                    line(out, "esp mode:", hex(block_method(blocks.esp, false)));
            }
        }
        line(out, "dest network:", platform::dotted_host_order(sa.network));
        line(out, "dest subnet mask:", platform::dotted_host_order(sa.mask));
        line(out, "gateway addr:", platform::dotted_host_order(sa.remote_gateway));
    }
    return out;
}

std::string tundb_dump_text(const TunnelDb& db) {
    std::string out;
    for (const auto& tunnel : db.records())
        out += tunnel_dump_text(*tunnel);
    return out;
}

bool dump_text_to(const std::string& text, const std::string& path) {
    std::remove(path.c_str());
    std::ofstream file(path, std::ios::app);
    if (!file) {
        report(msg::event::DumpOpenFailed, {arg::text(msg::param::Slot1, path)});
        return false;
    }
    file << text;
    return static_cast<bool>(file);
}

bool tundb_dump(const TunnelDb& db, const std::string& path) {
    return dump_text_to(tundb_dump_text(db), path);
}

// ---- Adapter addresses ----------------------------------------------------------------------

AdapterAddresses& firewall_adapters() {
    static AdapterAddresses list;
    return list;
}

int PopulateFirewallAdapterList() {
    std::vector<std::uint32_t> addresses;
    user::ifaddrlist(addresses);
    auto& list = firewall_adapters();
    const std::lock_guard hold(list.lock);
    list.addresses = std::move(addresses);
    return static_cast<int>(list.addresses.size());
}

void free_firewall_adapter_list() {
    auto& list = firewall_adapters();
    const std::lock_guard hold(list.lock);
    list.addresses.clear();
}

}  // namespace korvell::vpn
