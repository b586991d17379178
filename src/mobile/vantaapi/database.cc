#include "mobile/vantaapi/database.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "mobile/util/util.h"
#include "mobile/vantaapi/lists.h"
#include "mobile/vantaapi/trace.h"
#include "platform/wire.h"

namespace korvell::vantaapi {

namespace {

constexpr std::uint32_t kHostMask = 0xFFFFFFFF;
constexpr std::uint8_t kModeTransport = 1;
constexpr std::uint8_t kModeMax = 2;
constexpr std::uint8_t kSelectionMax = 7;
constexpr std::uint8_t kCipherSelectionMax = 63;
constexpr std::uint8_t kCipherBits = alg::First | alg::Second | alg::Aes128 | alg::Aes192 | alg::Aes256;
constexpr std::size_t kMinSharedKey = 20;
constexpr std::uint16_t kAhKind = 16;
constexpr std::uint16_t kAhCompressedKind = 272;
constexpr std::uint32_t kReportedOutbound = 0x100;
constexpr std::uint32_t kReportedPending = 0x200;
constexpr unsigned kUnknownMethodLevel = 64;

// Characters that would break the key-exchange daemon's records: braces and parentheses, and
// control characters, which would start a record of their own.
bool has_control(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size && text[i] != '\0'; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F)
            return true;
    return false;
}

bool has_bracket(const char* text, std::size_t size, bool dash = false) {
    for (std::size_t i = 0; i < size && text[i] != '\0'; ++i)
        if (std::strchr("{}()", text[i]) != nullptr || (dash && text[i] == '-'))
            return true;
    return false;
}

bool terminated(const char* text, std::size_t size) {
    return std::memchr(text, '\0', size) != nullptr;
}

bool is_private(const char* name) {
    return name[0] == kPrivatePrefix;
}

int compare_text(const char* a, const char* b, std::size_t size) {
    return strncasecmp(a, b, size);
}

bool tunnel_before(const VantaSecureTunnel& a, const VantaSecureTunnel& b) {
    const std::uint32_t ad = ntohl(a.destination), bd = ntohl(b.destination);
    if (ad != bd)
        return ad < bd;
    const std::uint32_t am = ntohl(a.mask), bm = ntohl(b.mask);
    if (am != bm)
        return am < bm;
    return compare_text(a.gateway, b.gateway, kAddressSize) < 0;
}

// A private name: `_Ike_` or `_Vpn_` and the next number of its counter.
void private_name(char (&name)[kPolicyNameSize], const char* stem, std::atomic<unsigned>& counter) {
    const std::string text = std::string(stem) + std::to_string(counter.fetch_add(1));
    util::RmStrCopy(name, text.c_str(), kPolicyNameSize);
}

unsigned finding(unsigned& result, unsigned code) {
    trace(level::Validation, code);
    result = code;
    return code;
}

}  // namespace

// ---- validators ---------------------------------------------------------------------------

unsigned validate_gateway_record(const VantaSecurityGateway& g, std::uint32_t resolved) {
    unsigned result = rc::Success;
    std::uint32_t parsed = 0;
    if (!terminated(g.address, kAddressSize)) {
        finding(result, rc::AddressTooLong);
    } else if (g.address[0] == '\0') {  // NOLINT(bugprone-branch-clone): checked in the record's order
        finding(result, rc::BadAddress);
    } else if (util::RmTextToAddr(g.address, &parsed)) {
        if (parsed == 0)
            finding(result, rc::BadAddress);
    } else if (has_bracket(g.address, kAddressSize) || has_control(g.address, kAddressSize)) {
        finding(result, rc::BadAddress);
    }
    if (g.useCertificate == 0) {
        if (!terminated(g.sharedKey, kSharedKeySize))
            finding(result, rc::KeyTooLong);
        else if (std::strlen(g.sharedKey) < kMinSharedKey)
            finding(result, rc::KeyTooShort);
    }
    if (g.localPhase1Id[0] == '\0')
        finding(result, rc::BadPhase1Id);  // NOLINT(bugprone-branch-clone): checked in the record's order
    else if (!terminated(g.localPhase1Id, kPhase1IdSize))
        finding(result, rc::Phase1IdTooLong);
    else if (has_bracket(g.localPhase1Id, kPhase1IdSize) || has_control(g.localPhase1Id, kPhase1IdSize))
        finding(result, rc::BadPhase1Id);
    std::uint32_t remote = 0;
    if (!terminated(g.remotePhase1Id, kPhase1IdSize))
        finding(result, rc::Phase1IdTooLong);
    else if (util::RmTextToAddr(g.remotePhase1Id, &remote) && resolved != 0 && remote != resolved)
        finding(result, rc::Phase1IdAddress);
    else if (has_bracket(g.remotePhase1Id, kPhase1IdSize) || has_control(g.remotePhase1Id, kPhase1IdSize))
        finding(result, rc::BadPhase1Id);
    if (!terminated(g.comment, kCommentSize))
        finding(result, rc::CommentTooLong);
    if (g.type != kGatewayOtherMake && g.type != kGatewayOwnLine)
        return finding(result, rc::BadGatewayType);
    return result;
}

namespace {

unsigned validate_policy_name(const char* name, unsigned& result) {
    if (!terminated(name, kPolicyNameSize))
        finding(result, rc::UnderscoreName);
    else if (has_bracket(name, kPolicyNameSize, true) || has_control(name, kPolicyNameSize))
        finding(result, rc::BadPolicyName);
    return result;
}

bool one_of_pair(std::uint8_t selection) {
    return selection == alg::First || selection == alg::Second || selection == (alg::First | alg::Second);
}

}  // namespace

