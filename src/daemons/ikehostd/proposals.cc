#include "daemons/ikehostd/proposals.h"

#include <array>

#include "lib/libuser/random.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::uint8_t kKeyIke = 1;
constexpr std::uint32_t kLifeSeconds = 1;
constexpr std::uint32_t kPlainLimit = 65535;
constexpr std::uint32_t kSpiLow = 65536;
constexpr std::uint32_t kSpiHigh = 0xffffffffu;
constexpr std::uint32_t kCpiLow = 256;
constexpr std::uint32_t kCpiHigh = 61439;

// Phase-1 attribute types (RFC 2409 appendix A).
namespace p1 {
constexpr std::uint16_t Encryption = 1, Hash = 2, AuthMethod = 3, Group = 4, LifeType = 11, LifeDuration = 12;
}
// Quick-mode attribute types (RFC 2407 4.5).
namespace p2 {
constexpr std::uint16_t LifeType = 1, LifeDuration = 2, Group = 3, Encapsulation = 4, Auth = 5, KeyLength = 6;
}

constexpr std::uint8_t kEspDes = 2, kEspTripleDes = 3, kEspNull = 11, kEspAes = 12;
constexpr std::uint8_t kAhMd5 = 2, kAhSha = 3;
constexpr std::uint32_t kAuthHmacMd5 = 1, kAuthHmacSha = 2;

bool ok(kmp::Result r) {
    return (static_cast<std::uint32_t>(r) & 0xffffu) == 0;
}

bool failed(msg::Id id, const char* step) {
    report(id, {arg::text(param::Slot1, step)});
    return false;
}

// Life type and duration.
bool add_life(KitLists& l, std::uint32_t minutes) {
    return ok(kmp::IKMPAddAttributeToList(l.attributes, 0, p2::LifeType, kLifeSeconds, nullptr)) &&
           add_life_duration(l, p2::LifeDuration, minutes * 60);
}

std::array<std::uint8_t, 8> spi_field(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value),
            0,
            0,
            0,
            0};
}

}  // namespace

KitLists::~KitLists() {
    if (attributes)
        kmp::IKMPReleaseAttributeList(&attributes);
    if (transforms)
        kmp::IKMPReleaseTransformList(&transforms);
    if (long_value)
        kmp::IKMPReleaseBuffer(&long_value);
}

bool KitLists::create() {
    return ok(kmp::IKMPCreateTransformList(&transforms)) && ok(kmp::IKMPCreateAttributeList(&attributes));
}

