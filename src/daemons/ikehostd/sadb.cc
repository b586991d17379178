#include "daemons/ikehostd/sadb.h"

#include <algorithm>

#include "daemons/ikehostd/proposals.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

Identity network_identity(std::uint32_t address, std::uint32_t mask) {
    Identity id;
    auto put = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            id.data.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    put(address);
    if (mask == kAllOnes) {
        id.type = kIdIpv4Addr;
        id.display = "(ID_IPV4_ADDR: " + dotted(address) + ")";
    } else {
        id.type = kIdIpv4AddrSubnet;
        put(mask);
        id.display = "(ID_IPV4_ADDR_SUBNET: " + dotted(address) + "/" + dotted(mask) + ")";
    }
    return id;
}

}  // namespace

KitPeer::KitPeer() {
    kmp::IKMPAllocateBuffer(&packet);
    kmp::IKMPCreateRequestProposalList(&request);
    kmp::IKMPCreateNegProposalList(&negotiated);
    kmp::IKMPAllocateBuffer(&local.data);
    kmp::IKMPAllocateBuffer(&remote.data);
    // What the kit could not give is reported by the call that failed; `ready` then stops the
    // negotiation.
    if (!packet)
        report(event::IkeKitNoPacketObject, {arg::text(param::Slot1, "IKMPAllocateBuffer")});
    if (!request)
        report(event::IkeKitNoPacketObject, {arg::text(param::Slot1, "IKMPCreateRequestProposalList")});
    if (!negotiated)
        report(event::IkeKitNoPacketObject, {arg::text(param::Slot1, "IKMPCreateNegProposalList")});
    for (const auto& [id, side] : {std::pair{&local, "local"}, std::pair{&remote, "remote"}})
        if (!id->data)
            report(event::IkeKitNoIdentityBuffer,
                   {arg::text(param::Slot1, "IKMPAllocateBuffer"), arg::text(param::Slot2, side)});
}

KitPeer::~KitPeer() {
    if (context)
        kmp::IKMPReleasePeerCxt(session, &context);
    if (packet)
        kmp::IKMPReleaseBuffer(&packet);
    if (request)
        kmp::IKMPReleaseRequestProposalList(&request);
    if (negotiated)
        kmp::IKMPReleaseNegProposalList(&negotiated);
    if (local.data)
        kmp::IKMPReleaseBuffer(&local.data);
    if (remote.data)
        kmp::IKMPReleaseBuffer(&remote.data);
}

std::span<const std::uint8_t> KitPeer::message() const {
    return {kmp::IKMPBufferData(packet), kmp::IKMPBufferLength(packet)};
}

void KitPeer::empty_packet() {
    kmp::IKMPCopyBuffer(packet, nullptr, 0);
}

void PsaRecord::wipe_keys() {
    for (auto* keys : {&esp_key, &ah_key})
        for (auto& k : *keys) {
            std::fill(k.begin(), k.end(), 0);
            k.clear();
        }
}

SaDatabase::SaDatabase(PolicyDatabase& policy, std::uint32_t daemon_id, TunnelSink sink)
    : policy_(policy), daemon_id_(daemon_id), sink_(std::move(sink)) {}

IsaKey SaDatabase::key_of(const IsaRecord& r) {
    return {static_cast<std::uint8_t>(r.kind), r.remote_address, r.local_address};
}

PsaKey SaDatabase::key_of(const PsaRecord& r) {
    return {static_cast<std::uint8_t>(r.kind), r.local_gw, r.remote_gw, r.local_net & r.local_mask,
            r.remote_net & r.remote_mask};
}

