#include "daemons/ikehostd/proposals.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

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

// Reports the kit calls of one build that fail, each by the event of its step.
class Steps {
  public:
    explicit Steps(std::uint32_t gateway) : gateway_(gateway) {}
    // True when the call succeeded; else its event, naming the gateway and the kit's reason.
    bool operator()(kmp::Result r, msg::Id id) const {
        if (ok(r))
            return true;
        report(id, {gateway(), arg::text(param::Slot2, kmp::IKMPGetErrString(r))});
        return false;
    }
    // A failure of the build that is not a kit call's, or the whole build's.
    void failed(msg::Id id) const { report(id, {gateway()}); }

  private:
    user::qovl_param gateway() const { return arg::address(param::Slot1, htonl(gateway_)); }
    std::uint32_t gateway_;
};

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

msg::Id phase1_attribute_event(std::uint16_t type) {
    switch (type) {
        case p1::Encryption:
            return event::IkeP1TransformCipher;
        case p1::Hash:
            return event::IkeP1TransformHash;
        case p1::AuthMethod:
            return event::IkeP1TransformMethod;
        case p1::Group:
            return event::IkeP1TransformGroup;
        case p1::LifeType:
            return event::IkeP1TransformLifeType;
        default:
            return event::IkeP1TransformLifeDuration;
    }
}

namespace {

bool offer_phase1(kmp::ProposalList* list, const IkePolicy& ike, AuthMethod method, kmp::ExchangeMode mode,
                  const Steps& step) {
    KitLists l;
    if (!step(kmp::IKMPCreateTransformList(&l.transforms), event::IkeP1NoTransformList) ||
        !step(kmp::IKMPCreateAttributeList(&l.attributes), event::IkeP1NoAttributeList))
        return false;
    std::uint32_t groups = ike.groups.count;
    if (mode == kmp::ExchangeMode::Aggressive && method == AuthMethod::SharedKey && groups > 1)
        groups = 1;
    const std::uint32_t total = ike.ciphers.count * ike.hashes.count * groups;
    if (total < 1 || total > kMaxPhase1Transforms) {
        report(event::IkeProposalTooMany, {arg::integer(param::Slot1, static_cast<std::int32_t>(total))});
        return false;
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
                    if (!step(kmp::IKMPAddAttributeToList(l.attributes, 1, type, value, nullptr),
                              phase1_attribute_event(type)))
                        return false;
                std::uint32_t index = 0;
                if (!step(kmp::IKMPAddTransformAttributesToList(l.transforms, kKeyIke, l.attributes, &index),
                          event::IkeP1TransformAdd) ||
                    !step(kmp::IKMPEmptyAttributeList(l.attributes), event::IkeP1TransformEmpty))
                    return false;
            }
    const std::array<std::uint8_t, 8> spi{};
    return step(kmp::IKMPAddProposalToRequestList(list, kmp::protocol::Isakmp, spi.data(), spi.size(), 1,
                                                  l.transforms),
                event::IkeP1ProposalAdd);
}

// The ESP transform id and AES key length of a policy cipher code; nothing for an unknown code.
std::optional<std::pair<std::uint8_t, std::uint32_t>> esp_transform(std::uint8_t cipher) {
    switch (cipher) {
        case alg::None:
            return std::pair{kEspNull, 0u};
        case alg::Des:
            return std::pair{kEspDes, 0u};
        case alg::TripleDes:
            return std::pair{kEspTripleDes, 0u};
        case alg::Aes128:
            return std::pair{kEspAes, 128u};
        case alg::Aes192:
            return std::pair{kEspAes, 192u};
        case alg::Aes256:
            return std::pair{kEspAes, 256u};
        default:
            return std::nullopt;
    }
}

// The quick-mode proposals of one policy; false when the build must end.
class QuickOffer {
  public:
    QuickOffer(kmp::ProposalList* list, const VpnPolicy& vpn, std::uint32_t nat_state,
               const ProposalSettings& settings)
        : list_(list),
          vpn_(vpn),
          settings_(settings),
          step_(settings.gateway),
          random_(settings.random ? settings.random : random_in_range),
          natted_(nat_state == kNatPeerTranslated || nat_state == kNatBehind),
          mode_(static_cast<std::uint32_t>(vpn.mode)),
          groups_(vpn.groups.count ? 1 : 0) {}