unsigned validate_ike_policy(const VantaIkePolicy& p) {
    unsigned result = rc::Success;
    validate_policy_name(p.name, result);
    if (!one_of_pair(p.auth))
        finding(result, rc::BadAuth);
    if (!one_of_pair(p.enc))
        finding(result, rc::BadEncryption);
    // A group the daemon does not know is accepted (it falls back), but noted.
    if (p.group != alg::First && p.group != alg::Second)
        trace(level::Validation, rc::BadGroup);
    if (result != rc::Success)
        trace(level::Validation, rc::IkeInvalid);
    return result;
}

unsigned validate_vpn_policy(const VantaVpnPolicy& p) {
    unsigned result = rc::Success;
    validate_policy_name(p.name, result);
    if (p.mode > kModeMax)
        finding(result, rc::BadMode);
    if (p.auth > kSelectionMax)
        finding(result, rc::BadAuth);
    if (p.enc > kCipherSelectionMax)
        finding(result, rc::BadEncryption);
    if (p.compression > kSelectionMax)
        finding(result, rc::BadCompression);
    if (p.group > kSelectionMax)
        trace(level::Validation, rc::BadGroup);
    if ((p.enc & kCipherBits) != 0 && p.useAH != 0)
        finding(result, rc::AhWithEncryption);
    if (result != rc::Success)
        trace(level::Validation, rc::VpnInvalid);
    return result;
}

unsigned validate_tunnel_record(const VantaSecureTunnel& t) {
    unsigned result = rc::Success;
    if ((t.destination & t.mask) != t.destination)
        finding(result, rc::BadNetmask);
    if (!terminated(t.comment, kCommentSize))
        finding(result, rc::CommentTooLong);
    return result;
}

std::uint8_t auth_of_transform(std::uint16_t transform) {
    switch (transform) {
        case 2:
        case 5:
        case 8:
        case 11:
            return alg::First;
        case 4:
        case 6:
        case 9:
        case 12:
            return alg::Second;
        default:
            return alg::None;
    }
}

std::uint8_t cipher_of_transform(std::uint16_t transform, std::uint32_t key_length) {
    constexpr std::uint32_t kAes192Key = 24;
    constexpr std::uint32_t kAes256Key = 32;
    switch (transform) {
        case 1:
        case 2:
        case 4:
            return alg::First;
        case 3:
        case 5:
        case 6:
            return alg::Second;
        case 10:
        case 11:
        case 12:
            return key_length == kAes256Key   ? alg::Aes256
                   : key_length == kAes192Key ? alg::Aes192
                                              : alg::Aes128;
        default:
            return alg::None;
    }
}

std::uint8_t compression_of_code(std::uint16_t code) {
    constexpr std::uint16_t kLzs = 3;
    constexpr std::uint16_t kDeflate = 2;
    return code == kLzs ? alg::First : code == kDeflate ? alg::Second : 0;
}

// ---- lists --------------------------------------------------------------------------------

void Database::reset() {
    gateways.clear();
    tunnels.clear();
    ike = {c_StrongIkePolicy, c_VeryStrongIkePolicy};
    vpn = {c_StrongVpnPolicy, c_VeryStrongVpnPolicy};
    enabled_tunnels = 0;
}

void Database::clear() {
    gateways.clear();
    tunnels.clear();
    ike.clear();
    vpn.clear();
}

GatewayEntry* Database::find_gateway(const char* address) {
    for (auto& g : gateways)
        if (compare_text(g.record.address, address, kAddressSize) == 0)
            return &g;
    return nullptr;
}

GatewayEntry* Database::find_gateway_by_resolved(std::uint32_t address) {
    for (auto& g : gateways)
        if (g.resolved == address && address != 0)
            return &g;
    return nullptr;
}

TunnelEntry* Database::find_tunnel(const VantaSecureTunnel& key) {
    for (auto& t : tunnels)
        if (t.record == key)
            return &t;
    return nullptr;
}

VantaIkePolicy* Database::find_ike(const char* name) {
    for (auto& p : ike)
        if (name[0] != '\0' && compare_text(p.name, name, kPolicyNameSize) == 0)
            return &p;
    return nullptr;
}

VantaVpnPolicy* Database::find_vpn(const char* name) {
    for (auto& p : vpn)
        if (name[0] != '\0' && compare_text(p.name, name, kPolicyNameSize) == 0)
            return &p;
    return nullptr;
}

void Database::insert_gateway(GatewayEntry entry) {
    const auto at = std::find_if(gateways.begin(), gateways.end(), [&](const GatewayEntry& g) {
        return compare_text(entry.record.address, g.record.address, kAddressSize) < 0;
    });
    gateways.insert(at, entry);
}

void Database::insert_tunnel(TunnelEntry entry) {
    const auto at = std::find_if(tunnels.begin(), tunnels.end(),
                                 [&](const TunnelEntry& t) { return tunnel_before(entry.record, t.record); });
    tunnels.insert(at, entry);
}

namespace {
template <typename Policy>
void insert_policy(std::vector<Policy>& list, const Policy& policy) {
    const auto at = std::find_if(list.begin(), list.end(), [&](const Policy& p) {
        return compare_text(policy.name, p.name, kPolicyNameSize) < 0;
    });
    list.insert(at, policy);
}
template <typename Policy>
void remove_named(std::vector<Policy>& list, const char* name) {
    std::erase_if(list, [&](const Policy& p) { return compare_text(p.name, name, kPolicyNameSize) == 0; });
}
}  // namespace

void Database::insert_vpn(const VantaVpnPolicy& policy) {
    remove_named(vpn, policy.name);
    insert_policy(vpn, policy);
}