std::shared_ptr<IsaRecord> SaDatabase::create_isa_for_sp(const std::shared_ptr<SecurityPolicy>& sp) {
    if (!sp->local_gw || !sp->remote_gw || !sp->local_gw->address || !sp->remote_gw->address)
        return nullptr;
    auto isa = std::make_shared<IsaRecord>();
    isa->sp = sp;
    isa->ike = sp->ike;
    isa->method = sp->remote_gw->method;
    isa->shared_key = sp->remote_gw->shared_key;
    isa->local_address = sp->local_gw->address;
    isa->remote_address = sp->remote_gw->address;
    isa->local_id = sp->local_gw->identity;
    isa->remote_id = sp->remote_gw->identity;
    std::lock_guard guard(lock_);
    auto key = key_of(*isa);
    if (auto it = isas_.find(key); it != isas_.end()) {
        auto old = it->second;  // a copy: deleting it erases the table entry
        std::uint32_t level = kMajorChange;
        if (old->sp && !old->sp->stale && old->kind == isa->kind)
            level = std::max(old->sp->change, old->ike ? old->ike->change : kUnchanged);
        if (old->sp != sp && old->sp && old->sp->stale)
            level = kMajorChange;
        if (level < kMajorChange) {
            old->stale = 0;
            return old;
        }
        delete_isa(old);
    }
    isas_[key] = isa;
    return isa;
}

std::uint32_t SaDatabase::new_tunnel_id() {
    std::lock_guard guard(lock_);
    std::uint32_t start = counter_;
    for (;;) {
        counter_ = (counter_ + 2) & kTunnelCounterMask;
        if (counter_ == 0)
            counter_ = 2;
        std::uint32_t id = (daemon_id_ << 24) | counter_;
        if (!by_tunid_.contains(id))
            return id;
        if (counter_ == start ||
            (start == 0 && counter_ == 2 && by_tunid_.size() >= kTunnelCounterMask / 2)) {
            report(event::TunnelIdsExhausted);
            return 0;
        }
    }
}

std::shared_ptr<PsaRecord> SaDatabase::create_psa_template(const std::shared_ptr<SecurityPolicy>& sp,
                                                           const std::shared_ptr<IsaRecord>& isa) {
    auto plain = [](const std::shared_ptr<Entity>& e) {
        return e && (e->kind == EntityKind::Host || e->kind == EntityKind::Subnet);
    };
    if (!plain(sp->local) || !plain(sp->remote) || !isa || !isa->local_address || !isa->remote_address)
        return nullptr;
    auto psa = std::make_shared<PsaRecord>();
    psa->sp = sp;
    psa->vpn = sp->vpn;
    psa->primary = 1;
    psa->local_net = sp->local->address;
    psa->local_mask = sp->local->mask;
    psa->remote_net = sp->remote->address;
    psa->remote_mask = sp->remote->mask;
    psa->local_gw = isa->local_address;
    psa->remote_gw = isa->remote_address;
    psa->lifetime_minutes = sp->ike ? sp->ike->lifetime : 0;
    if (policy_.host.template_owner)
        policy_.host.template_owner(*psa);
    const auto ordered = order();
    std::shared_ptr<PsaRecord> replaced;
    {
        std::lock_guard guard(lock_);
        auto key = key_of(*psa);
        if (auto it = psas_.find(key); it != psas_.end()) {
            auto old = it->second;  // a copy: unlisting it erases the table entry
            std::uint32_t level = kMajorChange;
            if (old->sp == sp && !sp->stale && old->kind == psa->kind)
                level = std::max(sp->change, sp->vpn ? sp->vpn->change : kUnchanged);
            if (level < kMajorChange) {
                old->stale = 0;
                if (old->vpn != sp->vpn)  // workers read it: no write when it stays
                    old->vpn = sp->vpn;
                return old;
            }
            unlist_psa(old);
            replaced = old;
        }
        if (!enter_psa(psa, key))
            psa.reset();
    }
    if (replaced)
        send_delete(*replaced);
    return offer(psa);
}