bool add_life_duration(KitLists& l, std::uint16_t type, std::uint32_t seconds) {
    if (seconds <= kPlainLimit)
        return ok(kmp::IKMPAddAttributeToList(l.attributes, 0, type, seconds, nullptr));
    const std::array<std::uint8_t, 4> be{
        static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
        static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
    if (!l.long_value && !ok(kmp::IKMPAllocateBuffer(&l.long_value)))
        return false;
    return ok(kmp::IKMPCopyBuffer(l.long_value, be.data(), be.size())) &&
           ok(kmp::IKMPAddAttributeToList(l.attributes, 1, type, seconds, l.long_value));
}

std::uint32_t random_in_range(std::uint32_t a, std::uint32_t b) {
    constexpr std::uint32_t kStir = 1023;
    constexpr int kStrength = 2;
    const std::uint32_t low = std::min(a, b), high = std::max(a, b);
    if (low == high)
        return low;
    for (;;) {
        std::uint32_t r = user::crypt_random(kStir, kStrength) % high;
        if (r >= low)
            return r;
    }
}

int build_phase1_proposal(kmp::ProposalList* list, const IkePolicy& ike, AuthMethod method,
                          kmp::ExchangeMode mode) {
    if (!list)
        return -1;
    kmp::IKMPClearRequestList(list);
    KitLists l;
    if (!l.create())
        return failed(event::IkePhase1ProposalFailed, "lists"), -1;
    std::uint32_t groups = ike.groups.count;
    if (mode == kmp::ExchangeMode::Aggressive && method == AuthMethod::SharedKey && groups > 1)
        groups = 1;
    const std::uint32_t total = ike.ciphers.count * ike.hashes.count * groups;
    if (total < 1 || total > kMaxPhase1Transforms) {
        report(event::IkeProposalTooMany, {arg::integer(param::Slot1, static_cast<std::int32_t>(total))});
        return -1;
    }
    for (std::uint8_t cipher : ike.ciphers.list())
        for (std::uint8_t hash : ike.hashes.list())
            for (std::uint32_t g = 0; g < groups; ++g) {
                const std::pair<std::uint16_t, std::uint32_t> attributes[] = {
                    {p1::Encryption, cipher},
                    {p1::Hash, hash},
                    {p1::AuthMethod, static_cast<std::uint32_t>(method)},
                    {p1::Group, ike.groups.codes[g]},
                    {p1::LifeType, kLifeSeconds},
                    {p1::LifeDuration, ike.lifetime * 60},
                };
                for (auto [type, value] : attributes)
                    if (!ok(kmp::IKMPAddAttributeToList(l.attributes, 1, type, value, nullptr)))
                        return failed(event::IkePhase1ProposalFailed, "attribute"), -1;
                std::uint32_t index = 0;
                if (!ok(kmp::IKMPAddTransformAttributesToList(l.transforms, kKeyIke, l.attributes, &index)))
                    return failed(event::IkePhase1ProposalFailed, "transform"), -1;
                kmp::IKMPEmptyAttributeList(l.attributes);
            }
    const std::array<std::uint8_t, 8> spi{};
    if (!ok(kmp::IKMPAddProposalToRequestList(list, kmp::protocol::Isakmp, spi.data(), spi.size(), 1,
                                              l.transforms)))
        return failed(event::IkePhase1ProposalFailed, "proposal"), -1;
    return 0;
}

int build_phase2_proposals(kmp::ProposalList* list, const VpnPolicy* vpn, std::uint32_t nat_state,
                           const ProposalSettings& settings) {
    if (!list || !vpn)
        return -1;
    kmp::IKMPClearRequestList(list);
    KitLists l;
    if (!l.create())
        return failed(event::IkeQuickProposalFailed, "lists"), -1;
    auto random = settings.random ? settings.random : random_in_range;
    const bool natted = nat_state == kNatPeerTranslated || nat_state == kNatBehind;
    // The initiator offers the first PFS group only; an empty list runs the loops once.
    const std::uint32_t groups = vpn->groups.count ? 1 : 0;
    const std::uint32_t group_runs = groups ? groups : 1;
    auto add_group = [&](std::uint32_t g) {
        return !vpn->pfs || !groups ||
               ok(kmp::IKMPAddAttributeToList(l.attributes, 1, p2::Group, vpn->groups.codes[g], nullptr));
    };
    const std::uint32_t mode = static_cast<std::uint32_t>(vpn->mode);

    if (vpn->esp) {
        std::uint32_t encapsulation = mode;
        if (natted && settings.enable_udp_encap) {
            if (vpn->mode != VpnMode::Tunnel) {
                report(event::IkeTransportAcrossNat);
                return -1;
            }
            encapsulation = kEncapUdpTunnel;
            report(event::IkeUdpEncapChosen);
        }
        if (settings.enforce_udp_encap && settings.enable_udp_encap && vpn->mode == VpnMode::Tunnel &&
            encapsulation != kEncapUdpTunnel) {
            encapsulation = kEncapUdpTunnel;
            report(event::IkeUdpEncapEnforced);
        }
        auto hashes = vpn->hashes.list();
        const std::uint8_t none = alg::None;
        if (hashes.empty())
            hashes = {&none, 1};
        for (std::uint8_t cipher : vpn->ciphers.list())
            for (std::uint8_t hash : hashes)
                for (std::uint32_t g = 0; g < group_runs; ++g) {
                    if (cipher == alg::None && hash == alg::None)
                        continue;
                    std::uint8_t id = 0;
                    std::uint32_t key_bits = 0;
                    switch (cipher) {
                        case alg::None:
                            id = kEspNull;
                            break;
                        case alg::Des:
                            id = kEspDes;
                            break;
                        case alg::TripleDes:
                            id = kEspTripleDes;
                            break;
                        case alg::Aes128:
                            id = kEspAes, key_bits = 128;
                            break;
                        case alg::Aes192:
                            id = kEspAes, key_bits = 192;
                            break;
                        case alg::Aes256:
                            id = kEspAes, key_bits = 256;
                            break;
                        default: {
                            std::string code = std::to_string(cipher);
                            report(event::IkeUnknownCipherCode, {arg::text(param::Slot1, code)});
                            continue;
                        }
                    }
                    const std::uint32_t auth = hash == alg::Md5 ? 1 : hash == alg::Sha1 ? 2 : 0;
                    bool good = ok(kmp::IKMPAddAttributeToList(l.attributes, 1, p2::Encapsulation,
                                                               encapsulation, nullptr)) &&
                                ok(kmp::IKMPAddAttributeToList(l.attributes, 1, p2::Auth, auth, nullptr)) &&
                                add_group(g) && add_life(l, vpn->life) &&
                                (!key_bits || ok(kmp::IKMPAddAttributeToList(l.attributes, 0, p2::KeyLength,
                                                                             key_bits, nullptr)));
                    std::uint32_t index = 0;
                    if (!good ||
                        !ok(kmp::IKMPAddTransformAttributesToList(l.transforms, id, l.attributes, &index)))
                        return failed(event::IkeQuickProposalFailed, "ESP transform"), -1;
                    kmp::IKMPEmptyAttributeList(l.attributes);
                }
        auto spi = spi_field(random(kSpiLow, kSpiHigh));
        if (!ok(kmp::IKMPAddProposalToRequestList(list, kmp::protocol::Esp, spi.data(), spi.size(), 1,
                                                  l.transforms)))
            return failed(event::IkeQuickProposalFailed, "ESP proposal"), -1;
        kmp::IKMPEmptyAttributeList(l.attributes);
        kmp::IKMPEmptyTransformList(l.transforms);
    }

    if (vpn->ah) {
        if (natted) {
            report(event::IkeAhAcrossNat);
            return -1;
        }
        for (std::uint8_t hash : vpn->hashes.list())
            for (std::uint32_t g = 0; g < group_runs; ++g) {
                std::uint8_t id = hash == alg::Md5 ? kAhMd5 : hash == alg::Sha1 ? kAhSha : 0;
                if (!id)
                    return -1;
                // RFC 2407 4.5: an AH transform names its authentication algorithm too;
                // standard gateways refuse one without it.
                const std::uint32_t auth = hash == alg::Md5 ? kAuthHmacMd5 : kAuthHmacSha;
                bool good =
                    ok(kmp::IKMPAddAttributeToList(l.attributes, 1, p2::Encapsulation, mode, nullptr)) &&
                    ok(kmp::IKMPAddAttributeToList(l.attributes, 1, p2::Auth, auth, nullptr)) &&
                    add_group(g) && add_life(l, vpn->life);
                std::uint32_t index = 0;
                if (!good ||
                    !ok(kmp::IKMPAddTransformAttributesToList(l.transforms, id, l.attributes, &index)))
                    return failed(event::IkeQuickProposalFailed, "AH transform"), -1;
                kmp::IKMPEmptyAttributeList(l.attributes);
            }
        auto spi = spi_field(random(kSpiLow, kSpiHigh));
        if (!ok(kmp::IKMPAddProposalToRequestList(list, kmp::protocol::Ah, spi.data(), spi.size(), 1,
                                                  l.transforms)))
            return failed(event::IkeQuickProposalFailed, "AH proposal"), -1;
        kmp::IKMPEmptyAttributeList(l.attributes);
        kmp::IKMPEmptyTransformList(l.transforms);
    }

    if (vpn->compression) {
        for (std::uint8_t code : vpn->compressions.list())
            for (std::uint32_t g = 0; g < group_runs; ++g) {
                if (code != alg::None && code != alg::Deflate && code != alg::Lzs)
                    return -1;
                bool good =
                    ok(kmp::IKMPAddAttributeToList(l.attributes, 1, p2::Encapsulation, mode, nullptr)) &&
                    add_group(g) && add_life(l, vpn->life);
                std::uint32_t index = 0;
                if (!good ||
                    !ok(kmp::IKMPAddTransformAttributesToList(l.transforms, code, l.attributes, &index)))
                    return failed(event::IkeQuickProposalFailed, "IPComp transform"), -1;
                kmp::IKMPEmptyAttributeList(l.attributes);
            }
        std::uint32_t cpi = 0;
        if (vpn->compressions.count == 1 && vpn->compressions.codes[0] != alg::None)
            cpi = vpn->compressions.codes[0];
        else
            cpi = random(kCpiLow, kCpiHigh);
        auto field = spi_field(cpi & 0xffffu);
        if (!ok(kmp::IKMPAddProposalToRequestList(list, kmp::protocol::Ipcomp, field.data(), field.size(), 1,
                                                  l.transforms)))
            return failed(event::IkeQuickProposalFailed, "IPComp proposal"), -1;
    }
    return 0;
}

}  // namespace korvell::ikehostd
