#include "mobile/vantaapi/policy_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/libuser/errors.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/trace.h"
#include "platform/dirs.h"

namespace korvell::vantaapi {

namespace {

constexpr const char* kFiles[] = {"netent.cf", "ikephase1.cf", "vpnpolicy.cf", "vpnsp.cf"};
constexpr std::uint8_t kGroupNone = alg::None;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string out(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), pattern, arguments);
    va_end(arguments);
    out.resize(static_cast<std::size_t>(std::max(length, 0)));
    return out + "\r\n";
}

std::string text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

PolicyTexts policy_texts(Database& db, const PolicyContext& context) {
    PolicyTexts out;
    for (auto& g : db.gateways) {
        if (g.resolved == 0)
            continue;
        const std::string address = text(g.record.address, kAddressSize);
        const std::string resolved = dotted(g.resolved);
        const std::string remote =
            g.record.remotePhase1Id[0] != '\0' ? text(g.record.remotePhase1Id, kPhase1IdSize) : resolved;
        if (g.record.useCertificate != 0)
            out.netent += format("SG {RSg_%s} IP {%s} ENABLE_IKE 1 PHASE1_ID {%s} AUTH_METHOD %s%s%s%s",
                                 address.c_str(), resolved.c_str(), remote.c_str(), "RSA_SIG", "", "", "");
        else
            out.netent +=
                format("SG {RSg_%s} IP {%s} ENABLE_IKE 1 PHASE1_ID {%s} AUTH_METHOD %s%s%s%s",
                       address.c_str(), resolved.c_str(), remote.c_str(), "SHARED_KEY SHARED_KEY_VAL {", "0x",
                       context.seal(g.record.sharedKey).c_str(), "}");
        if (g.adapter_index == kUnknownAdapter)
            context.locate(g);
        out.netent += format("SG {LSg_%s} IP {%s} ENABLE_IKE 1 PHASE1_ID {%s}", address.c_str(),
                             context.adapter_name(g.local).c_str(),
                             text(g.record.localPhase1Id, kPhase1IdSize).c_str());
        const std::string local = dotted(g.local);
        out.netent += format("HOST LocalHost_%s IP %s", local.c_str(), local.c_str());
    }
    for (const auto& t : db.tunnels) {
        const auto* g = db.find_gateway(t.record.gateway);
        if (t.record.persistent == 0 || g == nullptr || g->resolved == 0)
            continue;
        const std::string gateway = text(t.record.gateway, kAddressSize);
        const std::string destination = dotted(t.record.destination), mask = dotted(t.record.mask);
        out.netent += format("SUBNET {Subnet_%s_%s_%s} IP %s SUBNETMASK %s", gateway.c_str(),
                             destination.c_str(), mask.c_str(), destination.c_str(), mask.c_str());
    }
    for (const auto& p : db.ike)
        out.ikephase1 += format(
            "IKEPOL {Ike_%s} AUTH_ALG %s ENC_ALG %s KE_TYPE %s LIFETIMEOUT %i PHASE1_SITE_SHAREDKEY {}",
            text(p.name, kPolicyNameSize).c_str(), util::RmHashText(p.auth), util::RmCipherText(p.enc),
            util::RmGroupText(p.group), static_cast<int>(p.lifetime));
    for (const auto& p : db.vpn) {
        if (p.name[0] == kPrivatePrefix && p.saved == 0)
            continue;
        const bool pfs = p.group != 0 && p.group != kGroupNone;
        // The user's choice of AH over ESP authentication is what the daemon proposes.
        out.vpnpolicy += format(
            "VPNPOL {Vpn_%s} TYPE IPSEC_IKE MODE %s PROT_AH %d PROT_ESP %d AUTH_ALG %s ENC_ALG %s COMPR_ALG "
            "%s PFS %d "
            "KE_TYPE %s VOLUME_TIMEOUT %i LIFE_TIMEOUT %i INACTIVITY_TIMEOUT %i",
            text(p.name, kPolicyNameSize).c_str(), util::RmModeText(p.mode), p.useAH != 0 ? 1 : 0,
            p.useAH != 0 ? 0 : 1, util::RmHashText(p.auth), util::RmCipherText(p.enc),
            util::RmComprText(p.compression), pfs ? 1 : 0, util::RmGroupText(p.group),
            static_cast<int>(p.volumeTimeout), static_cast<int>(p.lifeTimeout),
            static_cast<int>(p.inactivityTimeout));
    }
    std::uint16_t counter = 0;
    for (const auto& t : db.tunnels) {
        ++counter;
        const auto* g = db.find_gateway(t.record.gateway);
        if (t.record.persistent == 0 || g == nullptr || g->resolved == 0)
            continue;
        const std::string gateway = text(t.record.gateway, kAddressSize);
        out.vpnsp += format(
            "SP_HANDLE %x SP_NAME {SP%i} VPNPOL {Vpn_%s} IKEPOL {Ike_%s} LOC_ENT_TYPE HOST LOC_ENT_NAME "
            "{LocalHost_%s} "
            "LOC_SG {LSg_%s} REM_ENT_TYPE SUBNET REM_ENT_NAME {Subnet_%s_%s_%s} REM_SG {RSg_%s}",
            static_cast<unsigned>(counter), static_cast<int>(counter),
            text(t.record.vpn.name, kPolicyNameSize).c_str(),
            text(g->record.ike.name, kPolicyNameSize).c_str(), dotted(g->local).c_str(),
            text(g->record.address, kAddressSize).c_str(), gateway.c_str(),
            dotted(t.record.destination).c_str(), dotted(t.record.mask).c_str(), gateway.c_str());
    }
    return out;
}

unsigned write_policy_files(Database& db, const PolicyContext& context, const std::string& directory) {
    const PolicyTexts texts = policy_texts(db, context);
    const std::string* contents[] = {&texts.netent, &texts.ikephase1, &texts.vpnpolicy, &texts.vpnsp};
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
        const std::string path = directory + kFiles[i];
        std::FILE* file = platform::create_fresh_file(path);
        if (file == nullptr) {
            trace(level::Error, rc::FileOpen, {static_cast<long>(errno), user::error_text(errno), path});
            return rc::FileOpen;
        }
        const auto& content = *contents[i];
        const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
        if (std::fclose(file) != 0 || !written) {
            trace(level::Error, rc::FileWrite, {static_cast<long>(errno), user::error_text(errno), path});
            return rc::FileWrite;
        }
    }
    return rc::Success;
}

unsigned delete_policy_files(const std::string& directory) {
    unsigned result = rc::Success;
    for (const char* name : kFiles) {
        const std::string path = directory + name;
        if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
            trace(level::Error, rc::FileDelete, {static_cast<long>(errno), user::error_text(errno), path});
            result = rc::FileDelete;
        }
    }
    return result;
}

}  // namespace korvell::vantaapi