std::shared_ptr<PsaRecord> SaDatabase::enter_psa(const std::shared_ptr<PsaRecord>& psa, const PsaKey& key) {
    psa->local_proxy = network_identity(psa->local_net, psa->local_mask);
    psa->remote_proxy = network_identity(psa->remote_net, psa->remote_mask);
    psa->tunnel_id = new_tunnel_id();
    if (!psa->tunnel_id) {
        report(event::IkePsaNoTunnelId);
        return nullptr;
    }
    psas_[key] = psa;
    by_tunid_[psa->tunnel_id] = psa;
    return psa;
}

std::shared_ptr<PsaRecord> SaDatabase::offer(const std::shared_ptr<PsaRecord>& psa) {
    if (psa && sink_.add && !sink_.add(*psa)) {
        unlist_psa(psa);
        return nullptr;
    }
    return psa;
}

std::shared_ptr<IsaRecord> SaDatabase::find_isa(std::uint32_t local, std::uint32_t remote, std::uint16_t,
                                                bool try_dynamic) const {
    std::lock_guard guard(lock_);
    for (auto kind : {SaKind::Static, SaKind::Dynamic}) {
        if (kind == SaKind::Dynamic && !try_dynamic)
            break;
        if (auto it = isas_.find({static_cast<std::uint8_t>(kind), remote, local}); it != isas_.end())
            return it->second;
    }
    return nullptr;
}

std::shared_ptr<IsaRecord> SaDatabase::find_isa_of_peer(std::uint32_t remote, bool& several) const {
    std::lock_guard guard(lock_);
    several = false;
    std::shared_ptr<IsaRecord> found;
    // The table's order puts a static record before the dynamic one of the same addresses.
    for (const auto& [key, isa] : isas_) {
        if (isa->remote_address != remote)
            continue;
        if (found && found->local_address != isa->local_address) {
            several = true;
            return nullptr;
        }
        if (!found)
            found = isa;
    }
    return found;
}

std::shared_ptr<PsaRecord> SaDatabase::find_psa(std::uint32_t local_gw, std::uint32_t remote_gw,
                                                std::uint32_t local_net, std::uint32_t remote_net) const {
    std::lock_guard guard(lock_);
    for (auto kind : {SaKind::Static, SaKind::Dynamic})
        if (auto it =
                psas_.find({static_cast<std::uint8_t>(kind), local_gw, remote_gw, local_net, remote_net});
            it != psas_.end())
            return it->second;
    return nullptr;
}

std::shared_ptr<PsaRecord> SaDatabase::find_by_tunid(std::uint32_t id) const {
    if (!id)
        return nullptr;
    std::lock_guard guard(lock_);
    auto it = by_tunid_.find(id);
    return it == by_tunid_.end() ? nullptr : it->second;
}

std::shared_ptr<PsaRecord> SaDatabase::find_psa_by_peerspi(int protocol, std::uint32_t spi) const {
    constexpr int kProtoAh = 2;
    constexpr int kProtoEsp = 3;
    std::lock_guard guard(lock_);
    const auto* table = protocol == kProtoAh ? &by_ah_spi_ : protocol == kProtoEsp ? &by_esp_spi_ : nullptr;
    if (!table)
        return nullptr;
    auto it = table->find(spi);
    return it == table->end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PsaRecord>> SaDatabase::psas_between(std::uint32_t local,
                                                                 std::uint32_t remote) const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<PsaRecord>> out;
    for (auto& [id, psa] : by_tunid_)
        if (psa->remote_gw == remote && (local == 0 || psa->local_gw == local))
            out.push_back(psa);
    return out;
}

void SaDatabase::retune(const std::shared_ptr<PsaRecord>& psa, std::uint32_t id) {
    std::lock_guard guard(lock_);
    if (auto t = by_tunid_.find(psa->tunnel_id); t != by_tunid_.end() && t->second == psa)
        by_tunid_.erase(t);
    psa->tunnel_id = id;
    by_tunid_[id] = psa;
}

