// The database exports: each passes the gate, runs its operation under the database lock, then
// (outside the lock) tells the daemons what went away and saves.
#include <cstring>
#include <mutex>

#include "lib/libuser/config.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/library.h"
#include "mobile/vantaapi/trace.h"

namespace korvell::vantaapi {

namespace {

constexpr unsigned kTraceAddGateway = 521, kTraceModifyGateway = 522, kTraceRemoveGateway = 523,
                   kTraceNextGateway = 524, kTraceValidateGateway = 551, kTraceGatewayList = 561,
                   kTraceClearAuth = 557, kTraceAddTunnel = 526, kTraceModifyTunnel = 527,
                   kTraceRemoveTunnel = 528, kTraceNextTunnel = 531, kTraceValidateTunnel = 552,
                   kTraceTunnelList = 562, kTraceAddIke = 532, kTraceModifyIke = 533, kTraceRemoveIke = 534,
                   kTraceNextIke = 535, kTraceValidateIke = 553, kTraceIkeList = 563, kTraceAddVpn = 536,
                   kTraceModifyVpn = 537, kTraceRemoveVpn = 538, kTraceNextVpn = 539, kTraceValidateVpn = 554,
                   kTraceVpnList = 564, kTraceConflicts = 566, kTraceFindCertificate = 555;
constexpr std::size_t kSubjectSize = 128;

// A change: the operation under the writer side, then its effects and the save.
template <typename Operation>
unsigned change(Operation operation) {
    auto& lib = library();
    Effects effects;
    unsigned result = rc::Success;
    {
        std::unique_lock guard(lib.database.lock);
        result = operation(lib.database, effects);
    }
    for (const auto id : effects.suspend)
        lib.daemons.suspend(id);
    for (const auto& request : effects.dns)
        lib.daemons.update_dns(request);
    if (result != rc::Success)
        return result;
    return lib.save_after_change();
}

template <typename Operation>
unsigned read(Operation operation) {
    auto& lib = library();
    std::shared_lock guard(lib.database.lock);
    return operation(lib.database);
}

std::string text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

unsigned VantaAddSecurityGateway(VantaSecurityGateway* g) {
    if (const unsigned gate = pass_reader_gate({g}); gate != rc::Success)
        return gate;
    trace_api(kTraceAddGateway, {text(g->address, kAddressSize)});
    return change([&](Database& db, Effects&) { return db.add_gateway(*g); });
}

unsigned VantaModifySecurityGateway(VantaSecurityGateway* old_gateway, VantaSecurityGateway* g) {
    if (const unsigned gate = pass_reader_gate({old_gateway, g}); gate != rc::Success)
        return gate;
    trace_api(kTraceModifyGateway, {text(g->address, kAddressSize)});
    return change(
        [&](Database& db, Effects& effects) { return db.modify_gateway(*old_gateway, *g, effects); });
}

unsigned VantaRemoveSecurityGateway(VantaSecurityGateway* g) {
    if (const unsigned gate = pass_reader_gate({g}); gate != rc::Success)
        return gate;
    trace_api(kTraceRemoveGateway, {text(g->address, kAddressSize)});
    return change([&](Database& db, Effects& effects) { return db.remove_gateway(*g, effects); });
}

unsigned VantaGetNextSecurityGateway(VantaSecurityGateway* g) {
    if (const unsigned gate = pass_reader_gate({g}); gate != rc::Success)
        return gate;
    trace_api(kTraceNextGateway, {text(g->address, kAddressSize)});
    return read([&](Database& db) { return db.next_gateway(*g); });
}

unsigned VantaValidateSecurityGateway(VantaSecurityGateway* g) {
    if (const unsigned gate = pass_reader_gate({g}); gate != rc::Success)
        return gate;
    trace_api(kTraceValidateGateway, {text(g->address, kAddressSize)});
    return read([&](Database& db) { return db.validate_gateway(*g); });
}

unsigned VantaGetGatewayList(VantaSecurityGateway* buffer, unsigned* size) {
    if (const unsigned gate = pass_reader_gate({size}); gate != rc::Success)
        return gate;
    trace_api(kTraceGatewayList);
    return read([&](Database& db) { return db.gateway_list(buffer, size); });
}

unsigned VantaClearSavedAuthentication(VantaSecurityGateway* g) {
    if (const unsigned gate = pass_reader_gate({g}); gate != rc::Success)
        return gate;
    trace_api(kTraceClearAuth, {text(g->address, kAddressSize)});
    // Saved at once, so that the erased password does not come back at the next logon.
    return change([&](Database& db, Effects&) { return db.clear_saved_authentication(*g); });
}

unsigned VantaAddSecureTunnel(VantaSecureTunnel* t) {
    if (const unsigned gate = pass_reader_gate({t}); gate != rc::Success)
        return gate;
    trace_api(kTraceAddTunnel, {text(t->gateway, kAddressSize), dotted(t->destination), dotted(t->mask)});
    return change([&](Database& db, Effects&) { return db.add_tunnel(*t); });
}

unsigned VantaModifySecureTunnel(VantaSecureTunnel* old_tunnel, VantaSecureTunnel* t) {
    if (const unsigned gate = pass_reader_gate({old_tunnel, t}); gate != rc::Success)
        return gate;
    trace_api(kTraceModifyTunnel, {text(t->gateway, kAddressSize), dotted(t->destination), dotted(t->mask)});
    return change([&](Database& db, Effects& effects) { return db.modify_tunnel(*old_tunnel, *t, effects); });
}

unsigned VantaRemoveSecureTunnel(VantaSecureTunnel* t) {
    if (const unsigned gate = pass_reader_gate({t}); gate != rc::Success)
        return gate;
    trace_api(kTraceRemoveTunnel, {text(t->gateway, kAddressSize), dotted(t->destination), dotted(t->mask)});
    return change([&](Database& db, Effects& effects) { return db.remove_tunnel(*t, effects); });
}

unsigned VantaGetNextSecureTunnel(const char* gateway, VantaSecureTunnel* t) {
    if (const unsigned gate = pass_reader_gate({t}); gate != rc::Success)
        return gate;
    trace_api(kTraceNextTunnel, {std::string(gateway != nullptr ? gateway : ""),
                                 text(t->gateway, kAddressSize), dotted(t->destination), dotted(t->mask)});
    return read([&](Database& db) { return db.next_tunnel(gateway, *t); });
}

unsigned VantaValidateSecureTunnel(VantaSecureTunnel* t) {
    if (const unsigned gate = pass_reader_gate({t}); gate != rc::Success)
        return gate;
    trace_api(kTraceValidateTunnel,
              {text(t->gateway, kAddressSize), dotted(t->destination), dotted(t->mask)});
    return read([&](Database& db) { return db.validate_tunnel(*t); });
}

unsigned VantaGetSecureTunnelList(const char* gateway, VantaSecureTunnel* buffer, unsigned* size) {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    trace_api(kTraceTunnelList, {std::string(gateway != nullptr ? gateway : "")});
    return read([&](Database& db) { return db.tunnel_list(gateway, buffer, size); });
}

unsigned VantaAddIkePolicy(VantaIkePolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceAddIke, {text(p->name, kPolicyNameSize)});
    return change([&](Database& db, Effects&) { return db.add_ike(*p); });
}

unsigned VantaModifyIkePolicy(VantaIkePolicy* old_policy, VantaIkePolicy* p) {
    if (const unsigned gate = pass_reader_gate({old_policy, p}); gate != rc::Success)
        return gate;
    trace_api(kTraceModifyIke, {text(p->name, kPolicyNameSize)});
    return change([&](Database& db, Effects&) { return db.modify_ike(*old_policy, *p); });
}

unsigned VantaRemoveIkePolicy(VantaIkePolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceRemoveIke, {text(p->name, kPolicyNameSize)});
    return change([&](Database& db, Effects&) { return db.remove_ike(*p); });
}