    bool build() {
        if (!step_(kmp::IKMPCreateTransformList(&l_.transforms), event::IkeQuickNoLists) ||
            !step_(kmp::IKMPCreateAttributeList(&l_.attributes), event::IkeQuickNoLists))
            return false;
        return (!vpn_.esp || esp()) && (!vpn_.ah || ah()) && (!vpn_.compression || ipcomp());
    }

  private:
    // The initiator offers the first PFS group only; an empty list runs the group loop once.
    std::uint32_t group_runs() const { return groups_ ? groups_ : 1; }
    bool add(std::uint32_t flag, std::uint16_t type, std::uint32_t value) {
        return ok(kmp::IKMPAddAttributeToList(l_.attributes, flag, type, value, nullptr));
    }
    bool add_group(std::uint32_t g) {
        return !vpn_.pfs || !groups_ || add(1, p2::Group, vpn_.groups.codes[g]);
    }
    // Adds the transform made of the attributes so far and clears them for the next one.
    bool add_transform(std::uint8_t id) {
        std::uint32_t index = 0;
        if (!ok(kmp::IKMPAddTransformAttributesToList(l_.transforms, id, l_.attributes, &index)))
            return false;
        kmp::IKMPEmptyAttributeList(l_.attributes);
        return true;
    }
    // Adds the proposal of the transforms so far under `spi` and clears both lists.
    bool add_proposal(std::uint8_t protocol, std::uint32_t spi, msg::Id failure) {
        const auto field = spi_field(spi);
        if (!step_(kmp::IKMPAddProposalToRequestList(list_, protocol, field.data(), field.size(), 1,
                                                     l_.transforms),
                   failure))
            return false;
        kmp::IKMPEmptyAttributeList(l_.attributes);
        kmp::IKMPEmptyTransformList(l_.transforms);
        return true;
    }
    void debug_event(msg::Id id) const {
        if (settings_.debug)
            report(id);
    }

    bool esp() {
        std::uint32_t encapsulation = mode_;
        if (natted_ && settings_.enable_udp_encap) {
            if (vpn_.mode != VpnMode::Tunnel) {
                report(event::IkeTransportAcrossNat);
                return false;
            }
            encapsulation = kEncapUdpTunnel;
            debug_event(event::IkeUdpEncapChosen);
        }
        if (settings_.enforce_udp_encap && settings_.enable_udp_encap && vpn_.mode == VpnMode::Tunnel) {
            encapsulation = kEncapUdpTunnel;
            if (settings_.debug)
                report(event::IkeUdpEncapEnforced,
                       {arg::text(param::Slot1, "is offered"), arg::text(param::Slot2, kUdpEncapEnforced)});
        }
        // A policy without hashes offers no ESP transform: ESP without integrity is offered only
        // when the policy names <NONE> as its hash.
        for (std::uint8_t cipher : vpn_.ciphers.list())
            for (std::uint8_t hash : vpn_.hashes.list())
                for (std::uint32_t g = 0; g < group_runs(); ++g) {
                    if (cipher == alg::None && hash == alg::None)
                        continue;
                    const auto transform = esp_transform(cipher);
                    if (!transform) {
                        const std::string code = std::to_string(cipher);
                        report(event::IkeUnknownCipherCode, {arg::text(param::Slot1, code)});
                        continue;
                    }
                    const auto [id, key_bits] = *transform;
                    const std::uint32_t auth = hash == alg::Md5    ? kAuthHmacMd5
                                               : hash == alg::Sha1 ? kAuthHmacSha
                                                                   : 0;
                    if (!add(1, p2::Encapsulation, encapsulation) || !add(1, p2::Auth, auth) ||
                        !add_group(g) || !add_life(l_, vpn_.life) ||
                        (key_bits && !add(0, p2::KeyLength, key_bits)) || !add_transform(id))
                        return false;
                }
        return add_proposal(kmp::protocol::Esp, random_(kSpiLow, kSpiHigh), event::IkeProposalNotAdded);
    }