void SaDatabase::add_psa_spis(const std::shared_ptr<PsaRecord>& psa) {
    std::lock_guard guard(lock_);
    if (psa->ah_present)
        by_ah_spi_[psa->peer_ah_spi] = psa;
    if (psa->esp_present)
        by_esp_spi_[psa->peer_esp_spi] = psa;
}

void SaDatabase::remove_psa_spis(const PsaRecord& psa) {
    std::lock_guard guard(lock_);
    if (auto it = by_ah_spi_.find(psa.peer_ah_spi); it != by_ah_spi_.end() && it->second.get() == &psa)
        by_ah_spi_.erase(it);
    if (auto it = by_esp_spi_.find(psa.peer_esp_spi); it != by_esp_spi_.end() && it->second.get() == &psa)
        by_esp_spi_.erase(it);
}

namespace {

// The records of one of the tables, in its order.
template <typename Map>
std::vector<typename Map::mapped_type> values_of(const Map& table) {
    std::vector<typename Map::mapped_type> out;
    out.reserve(table.size());
    for (const auto& [key, record] : table)
        out.push_back(record);
    return out;
}

}  // namespace

std::vector<std::shared_ptr<PsaRecord>> SaDatabase::psas() const {
    std::lock_guard guard(lock_);
    return values_of(by_tunid_);
}

std::vector<std::shared_ptr<PsaRecord>> SaDatabase::psas_by_key() const {
    std::lock_guard guard(lock_);
    return values_of(psas_);
}

std::vector<std::shared_ptr<IsaRecord>> SaDatabase::isas() const {
    std::lock_guard guard(lock_);
    return values_of(isas_);
}

void SaDatabase::delete_isa(const std::shared_ptr<IsaRecord>& isa) {
    std::lock_guard guard(lock_);
    auto it = isas_.find(key_of(*isa));
    if (it != isas_.end() && it->second == isa)
        isas_.erase(it);
}

void SaDatabase::delete_psa(const std::shared_ptr<PsaRecord>& psa) {
    const auto ordered = order();
    unlist_psa(psa);
    send_delete(*psa);
}

void SaDatabase::send_delete(const PsaRecord& psa) const {
    if (sink_.remove)
        sink_.remove(psa);
}

void SaDatabase::unlist_psa(const std::shared_ptr<PsaRecord>& psa) {
    std::lock_guard guard(lock_);
    auto it = psas_.find(key_of(*psa));
    if (it != psas_.end() && it->second == psa)
        psas_.erase(it);
    if (auto t = by_tunid_.find(psa->tunnel_id); t != by_tunid_.end() && t->second == psa)
        by_tunid_.erase(t);
    remove_psa_spis(*psa);
}

void SaDatabase::mark_static() {
    std::lock_guard guard(lock_);
    for (auto& [key, isa] : isas_)
        if (isa->kind == SaKind::Static) {
            isa->stale = 1;
            isa->change = kUnchanged;
        }
    for (auto& [key, psa] : psas_)
        if (psa->kind == SaKind::Static) {
            psa->stale = 1;
            psa->change = kUnchanged;
        }
}

bool SaDatabase::doomed(const RecordHead& r, SaKind kind, const SecurityPolicy* sp,
                        std::uint32_t local) const {
    if (r.stale)
        return true;
    if (kind == SaKind::Dynamic)
        return !sp || sp->stale || sp->change == kMajorChange;
    return policy_.host.address_disappeared && policy_.host.address_disappeared(local);
}

void SaDatabase::sweep() {
    const auto ordered = order();
    std::vector<std::shared_ptr<PsaRecord>> dead_psas;
    {
        std::lock_guard guard(lock_);
        for (auto& [key, psa] : psas_)
            if (doomed(*psa, psa->kind, psa->sp.get(), psa->local_gw))
                dead_psas.push_back(psa);
        for (auto& psa : dead_psas)
            unlist_psa(psa);
        std::vector<std::shared_ptr<IsaRecord>> dead_isas;
        for (auto& [key, isa] : isas_)
            if (doomed(*isa, isa->kind, isa->sp.get(), isa->local_address))
                dead_isas.push_back(isa);
        for (auto& isa : dead_isas)
            delete_isa(isa);
    }
    for (auto& psa : dead_psas)
        send_delete(*psa);
}