void Database::remove_ike_named(const char* name) {
    remove_named(ike, name);
}

void Database::remove_vpn_named(const char* name) {
    remove_named(vpn, name);
}

// ---- gateways -----------------------------------------------------------------------------

unsigned Database::gateway_check(VantaSecurityGateway& record, std::uint32_t resolved, bool& new_policy) {
    new_policy = false;
    unsigned result = validate_gateway_record(record, resolved);
    if (result != rc::Success)
        return result;
    if (resolved != 0 && is_local(resolved)) {
        trace(level::Validation, rc::GatewayLocal, {std::string(record.address)});
        return rc::GatewayLocal;
    }
    if (record.ike.name[0] == '\0')
        private_name(record.ike.name, "_Ike_", ike_counter);
    if (const auto* found = find_ike(record.ike.name)) {
        record.ike = *found;
        return rc::Success;
    }
    result = validate_ike_policy(record.ike);
    if (result != rc::Success)
        return result;
    new_policy = true;
    return rc::Success;
}

unsigned Database::copy_out(const GatewayEntry& entry, VantaSecurityGateway& record) {
    record = entry.record;
    const auto* policy = find_ike(entry.record.ike.name);
    if (policy == nullptr) {
        trace(level::Error, rc::IkeNotDefined, {std::string(entry.record.ike.name)});
        return rc::IkeNotDefined;
    }
    record.ike = *policy;
    if (is_private(record.ike.name))
        record.ike.name[0] = '\0';
    return rc::Success;
}

namespace {
GatewayEntry fresh_gateway(const VantaSecurityGateway& record) {
    GatewayEntry entry;
    entry.record = record;
    std::uint32_t address = 0;
    if (util::RmTextToAddr(record.address, &address)) {
        entry.resolved = address;
        entry.resolve_needed = false;
    }
    return entry;
}
}  // namespace

unsigned Database::add_gateway(VantaSecurityGateway& record) {
    if (is_private(record.ike.name))
        return rc::UnderscoreName;
    record.ike.saved = 1;
    record.useCertificate = record.useCertificate != 0 ? 1 : 0;
    if (find_gateway(record.address) != nullptr)
        return rc::GatewayDefined;
    GatewayEntry entry = fresh_gateway(record);
    bool new_policy = false;
    if (const unsigned result = gateway_check(entry.record, entry.resolved, new_policy);
        result != rc::Success)
        return result;
    if (new_policy) {
        if (find_ike(entry.record.ike.name) != nullptr)
            return rc::IkeDefined;
        insert_policy(ike, entry.record.ike);
    }
    const std::string address = entry.record.address;
    insert_gateway(entry);
    return copy_out(*find_gateway(address.c_str()), record);
}

