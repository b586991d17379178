#include "daemons/ikehostd/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "daemons/ikehostd/sadb.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/resolver.h"
#include "lib/libvpn/keystore.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/wipe.h"

namespace korvell::ikehostd {

using vpn::wipe;

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::string_view kGlobalIkePolicy = "global_ike_policy";

std::uint32_t gateway_change(const Gateway& a, const Gateway& b) {
    if (a.address != b.address || !(a.identity == b.identity) || a.method != b.method ||
        a.shared_key != b.shared_key || a.location != b.location)
        return kMajorChange;
    return kUnchanged;
}

std::uint32_t entity_change(const Entity& a, const Entity& b) {
    if (a.kind != b.kind || a.name != b.name || a.address != b.address || a.mask != b.mask ||
        a.group_id != b.group_id || a.members != b.members)
        return kMajorChange;
    return kUnchanged;
}

std::uint32_t ikepol_change(const IkePolicy& a, const IkePolicy& b) {
    if (a.name != b.name || a.hashes != b.hashes || a.ciphers != b.ciphers || a.groups != b.groups)
        return kMajorChange;
    return a.lifetime != b.lifetime ? kMinorChange : kUnchanged;
}

std::uint32_t vpnpol_change(const VpnPolicy& a, const VpnPolicy& b) {
    if (a.name != b.name || a.mode != b.mode || a.ah != b.ah || a.esp != b.esp ||
        a.compression != b.compression || a.hashes != b.hashes || a.ciphers != b.ciphers ||
        a.compressions != b.compressions || a.pfs != b.pfs || a.groups != b.groups || a.loaded != b.loaded)
        return kMajorChange;
    if (a.filter != b.filter || a.redirect != b.redirect || a.life != b.life || a.volume != b.volume ||
        a.inactivity != b.inactivity)
        return kMinorChange;
    return kUnchanged;
}

// The policies are compared as records. A major change of an IKE or VPN policy makes a new
// record, so every security policy that names it is replaced, and its ISAKMP SA and tunnels are
// negotiated again: keeping them would mean repointing the SA records that workers read without
// a lock at the new policy records.
std::uint32_t sp_change(const SecurityPolicy& a, const SecurityPolicy& b) {
    if (a.local != b.local || a.remote != b.remote || a.local_gw != b.local_gw ||
        a.remote_gw != b.remote_gw || a.ike != b.ike || a.vpn != b.vpn)
        return kMajorChange;
    return kUnchanged;
}

template <typename T>
std::uint32_t level_of(const std::shared_ptr<T>& r) {
    return r ? r->change : kUnchanged;
}

AlgList algs(std::initializer_list<std::uint8_t> codes) {
    AlgList list;
    for (auto c : codes)
        list.codes[list.count++] = c;
    return list;
}

}  // namespace