unsigned VantaGetNextIkePolicy(VantaIkePolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceNextIke, {text(p->name, kPolicyNameSize)});
    return read([&](Database& db) { return db.next_ike(*p); });
}

unsigned VantaValidateIkePolicy(VantaIkePolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceValidateIke, {text(p->name, kPolicyNameSize)});
    if (p->name[0] == kPrivatePrefix)
        return rc::UnderscoreName;
    return validate_ike_policy(*p);
}

unsigned VantaGetIkePolicyList(VantaIkePolicy* buffer, unsigned* size) {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    trace_api(kTraceIkeList);
    return read([&](Database& db) { return db.ike_list(buffer, size); });
}

unsigned VantaAddVpnPolicy(VantaVpnPolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceAddVpn, {text(p->name, kPolicyNameSize)});
    return change([&](Database& db, Effects&) { return db.add_vpn(*p); });
}

unsigned VantaModifyVpnPolicy(VantaVpnPolicy* old_policy, VantaVpnPolicy* p) {
    if (const unsigned gate = pass_reader_gate({old_policy, p}); gate != rc::Success)
        return gate;
    trace_api(kTraceModifyVpn, {text(p->name, kPolicyNameSize)});
    return change([&](Database& db, Effects&) { return db.modify_vpn(*old_policy, *p); });
}

unsigned VantaRemoveVpnPolicy(VantaVpnPolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceRemoveVpn, {text(p->name, kPolicyNameSize)});
    return change([&](Database& db, Effects&) { return db.remove_vpn(*p); });
}

unsigned VantaGetNextVpnPolicy(VantaVpnPolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceNextVpn, {text(p->name, kPolicyNameSize)});
    return read([&](Database& db) { return db.next_vpn(*p); });
}

unsigned VantaValidateVpnPolicy(VantaVpnPolicy* p) {
    if (const unsigned gate = pass_reader_gate({p}); gate != rc::Success)
        return gate;
    trace_api(kTraceValidateVpn, {text(p->name, kPolicyNameSize)});
    if (p->name[0] == kPrivatePrefix)
        return rc::UnderscoreName;
    return validate_vpn_policy(*p);
}

unsigned VantaGetVpnPolicyList(VantaVpnPolicy* buffer, unsigned* size) {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    trace_api(kTraceVpnList);
    return read([&](Database& db) { return db.vpn_list(buffer, size); });
}

unsigned VantaCheckTunnelAddressConflicts(VantaSecurityGateway* g, std::uint32_t& destination) {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    if (g == nullptr)
        return rc::NullParameter;
    trace_api(kTraceConflicts, {text(g->address, kAddressSize)});
    return read([&](Database& db) { return db.address_conflict(*g, destination); });
}

unsigned VantaFindCertificate(char* subject) {
    trace_api(kTraceFindCertificate);
    char value[util::kInstallDirSize] = {};
    if (!Vantagetinifilevar("entrust.cf", "Entrust_client_ini_file", value))
        return rc::NoMoreData;
    library().daemons.set_certificate(true);
    char dn[kSubjectSize] = {};
    user::inifile_get_value(library().directory() + "my_dn.tmp", "SUBJECT_DN", dn);
    if (subject != nullptr)
        util::RmStrCopy(subject, dn, kSubjectSize);
    return rc::Success;
}

}  // namespace korvell::vantaapi