unsigned Database::modify_gateway(const VantaSecurityGateway& old_record, VantaSecurityGateway& record,
                                  Effects& effects) {
    (void)effects;
    if (is_private(record.ike.name))
        return rc::UnderscoreName;
    auto* old_entry = find_gateway(old_record.address);
    if (old_entry == nullptr)
        return rc::GatewayNotDefined;
    const bool renamed = compare_text(old_record.address, record.address, kAddressSize) != 0;
    if (renamed && find_gateway(record.address) != nullptr)
        return rc::GatewayDefined;
    record.ike.saved = 1;
    record.useCertificate = record.useCertificate != 0 ? 1 : 0;
    GatewayEntry candidate = renamed ? fresh_gateway(record) : *old_entry;
    candidate.record = record;
    bool new_policy = false;
    if (const unsigned result = gateway_check(candidate.record, candidate.resolved, new_policy);
        result != rc::Success)
        return result;
    const std::string old_policy = old_entry->record.ike.name;
    if (is_private(old_policy.c_str()) &&
        compare_text(old_policy.c_str(), candidate.record.ike.name, kPolicyNameSize) != 0)
        remove_ike_named(old_policy.c_str());
    if (new_policy) {
        remove_ike_named(candidate.record.ike.name);
        insert_policy(ike, candidate.record.ike);
    }
    const std::string address = candidate.record.address;
    if (!renamed) {
        auto& g = old_entry->record;
        std::memcpy(g.localPhase1Id, record.localPhase1Id, kPhase1IdSize);
        std::memcpy(g.remotePhase1Id, record.remotePhase1Id, kPhase1IdSize);
        std::memcpy(g.sharedKey, record.sharedKey, kSharedKeySize);
        g.useCertificate = record.useCertificate;
        g.type = record.type;
        std::memcpy(g.kept, record.kept, sizeof(g.kept));
        g.saveCredentials = record.saveCredentials;
        std::memcpy(g.comment, record.comment, kCommentSize);
        g.ike = candidate.record.ike;
    } else {
        GatewayEntry entry = fresh_gateway(candidate.record);
        entry.tunnel_count = old_entry->tunnel_count;
        const std::string old_address = old_entry->record.address;
        std::erase_if(gateways, [&](const GatewayEntry& g) {
            return compare_text(g.record.address, old_address.c_str(), kAddressSize) == 0;
        });
        insert_gateway(entry);
        std::vector<TunnelEntry> moved;
        for (auto it = tunnels.begin(); it != tunnels.end();) {
            if (compare_text(it->record.gateway, old_address.c_str(), kAddressSize) == 0) {
                util::RmStrCopy(it->record.gateway, address.c_str(), kAddressSize);
                moved.push_back(*it);
                it = tunnels.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& t : moved)
            insert_tunnel(t);
    }
    return copy_out(*find_gateway(address.c_str()), record);
}

void Database::erase_tunnel(std::size_t index, Effects& effects) {
    const TunnelEntry entry = tunnels[index];
    if (is_private(entry.record.vpn.name))
        remove_vpn_named(entry.record.vpn.name);
    tunnels.erase(tunnels.begin() + static_cast<std::ptrdiff_t>(index));
    if (auto* g = find_gateway(entry.record.gateway); g != nullptr && g->tunnel_count > 0) {
        if (--g->tunnel_count == 0)
            if (auto request = restore_request(*g, ""))
                effects.dns.push_back(*request);
    }
}

unsigned Database::remove_gateway(const VantaSecurityGateway& record, Effects& effects) {
    auto* entry = find_gateway(record.address);
    if (entry == nullptr)
        return rc::GatewayNotDefined;
    const std::string address = entry->record.address;
    for (std::size_t i = tunnels.size(); i-- > 0;) {
        if (compare_text(tunnels[i].record.gateway, address.c_str(), kAddressSize) != 0)
            continue;
        const auto state = tunnels[i].record.state;
        if (state == tunnel_state::EnabledHere || state == tunnel_state::Enabled)
            effects.suspend.push_back(tunnels[i].daemon_id);
        erase_tunnel(i, effects);
    }
    entry = find_gateway(address.c_str());
    if (entry != nullptr && is_private(entry->record.ike.name))
        remove_ike_named(entry->record.ike.name);
    std::erase_if(gateways, [&](const GatewayEntry& g) {
        return compare_text(g.record.address, address.c_str(), kAddressSize) == 0;
    });
    return rc::Success;
}

unsigned Database::validate_gateway(VantaSecurityGateway& record) {
    if (is_private(record.ike.name))
        return rc::UnderscoreName;
    std::uint32_t resolved = 0;
    util::RmTextToAddr(record.address, &resolved);
    if (const auto* existing = find_gateway(record.address); existing != nullptr && resolved == 0)
        resolved = existing->resolved;
    VantaSecurityGateway copy = record;
    bool new_policy = false;
    return gateway_check(copy, resolved, new_policy);
}

unsigned Database::next_gateway(VantaSecurityGateway& record) {
    if (gateways.empty())
        return rc::NoMoreData;
    std::size_t next = 0;
    if (record.address[0] != '\0') {
        const auto it = std::find_if(gateways.begin(), gateways.end(), [&](const GatewayEntry& g) {
            return compare_text(g.record.address, record.address, kAddressSize) == 0;
        });
        if (it == gateways.end() || it + 1 == gateways.end())
            return rc::NoMoreData;
        next = static_cast<std::size_t>(it - gateways.begin()) + 1;
    }
    return copy_out(gateways[next], record);
}

unsigned Database::gateway_list(VantaSecurityGateway* buffer, unsigned* size) {
    std::vector<VantaSecurityGateway> all(gateways.size());
    for (std::size_t i = 0; i < gateways.size(); ++i)
        if (const unsigned result = copy_out(gateways[i], all[i]); result != rc::Success)
            return result;
    return copy_list(all, buffer, size);
}

unsigned Database::clear_saved_authentication(const VantaSecurityGateway& record) {
    auto* entry = find_gateway(record.address);
    if (entry == nullptr)
        return rc::GatewayNotDefined;
    entry->saved.Clear();
    return rc::Success;
}

// ---- tunnels ------------------------------------------------------------------------------

unsigned Database::tunnel_check(VantaSecureTunnel& record, bool& new_policy) {
    new_policy = false;
    if (const unsigned result = validate_tunnel_record(record); result != rc::Success)
        return result;
    const auto* gateway = find_gateway(record.gateway);
    if (gateway == nullptr)
        return rc::GatewayNotDefined;
    if (record.vpn.name[0] == '\0')
        private_name(record.vpn.name, "_Vpn_", vpn_counter);
    if (const auto* found = find_vpn(record.vpn.name)) {
        record.vpn = *found;
        return rc::Success;
    }
    if (gateway->resolved != 0 && record.vpn.mode == kModeTransport &&
        (record.mask != kHostMask || record.destination != gateway->resolved)) {
        trace(level::Validation, rc::TransportMode);
        return rc::TransportMode;
    }
    if (const unsigned result = validate_vpn_policy(record.vpn); result != rc::Success)
        return result;
    new_policy = true;
    return rc::Success;
}

unsigned Database::copy_out(const TunnelEntry& entry, VantaSecureTunnel& record) {
    record = entry.record;
    const auto* policy = find_vpn(entry.record.vpn.name);
    if (policy == nullptr) {
        trace(level::Error, rc::VpnNotDefined, {std::string(entry.record.vpn.name)});
        return rc::VpnNotDefined;
    }
    record.vpn = *policy;
    if (is_private(record.vpn.name))
        record.vpn.name[0] = '\0';
    return rc::Success;
}

unsigned Database::add_tunnel(VantaSecureTunnel& record) {
    if (is_private(record.vpn.name))
        return rc::UnderscoreName;
    record.persistent = 1;
    record.state = tunnel_state::Disabled;
    record.vpn.saved = 1;
    if (find_tunnel(record) != nullptr) {
        trace(level::Error, rc::TunnelDefined,
              {std::string(record.gateway), dotted(record.destination), dotted(record.mask)});
        return rc::TunnelDefined;
    }
    TunnelEntry entry;
    entry.record = record;
    bool new_policy = false;
    if (const unsigned result = tunnel_check(entry.record, new_policy); result != rc::Success)
        return result;
    if (new_policy) {
        if (find_vpn(entry.record.vpn.name) != nullptr)
            return rc::VpnDefined;
        insert_policy(vpn, entry.record.vpn);
    }
    const VantaSecureTunnel key = entry.record;
    insert_tunnel(entry);
    if (auto* g = find_gateway(key.gateway))
        ++g->tunnel_count;
    return copy_out(*find_tunnel(key), record);
}

unsigned Database::modify_tunnel(const VantaSecureTunnel& old_record, VantaSecureTunnel& record,
                                 Effects& effects) {
    if (is_private(record.vpn.name)) {
        trace(level::Validation, rc::UnderscoreName);
        return rc::UnderscoreName;
    }
    record.persistent = 1;
    auto* old_entry = find_tunnel(old_record);
    if (old_entry == nullptr) {
        trace(level::Error, rc::TunnelNotDefined,
              {std::string(old_record.gateway), dotted(old_record.destination), dotted(old_record.mask)});
        return rc::TunnelNotDefined;
    }
    if (old_entry->record.persistent == 0) {
        trace(level::Validation, rc::TunnelNotModifiable);
        return rc::TunnelNotModifiable;
    }
    const bool same_key = old_entry->record == record;
    if (!same_key && find_tunnel(record) != nullptr) {
        trace(level::Validation, rc::TunnelDefined);
        return rc::TunnelDefined;
    }
    VantaSecureTunnel checked = record;
    bool new_policy = false;
    if (const unsigned result = tunnel_check(checked, new_policy); result != rc::Success)
        return result;
    const std::string old_policy = old_entry->record.vpn.name;
    if (is_private(old_policy.c_str()) &&
        compare_text(old_policy.c_str(), checked.vpn.name, kPolicyNameSize) != 0)
        remove_vpn_named(old_policy.c_str());
    if (new_policy)
        insert_vpn(checked.vpn);
    if (same_key) {
        old_entry->flags = 0;
        std::memcpy(old_entry->record.comment, record.comment, kCommentSize);
        old_entry->record.kept = record.kept;
        old_entry->record.vpn = checked.vpn;
        return copy_out(*old_entry, record);
    }
    const std::uint8_t old_state = old_entry->record.state;
    const std::uint32_t old_id = old_entry->daemon_id;
    TunnelEntry entry;
    entry.record = checked;
    // The old tunnel is suspended below, so the new one starts disabled.
    const bool was_enabled = old_state == tunnel_state::EnabledHere || old_state == tunnel_state::Enabled;
    entry.record.state = was_enabled ? tunnel_state::Disabled : old_state;
    const VantaSecureTunnel key = entry.record;
    // The old tunnel's private policy already went; keep the count of its gateway right.
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        if (tunnels[i].record == old_record) {
            if (!is_private(tunnels[i].record.vpn.name) ||
                compare_text(tunnels[i].record.vpn.name, checked.vpn.name, kPolicyNameSize) == 0)
                tunnels[i].record.vpn.name[0] = '\0';
            erase_tunnel(i, effects);
            break;
        }
    }
    insert_tunnel(entry);
    if (auto* g = find_gateway(key.gateway))
        ++g->tunnel_count;
    if (was_enabled)
        effects.suspend.push_back(old_id);
    return copy_out(*find_tunnel(key), record);
}