std::string dotted(std::uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string_view entity_kind_name(EntityKind kind) {
    switch (kind) {
        case EntityKind::Host:
            return "host";
        case EntityKind::Subnet:
            return "subnet";
        case EntityKind::Group:
            return "group";
        case EntityKind::Workgroup:
            return "workgroup";
        case EntityKind::User:
            return "user";
        case EntityKind::UserGroup:
            return "usergroup";
        default:
            return "unknown entity";
    }
}

SpKey sp_key(const SecurityPolicy& sp) {
    std::array<std::uint8_t, 4> handle{};
    std::memcpy(handle.data(), &sp.handle, handle.size());
    return {handle, sp.local ? static_cast<std::uint32_t>(sp.local->kind) : 0,
            sp.remote ? static_cast<std::uint32_t>(sp.remote->kind) : 0,
            sp.local ? sp.local->name : std::string(), sp.remote ? sp.remote->name : std::string()};
}

PolicyHost default_policy_host() {
    PolicyHost host;
    host.resolve = [](const std::string& name) {
        std::uint32_t addresses[4] = {};
        const int count = user::cache_gethostbyname(name.c_str(), addresses);
        std::vector<std::uint32_t> out;
        for (int i = 0; i < std::min(count, static_cast<int>(std::size(addresses))); ++i)
            out.push_back(ntohl(addresses[i]));
        return out;
    };
    host.interface_address = [](const std::string& name) -> std::optional<std::uint32_t> {
        auto a = user::ifaddr(name);
        if (!a)
            return std::nullopt;
        return ntohl(*a);
    };
    host.is_local = [](std::uint32_t address) {
        user::local_addr_flush();
        std::uint32_t net = htonl(address);
        return user::is_local_address(&net) != 0;
    };
    host.decrypt_key = [](std::span<const std::uint8_t> blob) -> std::optional<std::string> {
        std::uint8_t plain[vpn::kKeystoreBlobMax] = {};
        const int n = vpn::keystore_decrypt(plain, blob);
        std::optional<std::string> key;
        if (n >= 0)
            key.emplace(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(n));
        wipe(plain);  // also what a failed decryption left
        return key;
    };
    host.dn_to_der = [](const std::string&) -> std::optional<std::vector<std::uint8_t>> {
        return std::nullopt;
    };
    host.store_shared_key = [](const Gateway&) { return true; };
    return host;
}

int PolicyDatabase::insert_sg(std::shared_ptr<Gateway> gw) {
    // The re-resolution walks the gateways known by name and moves their addresses under the
    // database lock, beside a reload.
    std::lock_guard db(db_lock);
    for (;;) {
        {
            std::lock_guard guard(gateways.lock);
            auto [it, fresh] = gateways.rows.try_emplace(gw->name, gw);
            if (!fresh) {
                auto old = it->second;
                if (gateway_change(*old, *gw) < kMajorChange) {
                    old->stale = 0;
                    old->change = kUnchanged;
                    return 0;
                }
                // A major change: the old record leaves both tables and the new one takes its place.
                replaced.push_back(old);
                {
                    std::lock_guard by_address(gateways_by_address.lock);
                    gateways_by_address.rows.erase({old->address, old->name});
                }
                std::erase(named_gateways, old);
                gateways.rows.erase(it);
                gw->change = kMajorChange;
                continue;
            }
        }
        break;
    }
    {
        std::lock_guard guard(gateways_by_address.lock);
        gateways_by_address.rows[{gw->address, gw->name}] = gw;
    }
    if (gw->ike_enabled && gw->location == Location::Remote && gw->method == AuthMethod::SharedKey &&
        !host.store_shared_key(*gw)) {
        std::lock_guard guard(gateways.lock);
        std::lock_guard by_address(gateways_by_address.lock);
        gateways.rows.erase(gw->name);
        gateways_by_address.rows.erase({gw->address, gw->name});
        return -1;
    }
    if (host.gateway_owner)
        host.gateway_owner(*gw);
    if (!gw->host_name.empty())
        named_gateways.push_back(gw);
    return 0;
}

int PolicyDatabase::insert_entity(std::shared_ptr<Entity> e) {
    if (e->kind < EntityKind::Host || e->kind > EntityKind::Workgroup)
        return 0;  // users and user groups never enter this system's database
    std::lock_guard guard(entities.lock);
    auto [it, fresh] = entities.rows.try_emplace({static_cast<std::uint32_t>(e->kind), e->name}, e);
    if (!fresh) {
        // An entity either stays as it is or changes majorly: then the new record takes its place,
        // and a worker that holds the old one still reads it whole.
        if (entity_change(*it->second, *e) == kUnchanged) {
            it->second->stale = 0;
            it->second->change = kUnchanged;
        } else {
            e->stale = 0;
            e->change = kMajorChange;
            it->second = std::move(e);
        }
    }
    return 0;
}

int PolicyDatabase::insert_ikepol(std::shared_ptr<IkePolicy> p) {
    std::shared_ptr<IkePolicy> held;
    {
        std::lock_guard guard(ike_policies.lock);
        auto [it, fresh] = ike_policies.rows.try_emplace(p->name, p);
        held = it->second;
        if (!fresh) {
            // A major change replaces the record, a minor one writes only its minor field.
            const std::uint32_t level = ikepol_change(*held, *p);
            if (level == kMajorChange)
                it->second = held = p;
            else if (level == kMinorChange)
                held->lifetime = p->lifetime.get();
            held->stale = 0;
            held->change = level;
        }
    }
    if (held->name == kGlobalIkePolicy)
        global_ike = held;
    return 0;
}

int PolicyDatabase::insert_vpnpol(std::shared_ptr<VpnPolicy> p) {
    std::lock_guard guard(vpn_policies.lock);
    auto [it, fresh] = vpn_policies.rows.try_emplace(p->name, p);
    if (!fresh) {
        // As for IKE policies: workers read the record that their tunnels hold.
        auto& held = it->second;
        const std::uint32_t level = vpnpol_change(*held, *p);
        if (level == kMajorChange) {
            held = p;
        } else if (level == kMinorChange) {
            held->filter = p->filter.get();
            held->redirect = p->redirect.get();
            held->life = p->life.get();
            held->volume = p->volume.get();
            held->inactivity = p->inactivity.get();
        }
        held->stale = 0;
        held->change = level;
    }
    return 0;
}

int PolicyDatabase::insert_sp(std::shared_ptr<SecurityPolicy> sp) {
    if (!sp->local || !sp->remote) {
        report(event::IkeSpNoEntity, {arg::text(param::Slot1, sp->name)});
        return -1;
    }
    // The re-resolution reads security policies and gateway addresses under the database lock.
    std::lock_guard db(db_lock);
    std::shared_ptr<SecurityPolicy> held;
    {
        std::lock_guard guard(policies.lock);
        auto [it, fresh] = policies.rows.try_emplace(sp_key(*sp), sp);
        held = it->second;
        if (!fresh) {
            // Its fields are the records it names: equal, or the new policy takes the old one's
            // place, which stays whole for the records and workers that hold it.
            if (sp_change(*held, *sp) == kUnchanged) {
                held->stale = 0;
                held->change = kUnchanged;
            } else {
                sp->stale = 0;
                sp->change = kMajorChange;
                it->second = held = sp;
            }
        }
    }
    held->change = std::max({held->change, level_of(held->local), level_of(held->remote),
                             level_of(held->local_gw), level_of(held->remote_gw)});
    // Redundancy is marked anew after each load.
    held->redundant = 0;
    if (sa) {
        auto isa = sa->create_isa_for_sp(held);
        if (isa && held->local->kind <= EntityKind::Subnet && held->remote->kind <= EntityKind::Subnet &&
            !sa->create_psa_template(held, isa))
            report(event::IkeSpNoTemplate, {arg::text(param::Slot1, held->name)});
    }
    return 0;
}

int PolicyDatabase::insert_filter(std::shared_ptr<Filter> f) {
    f->stale = 0;
    std::lock_guard guard(filters.lock);
    filters.rows[{f->owner, f->owner_number}] = std::move(f);
    return 0;
}

std::shared_ptr<Entity> PolicyDatabase::find_entity(EntityKind kind, const std::string& name,
                                                    bool log) const {
    std::string text = name + ", " + std::to_string(static_cast<std::uint32_t>(kind));
    if (kind < EntityKind::Host || kind > EntityKind::UserGroup) {
        if (log)
            report(event::IkeBadEntityKind, {arg::text(param::Slot1, text)});
        return nullptr;
    }
    auto e = entities.find({static_cast<std::uint32_t>(kind), stored_name(name)});
    if (!e && log)
        report(event::IkeEntityNotFound, {arg::text(param::Slot1, text)});
    return e;
}

std::shared_ptr<Gateway> PolicyDatabase::find_sg_by_name(const std::string& name, bool log) const {
    auto g = gateways.find(stored_name(name));
    if (!g && log)
        report(event::IkeSgNotFound, {arg::text(param::Slot1, name)});
    return g;
}

std::shared_ptr<IkePolicy> PolicyDatabase::find_ikepol(const std::string& name, bool log) const {
    auto p = ike_policies.find(stored_name(name));
    if (!p && log)
        report(event::IkeIkepolNotFound, {arg::text(param::Slot1, name)});
    return p;
}

std::shared_ptr<VpnPolicy> PolicyDatabase::find_vpnpol(const std::string& name, bool log) const {
    auto p = vpn_policies.find(stored_name(name));
    if (!p && log)
        report(event::IkeVpnpolNotFound, {arg::text(param::Slot1, name)});
    return p;
}

void PolicyDatabase::each_member(const std::shared_ptr<Entity>& e, bool log, const MemberVisit& visit) const {
    if (e->kind != EntityKind::Group && e->kind != EntityKind::Workgroup) {
        visit(e, nullptr, nullptr);
        return;
    }
    const bool workgroup = e->kind == EntityKind::Workgroup;
    for (const Member& m : e->members) {
        const Member* via = workgroup ? &m : nullptr;
        auto member = find_entity(m.kind, m.name, log);
        if (member && member->kind == EntityKind::Group) {
            for (const Member& inner : member->members)
                visit(find_entity(inner.kind, inner.name, log), &inner, via);
            continue;
        }
        visit(member, &m, via);
    }
}

std::shared_ptr<Filter> PolicyDatabase::find_filter(std::uint32_t owner, std::uint16_t number) const {
    return filters.find({owner, number});
}

template <typename T>
static void mark_all(T& table, bool with_level = true) {
    std::lock_guard guard(table.lock);
    for (auto& [key, row] : table.rows) {
        row->stale = 1;
        if (with_level)
            row->change = kUnchanged;
    }
}

void PolicyDatabase::mark_filters() {
    std::lock_guard guard(filters.lock);
    for (auto& [key, row] : filters.rows)
        if (row->owner == kLocalFilterOwner)
            row->stale = 1;
}

void PolicyDatabase::mark_netent() {
    mark_all(gateways);
    mark_all(entities);
}

void PolicyDatabase::mark_ikepols() {
    mark_all(ike_policies);
}
void PolicyDatabase::mark_vpnpols() {
    mark_all(vpn_policies);
}

void PolicyDatabase::mark_sps() {
    if (sa)
        sa->mark_static();
    mark_all(policies);
}

template <typename T, typename Log>
static void sweep_table(T& table, Log log) {
    std::vector<typename decltype(table.rows)::key_type> doomed;
    {
        std::lock_guard guard(table.lock);
        for (auto& [key, row] : table.rows)
            if (row->stale)
                doomed.push_back(key);
    }
    for (auto& key : doomed) {
        std::shared_ptr<typename decltype(table.rows)::mapped_type::element_type> row;
        {
            std::lock_guard guard(table.lock);
            auto it = table.rows.find(key);
            if (it == table.rows.end())
                continue;
            row = it->second;
            table.rows.erase(it);
        }
        log(*row);
    }
}

void PolicyDatabase::sweep() {
    std::lock_guard guard(db_lock);
    if (sa)
        sa->sweep();
    auto logged = [this](const std::string& text) {
        if (debug)
            report(event::IkeRecordDeleted, {arg::text(param::Slot1, text)});
    };
    sweep_table(policies, [&](const SecurityPolicy& sp) {
        logged(sp.name + " (" + (sp.local ? sp.local->name : "") + ", " + (sp.remote ? sp.remote->name : "") +
               ")");
    });
    sweep_table(filters, [](const Filter&) {});
    sweep_table(gateways, [&](const Gateway& g) {
        {
            std::lock_guard by_address(gateways_by_address.lock);
            gateways_by_address.rows.erase({g.address, g.name});
        }
        std::erase_if(named_gateways, [&](auto& p) { return p.get() == &g; });
        logged(g.name);
    });
    sweep_table(entities,
                [&](const Entity& e) { logged(e.name + " " + std::string(entity_kind_name(e.kind))); });
    sweep_table(ike_policies, [&](const IkePolicy& p) {
        if (global_ike.get() == &p)
            global_ike.reset();
        logged(p.name);
    });
    sweep_table(vpn_policies, [&](const VpnPolicy& p) { logged(p.name); });
    replaced.clear();
}

void PolicyDatabase::flush() {
    std::lock_guard guard(db_lock);
    // Universal does not exist before the first complete read of vpnsp.cf.
    if (universal)
        universal->stale = 1;
    mark_sps();
    sweep();
    if (sa)
        sa->clear();
    if (universal)
        universal->stale = 0;
}

int PolicyDatabase::reresolve_hosts() {
    // One walk at a time. A caller that waited while a walk begun after its call ran has that
    // walk's answers, as fresh as its own would be: a burst of unknown peers resolves once.
    const std::uint64_t called_at = resolve_walks.load();
    std::lock_guard walk(resolve_lock);
    if (resolve_walks.load() != called_at)
        return resolve_result;
    ++resolve_walks;
    std::vector<std::pair<std::shared_ptr<Gateway>, std::string>> names;
    {
        std::lock_guard guard(db_lock);
        for (const auto& gw : named_gateways)
            names.emplace_back(gw, gw->host_name);
    }
    resolve_result = 0;
    for (const auto& [gw, name] : names) {
        // The resolver may wait on the network: no lock is held meanwhile.
        const auto addresses = host.resolve(name);
        if (addresses.empty()) {
            report(event::IkeNameUnresolved, {arg::text(param::Slot1, name)});
            continue;
        }
        std::lock_guard guard(db_lock);
        // A reload may have replaced or removed the gateway while its name was resolved. A name
        // of several addresses may give them in any order: the gateway has moved only once its
        // address is no longer among them.
        if (std::ranges::find(named_gateways, gw) == named_gateways.end() ||
            std::ranges::find(addresses, gw->address) != addresses.end())
            continue;
        const std::uint32_t moved_to = addresses.front();
        const std::uint32_t old = gw->address;
        if (debug) {
            std::string text = gw->name + ": " + dotted(old) + " -> " + dotted(moved_to);
            report(event::IkeGatewayMoved, {arg::text(param::Slot1, text)});
        }
        {
            std::lock_guard by_address(gateways_by_address.lock);
            gateways_by_address.rows.erase({old, gw->name});
            gw->address = moved_to;
            gateways_by_address.rows[{gw->address, gw->name}] = gw;
        }
        if (!sa)
            continue;
        for (auto& psa : sa->psas())
            if (psa->kind == SaKind::Static && psa->remote_gw == old)
                sa->delete_psa(psa);
        for (auto& isa : sa->isas()) {
            if (isa->kind != SaKind::Static || isa->remote_address != old)
                continue;
            auto sp = isa->sp;
            sa->delete_isa(isa);
            auto fresh = sp ? sa->create_isa_for_sp(sp) : nullptr;
            if (!fresh) {
                report(event::IkeReresolveIsaFailed, {arg::text(param::Slot1, gw->name)});
                return resolve_result = -1;
            }
            if (sp->local && sp->remote && sp->local->kind <= EntityKind::Subnet &&
                sp->remote->kind <= EntityKind::Subnet && !sa->create_psa_template(sp, fresh)) {
                report(event::IkeReresolvePsaFailed, {arg::text(param::Slot1, gw->name)});
                return resolve_result = -1;
            }
        }
    }
    return resolve_result;
}

void PolicyDatabase::universal_setup() {
    if (universal)
        return;
    auto vpn = std::make_shared<VpnPolicy>();
    vpn->name = "Universal_vpnpolicy";
    vpn->type = kTypeIpsecIke;
    vpn->mode = VpnMode::Tunnel;
    vpn->ah = vpn->esp = vpn->compression = 1;
    vpn->hashes = algs({alg::Sha1, alg::Md5});
    vpn->ciphers = algs({alg::TripleDes, alg::Des});
    vpn->compressions = algs({alg::Lzs, alg::Deflate});
    vpn->pfs = 1;
    vpn->groups = algs({alg::Group2, alg::Group1});
    vpn->life = 120;
    vpn->loaded = 1;
    auto ike = std::make_shared<IkePolicy>();
    ike->name = "Universal_ikepolicy";
    ike->hashes = algs({alg::Sha1, alg::Md5});
    ike->ciphers = algs({alg::TripleDes, alg::Des});
    ike->groups = algs({alg::Group2, alg::Group1});
    ike->lifetime = 1080;
    auto sp = std::make_shared<SecurityPolicy>();
    sp->name = "Universal";
    sp->vpn = vpn;
    sp->ike = ike;
    sp->local = std::make_shared<Entity>();
    sp->remote = std::make_shared<Entity>();
    sp->local_gw = std::make_shared<Gateway>();
    sp->remote_gw = std::make_shared<Gateway>();
    universal = sp;
}

}  // namespace korvell::ikehostd