    bool ah() {
        if (natted_) {
            report(event::IkeAhAcrossNat);
            return false;
        }
        for (std::uint8_t hash : vpn_.hashes.list())
            for (std::uint32_t g = 0; g < group_runs(); ++g) {
                const std::uint8_t id = hash == alg::Md5 ? kAhMd5 : hash == alg::Sha1 ? kAhSha : 0;
                if (!id)
                    return false;
                // RFC 2407 4.5: an AH transform names its authentication algorithm too;
                // standard gateways refuse one without it.
                const std::uint32_t auth = hash == alg::Md5 ? kAuthHmacMd5 : kAuthHmacSha;
                if (!add(1, p2::Encapsulation, mode_) || !add(1, p2::Auth, auth) || !add_group(g) ||
                    !add_life(l_, vpn_.life) || !add_transform(id))
                    return false;
            }
        return add_proposal(kmp::protocol::Ah, random_(kSpiLow, kSpiHigh), event::IkeAhProposalAdd);
    }

    bool ipcomp() {
        for (std::uint8_t code : vpn_.compressions.list())
            for (std::uint32_t g = 0; g < group_runs(); ++g) {
                if (code != alg::None && code != alg::Deflate && code != alg::Lzs) {
                    if (settings_.debug)
                        report(event::IkeCompressionUnknown,
                               {arg::address(param::Slot1, htonl(settings_.gateway)),
                                arg::integer(param::Slot2, code)});
                    return false;
                }
                if (!add(1, p2::Encapsulation, mode_) || !add_group(g) || !add_life(l_, vpn_.life) ||
                    !add_transform(code))
                    return false;
            }
        // One known compression has its well-known CPI (RFC 2393); a choice gets a random one.
        std::uint32_t cpi = 0;
        if (vpn_.compressions.count == 1 && vpn_.compressions.codes[0] != alg::None)
            cpi = vpn_.compressions.codes[0];
        else
            cpi = random_(kCpiLow, kCpiHigh);
        const auto field = spi_field(cpi & 0xffffu);
        const kmp::Result r = kmp::IKMPAddProposalToRequestList(list_, kmp::protocol::Ipcomp, field.data(),
                                                                field.size(), 1, l_.transforms);
        if (ok(r))
            return true;
        if (settings_.debug)
            step_(r, event::IkeIpcompProposalAdd);
        return false;
    }

    kmp::ProposalList* list_;
    const VpnPolicy& vpn_;
    const ProposalSettings& settings_;
    const Steps step_;
    std::function<std::uint32_t(std::uint32_t, std::uint32_t)> random_;
    const bool natted_;
    const std::uint32_t mode_;
    const std::uint32_t groups_;
    KitLists l_;
};

}  // namespace

int build_phase1_proposal(kmp::ProposalList* list, const IkePolicy& ike, AuthMethod method,
                          kmp::ExchangeMode mode, std::uint32_t gateway) {
    if (!list)
        return -1;
    kmp::IKMPClearRequestList(list);
    const Steps step(gateway);
    if (!offer_phase1(list, ike, method, mode, step)) {
        step.failed(event::IkePhase1ProposalFailed);
        return -1;
    }
    return 0;
}

int build_phase2_proposals(kmp::ProposalList* list, const VpnPolicy* vpn, std::uint32_t nat_state,
                           const ProposalSettings& settings) {
    if (!list || !vpn)
        return -1;
    kmp::IKMPClearRequestList(list);
    if (!QuickOffer(list, *vpn, nat_state, settings).build()) {
        const Steps step(settings.gateway);
        step.failed(event::IkeQuickProposalFailed);
        return -1;
    }
    return 0;
}

}  // namespace korvell::ikehostd