unsigned Database::remove_tunnel(const VantaSecureTunnel& record, Effects& effects) {
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        if (!(tunnels[i].record == record))
            continue;
        if (tunnels[i].record.persistent == 0) {
            trace(level::Validation, rc::TunnelNotModifiable);
            return rc::TunnelNotModifiable;
        }
        const auto state = tunnels[i].record.state;
        if (state == tunnel_state::EnabledHere || state == tunnel_state::Enabled)
            effects.suspend.push_back(tunnels[i].daemon_id);
        erase_tunnel(i, effects);
        return rc::Success;
    }
    trace(level::Error, rc::TunnelNotDefined,
          {std::string(record.gateway), dotted(record.destination), dotted(record.mask)});
    return rc::TunnelNotDefined;
}

unsigned Database::validate_tunnel(VantaSecureTunnel& record) {
    if (is_private(record.vpn.name))
        return rc::UnderscoreName;
    VantaSecureTunnel copy = record;
    bool new_policy = false;
    return tunnel_check(copy, new_policy);
}

namespace {
bool of_gateway(const TunnelEntry& t, const char* gateway) {
    return gateway == nullptr || gateway[0] == '\0' ||
           compare_text(t.record.gateway, gateway, kAddressSize) == 0;
}
}  // namespace

unsigned Database::next_tunnel(const char* gateway, VantaSecureTunnel& record) {
    if (tunnels.empty())
        return rc::NoMoreData;
    bool after = record.gateway[0] != '\0';
    bool passed = !after;
    for (const auto& t : tunnels) {
        if (!of_gateway(t, gateway))
            continue;
        if (passed)
            return copy_out(t, record);
        if (t.record == record)
            passed = true;
    }
    return rc::NoMoreData;
}

unsigned Database::tunnel_list(const char* gateway, VantaSecureTunnel* buffer, unsigned* size) {
    std::vector<VantaSecureTunnel> all;
    for (const auto& t : tunnels) {
        if (!of_gateway(t, gateway))
            continue;
        all.emplace_back();
        if (const unsigned result = copy_out(t, all.back()); result != rc::Success)
            return result;
    }
    return copy_list(all, buffer, size);
}

unsigned Database::address_conflict(const VantaSecurityGateway& gateway, std::uint32_t& destination) {
    for (const auto& t : tunnels) {
        if (compare_text(t.record.gateway, gateway.address, kAddressSize) != 0 || t.record.destination == 0)
            continue;
        if (holds_local(t.record.destination, t.record.mask)) {
            destination = t.record.destination;
            return rc::AddressConflict;
        }
    }
    return rc::Success;
}

// ---- policies -----------------------------------------------------------------------------