void SaDatabase::clear() {
    const auto ordered = order();
    std::vector<std::shared_ptr<PsaRecord>> all;
    {
        std::lock_guard guard(lock_);
        all = values_of(psas_);
        for (auto& psa : all)
            unlist_psa(psa);
        isas_.clear();
    }
    for (auto& psa : all)
        send_delete(*psa);
}

std::shared_ptr<IsaRecord> SaDatabase::create_isa_dynamic(const Gateway& local, const Gateway& remote,
                                                          std::uint16_t remote_port,
                                                          const std::shared_ptr<SecurityPolicy>& universal) {
    if (!local.address || !remote.address || !universal)
        return nullptr;
    auto isa = std::make_shared<IsaRecord>();
    isa->kind = SaKind::Dynamic;
    isa->sp = universal;
    isa->ike = universal->ike;
    isa->method = remote.method;
    isa->shared_key = remote.shared_key;
    isa->local_address = local.address;
    isa->remote_address = remote.address;
    isa->remote_port = remote_port;
    isa->local_id = local.identity;
    isa->remote_id = remote.identity;
    const auto ordered = order();
    std::vector<std::shared_ptr<PsaRecord>> dropped;
    {
        std::lock_guard guard(lock_);
        const auto key = key_of(*isa);
        if (auto it = isas_.find(key); it != isas_.end()) {
            auto old = it->second;  // a copy: deleting it erases the table entry
            for (auto& psa : psas_between(old->local_address, old->remote_address))
                if (psa->kind == SaKind::Dynamic) {
                    unlist_psa(psa);
                    dropped.push_back(psa);
                }
            delete_isa(old);
        }
        isas_[key] = isa;
    }
    for (auto& psa : dropped)
        send_delete(*psa);
    return isa;
}

std::shared_ptr<PsaRecord> SaDatabase::create_psa_pushed(const std::shared_ptr<IsaRecord>& isa,
                                                         std::shared_ptr<VpnPolicy> vpn,
                                                         std::uint32_t remote_net, std::uint32_t remote_mask,
                                                         bool udp_encap_enabled) {
    auto psa = std::make_shared<PsaRecord>();
    psa->kind = SaKind::Dynamic;
    psa->sp = isa->sp;
    psa->vpn = std::move(vpn);
    psa->local_net = isa->local_address;
    psa->local_mask = kAllOnes;
    psa->remote_net = remote_net & remote_mask;
    psa->remote_mask = remote_mask;
    psa->local_gw = isa->local_address;
    psa->remote_gw = isa->remote_address;
    psa->remote_port = isa->remote_port;
    psa->lifetime_minutes = isa->ike ? isa->ike->lifetime : 0;
    const auto ordered = order();
    std::shared_ptr<PsaRecord> replaced;
    {
        std::lock_guard guard(lock_);
        const auto key = key_of(*psa);
        if (auto it = psas_.find(key); it != psas_.end()) {
            replaced = it->second;  // a copy: unlisting it erases the table entry
            unlist_psa(replaced);
        }
        // One tunnel of the pair keeps the encapsulated path open: the first, and one that takes
        // its place.
        psa->udp_encap = replaced ? replaced->udp_encap
                                  : udp_encap_enabled && isa->nat_state == kNatBehind &&
                                        psas_between(psa->local_gw, psa->remote_gw).empty();
        if (!enter_psa(psa, key))
            psa.reset();
    }
    if (replaced)
        send_delete(*replaced);
    return offer(psa);
}

}  // namespace korvell::ikehostd