namespace {

template <typename Policy>
unsigned next_policy(const std::vector<Policy>& list, Policy& policy) {
    bool passed = policy.name[0] == '\0';
    for (const auto& p : list) {
        if (is_private(p.name))
            continue;
        if (passed) {
            policy = p;
            return rc::Success;
        }
        if (compare_text(p.name, policy.name, kPolicyNameSize) == 0)
            passed = true;
    }
    return rc::NoMoreData;
}

template <typename Policy>
unsigned policy_list(const std::vector<Policy>& list, Policy* buffer, unsigned* size) {
    std::vector<Policy> shown;
    for (const auto& p : list)
        if (!is_private(p.name))
            shown.push_back(p);
    return copy_list(shown, buffer, size);
}

bool bad_name(const char* name) {
    return name[0] == '\0' || is_private(name);
}

}  // namespace

unsigned Database::add_ike(VantaIkePolicy& policy) {
    if (bad_name(policy.name))
        return rc::UnderscoreName;
    if (const unsigned result = validate_ike_policy(policy); result != rc::Success)
        return result;
    if (find_ike(policy.name) != nullptr) {
        trace(level::Validation, rc::IkeDefined, {std::string(policy.name)});
        return rc::IkeDefined;
    }
    policy.saved = 1;
    insert_policy(ike, policy);
    return rc::Success;
}

unsigned Database::modify_ike(const VantaIkePolicy& old_policy, VantaIkePolicy& policy) {
    if (bad_name(policy.name))
        return rc::UnderscoreName;
    auto* old_entry = find_ike(old_policy.name);
    if (old_entry == nullptr)
        return rc::IkeNotDefined;
    if (old_entry->saved == 0)
        return rc::IkeNotModifiable;
    const bool renamed = compare_text(old_policy.name, policy.name, kPolicyNameSize) != 0;
    if (renamed && find_ike(policy.name) != nullptr)
        return rc::IkeDefined;
    if (const unsigned result = validate_ike_policy(policy); result != rc::Success)
        return result;
    policy.saved = 1;
    const std::string old_name = old_entry->name;
    remove_ike_named(old_name.c_str());
    insert_policy(ike, policy);
    for (auto& g : gateways)
        if (compare_text(g.record.ike.name, old_name.c_str(), kPolicyNameSize) == 0)
            g.record.ike = policy;
    return rc::Success;
}

unsigned Database::remove_ike(const VantaIkePolicy& policy) {
    if (bad_name(policy.name))
        return rc::UnderscoreName;
    const auto* entry = find_ike(policy.name);
    if (entry == nullptr)
        return rc::IkeNotDefined;
    if (entry->saved == 0)
        return rc::IkeNotModifiable;
    for (const auto& g : gateways)
        if (compare_text(g.record.ike.name, policy.name, kPolicyNameSize) == 0)
            return rc::IkeInUse;
    remove_ike_named(policy.name);
    return rc::Success;
}

unsigned Database::next_ike(VantaIkePolicy& policy) {
    return next_policy(ike, policy);
}

unsigned Database::ike_list(VantaIkePolicy* buffer, unsigned* size) {
    return policy_list(ike, buffer, size);
}

unsigned Database::add_vpn(VantaVpnPolicy& policy) {
    if (bad_name(policy.name))
        return rc::UnderscoreName;
    if (const unsigned result = validate_vpn_policy(policy); result != rc::Success)
        return result;
    if (find_vpn(policy.name) != nullptr)
        return rc::VpnDefined;
    policy.saved = 1;
    insert_policy(vpn, policy);
    return rc::Success;
}

unsigned Database::modify_vpn(const VantaVpnPolicy& old_policy, VantaVpnPolicy& policy) {
    if (bad_name(policy.name))
        return rc::UnderscoreName;
    auto* old_entry = find_vpn(old_policy.name);
    if (old_entry == nullptr)
        return rc::VpnNotDefined;
    if (old_entry->saved == 0)
        return rc::VpnNotModifiable;
    const bool renamed = compare_text(old_policy.name, policy.name, kPolicyNameSize) != 0;
    if (renamed && find_vpn(policy.name) != nullptr)
        return rc::VpnDefined;
    if (const unsigned result = validate_vpn_policy(policy); result != rc::Success)
        return result;
    policy.saved = 1;
    const std::string old_name = old_entry->name;
    remove_vpn_named(old_name.c_str());
    insert_policy(vpn, policy);
    for (auto& t : tunnels)
        if (compare_text(t.record.vpn.name, old_name.c_str(), kPolicyNameSize) == 0)
            t.record.vpn = policy;
    return rc::Success;
}

unsigned Database::remove_vpn(const VantaVpnPolicy& policy) {
    if (bad_name(policy.name))
        return rc::UnderscoreName;
    const auto* entry = find_vpn(policy.name);
    if (entry == nullptr)
        return rc::VpnNotDefined;
    if (entry->saved == 0)
        return rc::VpnNotModifiable;
    for (const auto& t : tunnels)
        if (compare_text(t.record.vpn.name, policy.name, kPolicyNameSize) == 0)
            return rc::VpnInUse;
    remove_vpn_named(policy.name);
    return rc::Success;
}

unsigned Database::next_vpn(VantaVpnPolicy& policy) {
    return next_policy(vpn, policy);
}

unsigned Database::vpn_list(VantaVpnPolicy* buffer, unsigned* size) {
    return policy_list(vpn, buffer, size);
}

// ---- the blob -----------------------------------------------------------------------------

namespace {
constexpr std::uint8_t kCredentialsFollow = 1;
constexpr std::size_t kMinimumBlob = 1 + sizeof(VantaSecurityGateway);

template <typename T>
void put(std::vector<std::uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}
}  // namespace

unsigned Database::build_blob(VantaData& blob) {
    std::vector<std::uint8_t> out;
    out.push_back(kCredentialsFollow);
    for (const auto& p : ike)
        if (p.saved == 1 && !is_private(p.name))
            put(out, p);
    out.insert(out.end(), sizeof(VantaIkePolicy), 0);
    for (const auto& p : vpn)
        if (p.saved == 1 && !is_private(p.name))
            put(out, p);
    out.insert(out.end(), sizeof(VantaVpnPolicy), 0);
    for (const auto& g : gateways) {
        VantaSecurityGateway record;
        if (copy_out(g, record) != rc::Success)
            return rc::IkeNotDefined;
        put(out, record);
        put(out, g.saved);
    }
    out.insert(out.end(), sizeof(VantaSecurityGateway), 0);
    for (const auto& t : tunnels) {
        if (t.record.persistent == 0)
            continue;
        VantaSecureTunnel record;
        if (copy_out(t, record) != rc::Success)
            return rc::VpnNotDefined;
        put(out, record);
    }
    return blob.SetData(out.data(), static_cast<std::uint32_t>(out.size())) ? rc::Success : rc::NoMemory;
}

unsigned Database::parse_blob(std::uint32_t version, const VantaData& blob) {
    if (version != kStoreVersion && version != kStoreVersionOld) {
        trace(level::Error, rc::BadFileVersion,
              {static_cast<long>(version), static_cast<long>(kStoreVersion)});
        return rc::BadFileVersion;
    }
    if (blob.data() == nullptr || blob.length() < kMinimumBlob) {
        trace(level::Error, rc::CorruptDatabase);
        return rc::CorruptDatabase;
    }
    wire::ByteReader in(blob.data(), blob.length());
    const bool credentials = version == kStoreVersion || *in.u8() == kCredentialsFollow;
    if (version == kStoreVersion)
        in.skip(1);
    reset();
    const auto corrupt = [&] {
        reset();
        trace(level::Error, rc::CorruptDatabase);
        return rc::CorruptDatabase;
    };
    for (;;) {
        auto policy = in.read<VantaIkePolicy>();
        if (!policy)
            return corrupt();
        if (policy->name[0] == '\0')
            break;
        policy->saved = 1;
        if (find_ike(policy->name) == nullptr && validate_ike_policy(*policy) == rc::Success)
            insert_policy(ike, *policy);
    }
    for (;;) {
        auto policy = in.read<VantaVpnPolicy>();
        if (!policy)
            return corrupt();
        if (policy->name[0] == '\0')
            break;
        policy->saved = 1;
        if (find_vpn(policy->name) == nullptr && validate_vpn_policy(*policy) == rc::Success)
            insert_policy(vpn, *policy);
    }
    while (in.remaining() >= sizeof(VantaSecurityGateway)) {
        auto record = in.read<VantaSecurityGateway>();
        if (record->address[0] == '\0')
            break;
        if (version == kStoreVersionOld)
            record->saveCredentials = credentials ? 1 : 0;
        VantaSaveAuth saved;
        if (credentials) {
            auto stored = in.read<VantaSaveAuth>();
            if (!stored)
                return corrupt();
            saved = *stored;
        }
        if (add_gateway(*record) == rc::Success)
            if (auto* added = find_gateway(record->address))
                added->saved = saved;
        if (in.remaining() < sizeof(VantaSecurityGateway))
            return corrupt();
    }
    while (in.remaining() > 0) {
        // The tunnels run to the end of the blob: a shorter remainder is a cut record.
        if (in.remaining() < sizeof(VantaSecureTunnel))
            return corrupt();
        auto record = in.read<VantaSecureTunnel>();
        if (record->gateway[0] == '\0')
            break;
        const std::uint8_t state = record->state;
        if (add_tunnel(*record) == rc::Success)
            if (auto* added = find_tunnel(*record))
                added->record.state = state;
    }
    return rc::Success;
}

// ---- what the key-exchange daemon reports -------------------------------------------------

void Database::tunnel_reported(const ReportedTunnel& r) {
    auto* gateway = find_gateway_by_resolved(r.gateway);
    if (gateway == nullptr)
        return;
    VantaSecureTunnel key;
    key.destination = r.destination;
    key.mask = r.mask;
    util::RmStrCopy(key.gateway, gateway->record.address, kAddressSize);
    const auto apply = [&](TunnelEntry& t) {
        t.record.state = tunnel_state::Disabled;
        const bool pending = (r.flags & kReportedPending) != 0;
        if ((r.flags & kReportedOutbound) != 0) {
            if (!pending)
                t.record.state = tunnel_state::EnabledHere;
            t.flags |= tunnel_flag::Outbound;
            t.second_id = r.tunnel_id;
        } else {
            if (!pending)
                t.record.state = tunnel_state::Enabled;
            t.flags |= tunnel_flag::Inbound;
        }
        t.daemon_id = r.tunnel_id;
        t.negotiated_auth = r.auth_code;
        t.negotiated_transform = r.transform_code;
        t.negotiated_compression = r.compression_code;
        t.cipher_key_length = r.cipher_key_length;
    };
    if (auto* existing = find_tunnel(key)) {
        apply(*existing);
        return;
    }
    // A tunnel the gateway pushed: a private policy from what was negotiated.
    VantaVpnPolicy policy;
    private_name(policy.name, "_Vpn_", vpn_counter);
    policy.saved = 0;
    policy.mode = r.mode == 0 ? 0 : r.mode == 2 ? 2 : 1;
    policy.auth = auth_of_transform(r.transform_code);
    policy.enc = cipher_of_transform(r.transform_code, r.cipher_key_length);
    policy.compression = compression_of_code(r.compression_code);
    policy.group = alg::None;
    policy.lifeTimeout = r.life_timeout;
    policy.inactivityTimeout = r.inactivity_timeout;
    policy.volumeTimeout = r.volume_timeout;
    policy.useAH = (r.tunnel_type == kAhKind || r.tunnel_type == kAhCompressedKind) ? 1 : 0;
    if (validate_vpn_policy(policy) != rc::Success)
        return;
    insert_vpn(policy);
    TunnelEntry entry;
    entry.record = key;
    entry.record.vpn = policy;
    entry.record.persistent = 0;
    apply(entry);
    insert_tunnel(entry);
    ++gateway->tunnel_count;
    trace(kUnknownMethodLevel, rc::DownloadedTunnel, {dotted(r.destination), dotted(r.mask)});
}

bool Database::tunnel_deleted(std::uint32_t id) {
    bool notify = false;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        auto& t = tunnels[i];
        if (t.daemon_id == id && id != 0) {
            const auto state = t.record.state;
            if (state != tunnel_state::Disabled && state != tunnel_state::Enabling &&
                state != tunnel_state::Disabling)
                notify = true;
            t.record.state = tunnel_state::Disabled;
            if (enabled_tunnels > 0)
                --enabled_tunnels;
            if (t.second_id == t.daemon_id) {
                t.second_id = 0;
                t.flags &= static_cast<std::uint8_t>(~(tunnel_flag::Outbound | tunnel_flag::Extra));
            } else {
                t.flags &= static_cast<std::uint8_t>(~tunnel_flag::Inbound);
            }
            t.daemon_id = 0;
        } else if (t.second_id == id && id != 0) {
            t.second_id = 0;
            t.flags &= static_cast<std::uint8_t>(~(tunnel_flag::Outbound | tunnel_flag::Extra));
            if (t.record.persistent == 0 && t.flags == 0 && t.record.state != tunnel_state::Disabled &&
                t.record.state != tunnel_state::Disabling)
                notify = true;
        } else {
            continue;
        }
        if (t.record.persistent == 0 && t.flags == 0) {
            Effects ignored;
            erase_tunnel(i, ignored);
        }
        break;
    }
    return notify;
}

void Database::all_deleted() {
    for (auto& t : tunnels) {
        t.record.state = tunnel_state::Disabled;
        t.daemon_id = 0;
        t.second_id = 0;
        t.flags = 0;
        if (enabled_tunnels > 0)
            --enabled_tunnels;
    }
    Effects ignored;
    for (std::size_t i = tunnels.size(); i-- > 0;)
        if (tunnels[i].record.persistent == 0)
            erase_tunnel(i, ignored);
}

void Database::parameters_downloaded(std::uint32_t address, std::uint32_t threshold,
                                     const std::uint32_t servers[4]) {
    auto* g = find_gateway_by_resolved(address);
    if (g == nullptr)
        return;
    g->threshold = threshold;
    std::uint32_t* fields[] = {&g->dns1, &g->dns2, &g->wins1, &g->wins2};
    for (std::size_t i = 0; i < 4; ++i)
        if (servers[i] != 0)
            *fields[i] = servers[i];
}

std::vector<DnsRequest> Database::dns_requests(GatewayEntry& g, const char* adapter) {
    std::vector<DnsRequest> out;
    const auto others = [&](bool GatewayEntry::*flag) {
        return std::any_of(gateways.begin(), gateways.end(),
                           [&](const GatewayEntry& e) { return &e != &g && e.*flag; });
    };
    // DNS
    if (g.dns_applied) {
        DnsRequest r;
        if (g.dns1 == 0 && g.dns2 == 0) {
            r.flags = dns_flag::Restore;
            g.dns_applied = false;
        }
        r.flags |= dns_flag::Dns;
        r.dns1 = g.dns1;
        r.dns2 = g.dns2;
        out.push_back(r);
    } else if ((g.dns1 != 0 || g.dns2 != 0) && !others(&GatewayEntry::dns_applied)) {
        g.dns_applied = true;
        DnsRequest r;
        r.flags = dns_flag::Dns;
        r.dns1 = g.dns1;
        r.dns2 = g.dns2;
        out.push_back(r);
    }
    // WINS
    DnsRequest w;
    util::RmStrCopy(w.adapter, adapter, sizeof(w.adapter));
    if (g.wins_applied) {
        if (g.wins1 == 0 && g.wins2 == 0) {
            w.flags = dns_flag::Restore;
            g.wins_applied = false;
        }
        w.flags |= dns_flag::Wins;
        w.wins1 = g.wins1;
        w.wins2 = g.wins2;
        out.push_back(w);
    } else if ((g.wins1 != 0 || g.wins2 != 0) && !others(&GatewayEntry::wins_applied)) {
        g.wins_applied = true;
        w.flags = dns_flag::Wins;
        w.wins1 = g.wins1;
        w.wins2 = g.wins2;
        out.push_back(w);
    }
    return out;
}

std::optional<DnsRequest> Database::restore_request(GatewayEntry& g, const char* adapter) {
    if (!g.dns_applied && !g.wins_applied)
        return std::nullopt;
    DnsRequest r;
    r.flags = dns_flag::Restore;
    if (g.dns_applied) {
        r.flags |= dns_flag::Dns;
        g.dns_applied = false;
    }
    if (g.wins_applied) {
        r.flags |= dns_flag::Wins;
        util::RmStrCopy(r.adapter, adapter, sizeof(r.adapter));
        g.wins_applied = false;
    }
    return r;
}

}  // namespace korvell::vantaapi
