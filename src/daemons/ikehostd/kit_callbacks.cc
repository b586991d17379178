#include "daemons/ikehostd/kit_callbacks.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <variant>

#include "daemons/ikehostd/callbacks.h"
#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/proposals.h"
#include "kits/certutil/certutil.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::uint8_t kVendorPayload = 13;
// The kit's stages of a phase 1 up to its first answer: the vendor payloads travel there.
constexpr int kFirstMessageStage = 1;
constexpr kmp::Result kUnknownPeer = 5;
// Phase-1 attributes (RFC 2409 appendix A), and the life type in seconds.
constexpr std::uint16_t kEncryption = 1, kHash = 2, kAuthMethod = 3, kGroup = 4, kLifeType = 11,
                        kLifeDuration = 12;
constexpr std::uint32_t kLifeSeconds = 1;
// Alternative-name kinds of a certificate.
constexpr std::uint32_t kAltEmail = 1, kAltDns = 2, kAltAddress = 7;
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kNotFoundPosition = 1024;
constexpr std::uint32_t kSecondsPerMinute = 60;
constexpr std::size_t kTimeText = 32;

struct Peer {
    Daemon* daemon = nullptr;
    std::weak_ptr<IsaRecord> isa;
};

std::mutex registry_lock;
std::map<kmp::PeerContext*, Peer> registry;

std::pair<Daemon*, std::shared_ptr<IsaRecord>> lookup(kmp::PeerContext* context) {
    {
        std::lock_guard guard(registry_lock);
        auto it = registry.find(context);
        if (auto isa = it == registry.end() ? nullptr : it->second.isa.lock())
            return {it->second.daemon, isa};
    }
    // The record went while the kit still ran an exchange for it: the callback answers as for an
    // unknown peer.
    report(event::IkeNoRecordForPeer);
    return {nullptr, nullptr};
}

bool ok(kmp::Result r) {
    return !kmp::failed(r);
}

Identity identity_of(const kmp::Identity& id) {
    Identity out;
    out.type = id.type;
    if (id.data)
        out.data.assign(kmp::IKMPBufferData(id.data),
                        kmp::IKMPBufferData(id.data) + kmp::IKMPBufferLength(id.data));
    return out;
}

std::string dotted_bytes(const std::vector<std::uint8_t>& data, std::size_t at) {
    return std::to_string(data[at]) + "." + std::to_string(data[at + 1]) + "." +
           std::to_string(data[at + 2]) + "." + std::to_string(data[at + 3]);
}

// Bytes that the gateway sent, for a log line: a byte that is no printable character shows as
// "\xHH", so that binary vendor ids stay readable and a line break cannot forge a log line.
std::string printable(std::string_view bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    constexpr unsigned char kFirstPrintable = 0x20, kLastPrintable = 0x7e;
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= kFirstPrintable && b <= kLastPrintable)
            out += c;
        else
            out.append("\\x").append(1, kDigits[b >> 4]).append(1, kDigits[b & 0xF]);
    }
    return out;
}

// An identity as the log shows it; a subnet as its network address, then its mask. Other kinds
// (an address range among them) are not shown: their bytes would print as text.
std::string text_of(const Identity& id) {
    constexpr std::size_t kAddress = 4, kSubnet = 8;
    const std::string data = printable({reinterpret_cast<const char*>(id.data.data()), id.data.size()});
    switch (id.type) {
        case kIdIpv4Addr:
            if (id.data.size() == kAddress)
                return "(ID_IPV4_ADDR," + dotted_bytes(id.data, 0) + ")";
            break;
        case kIdIpv4AddrSubnet:
            if (id.data.size() == kSubnet)
                return "(ID_IPV4_ADDR_SUBNET," + dotted_bytes(id.data, 0) + " " +
                       dotted_bytes(id.data, kAddress) + ")";
            break;
        case kIdFqdn:
            return "(ID_FQDN," + data + ")";
        case kIdUserFqdn:
            return "(ID_USER_FQDN," + data + ")";
        case kIdKeyId:
            return "(ID_KEY_ID," + data + ")";
        case kIdAsn1Dn: {
            kmp::Buffer *der = nullptr, *text = nullptr;
            kmp::IKMPAllocateBuffer(&der);
            kmp::IKMPAllocateBuffer(&text);
            kmp::IKMPCopyBuffer(der, id.data.data(), static_cast<std::uint32_t>(id.data.size()));
            std::string out = "(ID_ASN1_DN,";
            if (ok(kmp::IKMPASNDNToString(der, text)))
                out += printable(
                    {reinterpret_cast<const char*>(kmp::IKMPBufferData(text)), kmp::IKMPBufferLength(text)});
            kmp::IKMPReleaseBuffer(&der);
            kmp::IKMPReleaseBuffer(&text);
            return out + ")";
        }
        default:
            break;
    }
    report(event::IkeIdentityUnshown, {arg::integer(param::Slot1, id.type)});
    return "";
}

std::string text_of(const kmp::Identity* id) {
    return id && id->data ? text_of(identity_of(*id)) : "";
}

// A loaded copy of a certificate (DER) in the kit session.
class LoadedCertificate {
  public:
    LoadedCertificate(kmp::Session* session, const std::uint8_t* der, std::uint32_t length)
        : session_(session) {
        if (!session || !der || !length)
            return;
        kmp::Buffer* in = nullptr;
        kmp::IKMPAllocateBuffer(&in);
        kmp::IKMPCopyBuffer(in, der, length);
        if (!ok(kmp::IKMPLoadCertificate(session, in, 0, &cert_)))
            cert_ = nullptr;
        kmp::IKMPReleaseBuffer(&in);
    }
    ~LoadedCertificate() {
        if (cert_)
            kmp::IKMPRemoveCertificate(session_, cert_);
    }
    LoadedCertificate(const LoadedCertificate&) = delete;
    LoadedCertificate& operator=(const LoadedCertificate&) = delete;
    kmp::Certificate* get() const { return cert_; }

  private:
    kmp::Session* session_;
    kmp::Certificate* cert_ = nullptr;
};

constexpr std::size_t kCertNameField = 255;  // the record's name fields hold 256 bytes with the NUL

// A dynamic record keeps its peer's subject and issuer names from the certificate.
void copy_cert_names(Daemon& daemon, IsaRecord& isa, const std::uint8_t* der, std::uint32_t length) {
    const LoadedCertificate cert(daemon.kit.session, der, length);
    kmp::Buffer* text = nullptr;
    kmp::IKMPAllocateBuffer(&text);
    using Reader = kmp::Result (*)(kmp::Session*, const kmp::Certificate*, kmp::Buffer*);
    const struct {
        Reader read;
        const char* call;
        std::string& field;
    } names[] = {{kmp::IKMPGetCertSubject, "IKMPGetCertSubject()", isa.cert_subject},
                 {kmp::IKMPGetCertIssuer, "IKMPGetCertIssuer()", isa.cert_issuer}};
    for (const auto& name : names) {
        name.field.clear();
        if (!cert.get() || !ok(name.read(daemon.kit.session, cert.get(), text))) {
            report(event::IkeCertUnread,
                   {arg::text(param::Slot1, dotted(isa.remote_address)), arg::text(param::Slot2, name.call)});
            continue;
        }
        name.field.assign(reinterpret_cast<const char*>(kmp::IKMPBufferData(text)),
                          std::min<std::size_t>(kmp::IKMPBufferLength(text), kCertNameField));
    }
    kmp::IKMPReleaseBuffer(&text);
}

// What a gateway's certificate says, one line a field, for a debug level.
void log_cert_info(kmp::Session* session, const std::uint8_t* der, std::uint32_t length) {
    constexpr std::size_t kLabelWidth = 20;
    const LoadedCertificate cert(session, der, length);
    certutil::CertInfo info;
    if (!cert.get() || certutil::util_get_cert_info(session, cert.get(), &info) != 0)
        return;
    const std::string alt_names = std::to_string(info.num_alt_names);
    const std::pair<std::string_view, const char*> fields[] = {
        {"version", info.version},
        {"issuer_dn", info.issuer_dn},
        {"subject_dn", info.subject_dn},
        {"subject_cn", info.subject_cn},
        {"subject_email", info.subject_email},
        {"not_valid_before", info.not_valid_before},
        {"not_valid_after", info.not_valid_after},
        {"distr_point", info.distr_point},
        {"sign_algorithm", info.sign_algorithm},
        {"num_alt_names", alt_names.c_str()},
        {"altnames_list", info.altnames_list},
    };
    for (const auto& [label, value] : fields) {
        std::string line(label);
        line.resize(std::max(kLabelWidth, line.size()), ' ');
        line.append(" = ").append(value);
        report(event::InfoText, {arg::text(param::Slot1, line)});
    }
}

// The names a certificate speaks for: its subject, and its mail, DNS and IPv4 address
// alternative names.
std::vector<Identity> certificate_names(kmp::Session* session, const std::uint8_t* der,
                                        std::uint32_t length) {
    std::vector<Identity> names;
    const LoadedCertificate cert(session, der, length);
    if (!cert.get())
        return names;
    kmp::Buffer *text = nullptr, *subject = nullptr;
    kmp::IKMPAllocateBuffer(&text);
    kmp::IKMPAllocateBuffer(&subject);
    if (ok(kmp::IKMPGetCertSubject(session, cert.get(), text))) {
        const std::string dn(reinterpret_cast<const char*>(kmp::IKMPBufferData(text)),
                             kmp::IKMPBufferLength(text));
        if (ok(kmp::IKMPDNStringToASN(dn, subject))) {
            Identity id;
            id.type = kIdAsn1Dn;
            id.data.assign(kmp::IKMPBufferData(subject),
                           kmp::IKMPBufferData(subject) + kmp::IKMPBufferLength(subject));
            names.push_back(std::move(id));
        }
    }
    std::uint16_t count = 0;
    kmp::IKMPGetNumberCertAltNames(session, cert.get(), &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t kind = 0;
        if (!ok(kmp::IKMPGetCertAltName(session, cert.get(), i, &kind, text)))
            continue;
        Identity id;
        if (kind == kAltEmail)
            id.type = kIdUserFqdn;
        else if (kind == kAltDns)
            id.type = kIdFqdn;
        else if (kind == kAltAddress && kmp::IKMPBufferLength(text) == kIpv4Bytes)
            id.type = kIdIpv4Addr;  // the address bytes in network order, as an ID_IPV4_ADDR holds them
        else
            continue;
        id.data.assign(kmp::IKMPBufferData(text), kmp::IKMPBufferData(text) + kmp::IKMPBufferLength(text));
        names.push_back(std::move(id));
    }
    kmp::IKMPReleaseBuffer(&text);
    kmp::IKMPReleaseBuffer(&subject);
    return names;
}

std::optional<std::uint32_t> attribute(const kmp::AttributeList* list, std::uint16_t type) {
    std::uint32_t value = 0;
    if (!ok(kmp::IKMPFindAttribute(list, type, &value)))
        return std::nullopt;
    return value;
}

std::size_t position(const AlgList& list, std::uint32_t code) {
    std::size_t at = kNotFoundPosition;
    for (std::size_t i = 0; i < list.count; ++i)
        if (list.codes[i] == code)
            at = i;
    return at;
}

// Adds a proposal to a list under an SPI as the kit's lists give it, its bytes in wire order; 0
// adds none.
kmp::Result add_proposal(kmp::ProposalList* list, std::uint8_t protocol, std::uint32_t spi,
                         std::uint8_t number, const kmp::TransformList* transforms) {
    std::array<std::uint8_t, sizeof spi> bytes{};
    std::memcpy(bytes.data(), &spi, bytes.size());
    return kmp::IKMPAddProposalToRequestList(list, protocol, spi ? bytes.data() : nullptr,
                                             spi ? static_cast<std::uint32_t>(bytes.size()) : 0, number,
                                             transforms);
}

// A gateway certificate must stay valid while the SA that the gateway's transform names lives;
// nothing to check until both the certificate's end and that lifetime are known.
bool certificate_outlives_sa(const IsaRecord& isa) {
    if (isa.method != AuthMethod::RsaSig || !isa.cert_end || isa.offered_lifetime_s == 0 ||
        outlives_phase1(*isa.cert_end, std::time(nullptr), isa.offered_lifetime_s))
        return true;
    char ends[kTimeText] = {};
    std::tm utc{};
    gmtime_r(&*isa.cert_end, &utc);
    std::strftime(ends, sizeof ends, "%Y-%m-%d %H:%M:%S UTC", &utc);
    report(
        event::IkeCertEndsTooSoon,
        {arg::text(param::Slot1, dotted(isa.remote_address)), arg::text(param::Slot2, ends),
         arg::integer(param::Slot3, static_cast<std::int32_t>(isa.offered_lifetime_s)),
         arg::integer(param::Slot4, static_cast<std::int32_t>(isa.offered_lifetime_s / kSecondsPerMinute))});
    return false;
}

// An offered phase-1 transform that passes the IKE policy, with what the answer repeats of it.
struct Phase1Choice {
    std::uint8_t number = 0, transform = 0;
    std::uint32_t spi = 0;
    std::uint32_t cipher = 0, hash = 0, method = 0, group = 0, life_type = 0;
    std::optional<std::uint32_t> duration;
    std::array<std::size_t, 3> rank{};  // positions of cipher, hash and group in the policy's lists
};

// Why an offered phase-1 transform is skipped: the report, and the offered value when it lies
// outside the policy (reported only at a debug level) rather than missing (always reported).
enum class Phase1Fault {
    NoCipher,
    CipherOutside,
    NoHash,
    HashOutside,
    NoGroup,
    GroupOutside,
    Method,
    NoLifetime
};
struct Phase1Skip {
    Phase1Fault fault;
    std::optional<std::uint32_t> offered;
};

// One offered transform against the record's IKE policy, its tests in their order. A record made
// for one connection takes any group and the offered method.
std::variant<Phase1Choice, Phase1Skip> judge_phase1(const IsaRecord& isa,
                                                    const kmp::AttributeList* attributes) {
    const IkePolicy& ike = *isa.ike;
    const bool dynamic = isa.kind == SaKind::Dynamic;
    Phase1Choice choice;
    const struct {
        std::uint16_t type;
        const AlgList& list;
        Phase1Fault missing, outside;
        std::uint32_t& value;
        std::size_t& rank;
        bool any;
    } listed[] = {
        {kEncryption, ike.ciphers, Phase1Fault::NoCipher, Phase1Fault::CipherOutside, choice.cipher,
         choice.rank[0], false},
        {kHash, ike.hashes, Phase1Fault::NoHash, Phase1Fault::HashOutside, choice.hash, choice.rank[1],
         false},
        {kGroup, ike.groups, Phase1Fault::NoGroup, Phase1Fault::GroupOutside, choice.group, choice.rank[2],
         dynamic},
    };
    for (const auto& test : listed) {
        const auto value = attribute(attributes, test.type);
        if (!value)
            return Phase1Skip{test.missing, std::nullopt};
        test.value = *value;
        test.rank = position(test.list, *value);
        if (test.rank == kNotFoundPosition && !test.any)
            return Phase1Skip{test.outside, *value};
    }
    const auto method = attribute(attributes, kAuthMethod);
    if (!method)
        return Phase1Skip{Phase1Fault::Method, std::nullopt};
    const bool known_method = *method == static_cast<std::uint32_t>(AuthMethod::SharedKey) ||
                              *method == static_cast<std::uint32_t>(AuthMethod::RsaSig);
    if (!known_method || (!dynamic && *method != static_cast<std::uint32_t>(isa.method)))
        return Phase1Skip{Phase1Fault::Method, *method};
    choice.method = *method;
    const auto life_type = attribute(attributes, kLifeType), duration = attribute(attributes, kLifeDuration);
    if (!life_type || (*life_type == kLifeSeconds && !duration))
        return Phase1Skip{Phase1Fault::NoLifetime, std::nullopt};
    choice.life_type = *life_type;
    choice.duration = duration;
    return choice;
}

// A skipped transform, named by its proposal and its place in it.
void report_skip(const Daemon& daemon, const IsaRecord& isa, const Phase1Skip& skip, std::uint8_t number,
                 std::uint32_t transform) {
    if (skip.offered && !daemon.debug)
        return;
    const std::string gateway = dotted(isa.remote_address);
    const auto at = static_cast<std::int32_t>(transform + 1);
    const auto value = static_cast<std::int32_t>(skip.offered.value_or(0));
    const std::string offered = skip.offered ? std::to_string(*skip.offered) : "none";
    switch (skip.fault) {
        case Phase1Fault::NoCipher:
            report(event::IkeP1NoCipher,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                    arg::integer(param::Slot3, at)});
            break;
        case Phase1Fault::CipherOutside:
            report(event::IkeP1CipherOutside,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                    arg::integer(param::Slot3, at), arg::integer(param::Slot4, value)});
            break;
        case Phase1Fault::NoHash:
            report(event::IkeP1NoHash, {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                                        arg::integer(param::Slot3, at)});
            break;
        case Phase1Fault::HashOutside:
            report(event::IkeP1HashOutside,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                    arg::integer(param::Slot3, at), arg::integer(param::Slot4, value)});
            break;
        case Phase1Fault::NoGroup:
            report(event::IkeP1NoGroup, {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                                         arg::integer(param::Slot3, at)});
            break;
        case Phase1Fault::GroupOutside:
            report(event::IkeP1GroupOutside,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                    arg::integer(param::Slot3, at), arg::integer(param::Slot4, value)});
            break;
        case Phase1Fault::Method:
            report(event::IkeP1MethodRefused,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                    arg::integer(param::Slot3, at), arg::text(param::Slot4, offered),
                    arg::integer(param::Slot5, static_cast<std::int32_t>(isa.method))});
            break;
        case Phase1Fault::NoLifetime:
            report(event::IkeP1NoLifetime,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, number),
                    arg::integer(param::Slot3, at)});
            break;
    }
}

// The answer: one ISAKMP proposal under the offered number and SPI, with one transform of the
// offered id and our own attributes 1, 2, 3, 4, 11 and 12 in this order. Each step the kit
// refuses is reported by its own event.
kmp::Result add_phase1_answer(const IsaRecord& isa, const Phase1Choice& c, kmp::ProposalList* answer) {
    const std::string gateway = dotted(isa.remote_address);
    auto refused = [&](msg::Id id, kmp::Result r) {
        report(id, {arg::text(param::Slot1, gateway), arg::text(param::Slot2, kmp::IKMPGetErrString(r))});
        return r == kmp::result::NoMemory ? r : kCbNoTransform;
    };
    KitLists l;
    if (!l.create())
        return refused(event::IkeProposalNotAdded, kmp::result::NoMemory);
    const std::pair<std::uint16_t, std::uint32_t> attributes[] = {
        {kEncryption, c.cipher}, {kHash, c.hash},          {kAuthMethod, c.method},
        {kGroup, c.group},       {kLifeType, c.life_type},
    };
    for (auto [type, value] : attributes)
        if (const kmp::Result r = kmp::IKMPAddAttributeToList(l.attributes, 1, type, value, nullptr); !ok(r))
            return refused(phase1_attribute_event(type), r);
    if (c.duration && !add_life_duration(l, kLifeDuration, *c.duration))
        return refused(event::IkeP1TransformLifeDuration, kCbNoTransform);
    std::uint32_t index = 0;
    if (const kmp::Result r =
            kmp::IKMPAddTransformAttributesToList(l.transforms, c.transform, l.attributes, &index);
        !ok(r))
        return refused(event::IkeP1TransformAdd, r);
    if (const kmp::Result r = add_proposal(answer, kmp::protocol::Isakmp, c.spi, c.number, l.transforms);
        !ok(r))
        return refused(event::IkeProposalNotAdded, r);
    return kmp::result::Ok;
}

// The best offered phase-1 transform under the record's IKE policy, over all transforms of all
// proposals: the earliest cipher of the policy's list, then hash, then group.
kmp::Result phase1_answer(Daemon& daemon, IsaRecord& isa, kmp::ExchangeType type, kmp::ProposalList* offered,
                          kmp::ProposalList* answer, const kmp::Identity* initiator,
                          const kmp::Identity* responder) {
    if (daemon.debug) {
        const std::string ids = std::string(type == kmp::ExchangeType::Main ? "Main" : "Aggressive") +
                                " IDinitiator=" + text_of(initiator) + " IDresponder=" + text_of(responder);
        report(event::InfoText, {arg::text(param::Slot1, ids)});
    }
    if (!isa.ike)
        return kCbNoTransform;
    std::uint32_t count = 0;
    kmp::IKMPGetRequestProposalListCount(offered, &count);
    std::optional<Phase1Choice> best;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t protocol = 0, number = 0, conjunction = 0;
        std::uint32_t spi = 0;
        const kmp::TransformList* transforms = nullptr;
        if (!ok(kmp::IKMPGetRequestProposalListItem(offered, i, &protocol, &spi, &number, &transforms,
                                                    &conjunction)))
            continue;
        if (protocol != kmp::protocol::Isakmp)
            return kmp::result::NotIsakmpProposal;
        std::uint32_t n = 0;
        kmp::IKMPGetTransformListCount(transforms, &n);
        if (n == 0) {
            report(event::IkeP1EmptyProposal,
                   {arg::text(param::Slot1, dotted(isa.remote_address)), arg::integer(param::Slot2, number)});
            return kCbNoTransform;
        }
        for (std::uint32_t t = 0; t < n; ++t) {
            std::uint8_t id = 0;
            const kmp::AttributeList* attributes = nullptr;
            if (!ok(kmp::IKMPGetTransformListItem(transforms, t, &id, &attributes)))
                continue;
            auto judged = judge_phase1(isa, attributes);
            if (const auto* skip = std::get_if<Phase1Skip>(&judged)) {
                report_skip(daemon, isa, *skip, number, t);
                continue;
            }
            auto& choice = std::get<Phase1Choice>(judged);
            if (daemon.debug && choice.life_type == kLifeSeconds)
                report(event::IkeP1Lifetime,
                       {arg::text(param::Slot1, dotted(isa.remote_address)),
                        arg::integer(param::Slot2, static_cast<std::int32_t>(isa.ike->lifetime)),
                        arg::integer(param::Slot3,
                                     static_cast<std::int32_t>(*choice.duration / kSecondsPerMinute))});
            if (best && !(choice.rank < best->rank))
                continue;
            choice.number = number, choice.transform = id, choice.spi = spi;
            best = choice;
        }
    }
    if (!best)
        return kCbNoTransform;
    if (isa.kind == SaKind::Dynamic)
        isa.method = static_cast<AuthMethod>(best->method);
    // Accepted as it stands; it only decides whether the gateway's certificate lasts long enough.
    if (best->life_type == kLifeSeconds)
        isa.offered_lifetime_s = *best->duration;
    if (daemon.kit.check(isa.method) != 0)
        return kCbNoTransform;
    const kmp::Result r = add_phase1_answer(isa, *best, answer);
    if (ok(r) && daemon.debug) {
        const std::string chosen =
            "Phase 1 with " + dotted(isa.remote_address) + ": proposal #" + std::to_string(best->number) +
            " cipher=" + std::to_string(best->cipher) + " hash=" + std::to_string(best->hash) +
            " group=" + std::to_string(best->group) + " method=" + std::to_string(best->method) +
            " life=" + std::to_string(best->duration.value_or(0));
        report(event::InfoText, {arg::text(param::Slot1, chosen)});
    }
    return r;
}

struct Item {
    std::uint8_t protocol = 0, number = 0;
    std::uint32_t spi = 0;  // as the kit gives it: the SPI's bytes in wire order
    const kmp::TransformList* transforms = nullptr;
};

std::vector<Item> items_of(const kmp::ProposalList* list) {
    std::vector<Item> out;
    std::uint32_t count = 0;
    kmp::IKMPGetRequestProposalListCount(list, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Item item;
        std::uint8_t conjunction = 0;
        if (ok(kmp::IKMPGetRequestProposalListItem(list, i, &item.protocol, &item.spi, &item.number,
                                                   &item.transforms, &conjunction)))
            out.push_back(item);
    }
    return out;
}

// The end of the group (items of one proposal number in a row) that begins at `at`.
std::size_t group_end(const std::vector<Item>& items, std::size_t at) {
    const std::uint8_t number = items[at].number;
    while (at < items.size() && items[at].number == number)
        ++at;
    return at;
}

struct Matched {
    const Item* peer = nullptr;
    const Item* ours = nullptr;
    kmp::TransformList* transforms = nullptr;
};

// One group of ours, [first, last), against the peer's items. Our items are found in the peer's
// order; a group of ours may be answered across several peer proposal numbers, but leaves no
// protocol of a peer group it entered unanswered.
bool match_group(const std::vector<Item>& mine, std::size_t first, std::size_t last,
                 const std::vector<Item>& theirs, PsaRecord& psa, std::optional<std::uint32_t>& lifetime,
                 std::vector<Matched>& pairs) {
    std::size_t at = 0;
    for (std::size_t i = first; i < last; ++i) {
        Matched found;
        while (at < theirs.size() && !found.peer) {
            const Item& peer = theirs[at];
            kmp::TransformList* out = nullptr;
            kmp::IKMPCreateTransformList(&out);
            if (peer.protocol == mine[i].protocol &&
                ok(compare_transforms(peer.protocol, mine[i].transforms, peer.transforms, out, lifetime,
                                      psa))) {
                found = {&peer, &mine[i], out};
                ++at;
            } else {
                kmp::IKMPReleaseTransformList(&out);
                at = group_end(theirs, at);  // the rest of that peer group cannot be answered alone
            }
        }
        if (!found.peer)
            return false;
        pairs.push_back(found);
        const bool peer_group_goes_on = at < theirs.size() && theirs[at].number == found.peer->number;
        if (i + 1 == last)
            return !peer_group_goes_on;
        if (at == theirs.size() || (!peer_group_goes_on && theirs[at].protocol != mine[i + 1].protocol))
            return false;
    }
    return true;
}

}  // namespace

// Our proposals against a peer's: the first group of ours that the peer's offer answers. The
// answer gets the peer's protocols and proposal numbers, our SPIs and the chosen transforms.
kmp::Result match_phase2(const kmp::ProposalList* ours, const kmp::ProposalList* peers,
                         kmp::ProposalList* answer, PsaRecord& psa, std::optional<std::uint32_t>& lifetime) {
    const auto mine = items_of(ours);
    const auto theirs = items_of(peers);
    if (theirs.empty())
        return kmp::result::EmptyOffer;
    for (std::size_t first = 0; first < mine.size();) {
        const std::size_t last = group_end(mine, first);
        std::vector<Matched> pairs;
        std::optional<std::uint32_t> group_lifetime;
        const bool matched = match_group(mine, first, last, theirs, psa, group_lifetime, pairs);
        for (auto& [peer, own, out] : pairs) {
            if (matched && answer)
                add_proposal(answer, peer->protocol, own->spi, peer->number, out);
            kmp::IKMPReleaseTransformList(&out);
        }
        if (matched) {
            lifetime = group_lifetime;
            return kmp::result::Ok;
        }
        first = last;
    }
    return mine.empty() ? kmp::result::Ok : kCbNoTransform;
}

namespace {

// The protected networks of a quick-mode identity: address and mask.
std::optional<std::pair<std::uint32_t, std::uint32_t>> network_of(const kmp::Identity* id) {
    if (!id || !id->data)
        return std::nullopt;
    const Identity i = identity_of(*id);
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(i.data[at]) << 24 |
               static_cast<std::uint32_t>(i.data[at + 1]) << 16 |
               static_cast<std::uint32_t>(i.data[at + 2]) << 8 | i.data[at + 3];
    };
    if (i.type == kIdIpv4Addr && i.data.size() == 4)
        return std::pair{word(0), kAllOnes};
    if (i.type == kIdIpv4AddrSubnet && i.data.size() == 8)
        return std::pair{word(0), word(4)};
    return std::nullopt;
}

bool proxy_type(const kmp::Identity* id) {
    return !id || !id->data || id->type == kIdIpv4Addr || id->type == kIdIpv4AddrSubnet;
}

// The protocol SA record of the gateway pair for the networks that the identities name, ours
// first; without identities the networks are the gateways themselves. Tried once more with the
// identities exchanged.
std::shared_ptr<PsaRecord> find_psa_for_ids(const Daemon& daemon, const IsaRecord& isa,
                                            const kmp::Identity* remote_id, const kmp::Identity* local_id) {
    auto net = [](const kmp::Identity* id, std::uint32_t gateway) {
        const auto n = network_of(id).value_or(std::pair{gateway, kAllOnes});
        return n.first & n.second;
    };
    auto find = [&](const kmp::Identity* remote, const kmp::Identity* local) {
        return daemon.sa.find_psa(isa.local_address, isa.remote_address, net(local, isa.local_address),
                                  net(remote, isa.remote_address));
    };
    auto psa = find(remote_id, local_id);
    return psa ? psa : find(local_id, remote_id);
}

// A record for a quick mode that the gateway of a dynamic record began, from the security policy
// of the peer's user. A client keeps no user records, so none is found and the quick mode fails
// once the identities have been checked.
std::shared_ptr<PsaRecord> create_psa_dynamic(const IsaRecord& isa, const kmp::Identity* remote,
                                              const kmp::Identity* local) {
    const std::string gateway = dotted(isa.remote_address);
    if (!remote || !remote->data || !local || !local->data) {
        report(event::IkeDynamicIdsMissing, {arg::text(param::Slot1, gateway)});
    } else if (!proxy_type(remote) || !proxy_type(local)) {
        const std::string which = !proxy_type(remote) ? "IDur " + text_of(remote) : "IDui " + text_of(local);
        report(event::IkeDynamicIdBadType,
               {arg::text(param::Slot1, gateway), arg::text(param::Slot2, which)});
    } else {
        // The peer's user, its user group and its list of groups: all unknown without user records.
        report(event::IkeDynamicNoUserPolicy,
               {arg::text(param::Slot1, gateway), arg::text(param::Slot2, "  ")});
    }
    report(event::IkeDynamicTunnelFailed, {arg::text(param::Slot1, gateway)});
    return nullptr;
}

// A protocol SA as the log names it: its security policy and its two networks.
std::string psa_text(const PsaRecord& psa) {
    return (psa.sp ? psa.sp->name : std::string()) + " (" + dotted(psa.local_net) + "/" +
           dotted(psa.local_mask) + " - " + dotted(psa.remote_net) + "/" + dotted(psa.remote_mask) + ")";
}

// Quick mode in either role. As initiator the gateway's answer is checked against our request,
// which the kit passes as `answer`; as responder the gateway's offer is answered from the VPN
// policy of the protocol SA that its identities name.
kmp::Result phase2_answer(Daemon& daemon, IsaRecord& isa, kmp::Role role, kmp::ProposalList* offered,
                          kmp::ProposalList* answer, const kmp::Identity* initiator,
                          const kmp::Identity* responder) {
    const std::string gateway = dotted(isa.remote_address);
    if (daemon.debug)
        report(event::IkeQuickProposals,
               {arg::text(param::Slot1, gateway),
                arg::text(param::Slot2, role == kmp::Role::Initiator ? "initiator" : "responder"),
                arg::text(param::Slot3, text_of(initiator)), arg::text(param::Slot4, text_of(responder))});
    // As initiator the identities are our own request's, or, where it names none (transport
    // mode), the kit's phase-1 identities: only the gateway's are judged.
    for (const kmp::Identity* id : {initiator, responder})
        if (role == kmp::Role::Responder && !proxy_type(id)) {
            report(event::IkeQuickOfferUnknownIds,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, id->type)});
            return kmp::result::BadProxyIdentity;
        }
    std::shared_ptr<PsaRecord> psa;
    if (role == kmp::Role::Initiator) {
        psa = isa.current.lock();
        if (!psa)
            return kmp::result::BadProxyIdentity;
    } else {
        // The gateway's side is the initiator's identity, ours the responder's.
        psa = find_psa_for_ids(daemon, isa, initiator, responder);
        if (!psa && isa.kind == SaKind::Static) {
            report(event::IkeQuickOfferNoRecord, {arg::text(param::Slot1, gateway)});
            return kmp::result::BadProxyIdentity;
        }
        if (!psa && !(psa = create_psa_dynamic(isa, initiator, responder)))
            return kCbNoTransform;
    }
    auto clear_codes = [&] { psa->ah_code = psa->esp_code = psa->auth_code = psa->ipcomp_code = 0; };
    clear_codes();
    std::optional<std::uint32_t> lifetime;
    kmp::Result r = kCbNoTransform;
    if (role == kmp::Role::Initiator) {
        r = match_phase2(answer, offered, nullptr, *psa, lifetime);
    } else {
        kmp::ProposalList* ours = nullptr;
        kmp::IKMPCreateRequestProposalList(&ours);
        ProposalSettings ps{daemon.settings.enable_udp_encap, daemon.settings.enforce_udp_encap, nullptr,
                            daemon.debug, isa.remote_address};
        if (build_phase2_proposals(ours, psa->vpn.get(), isa.nat_state, ps) == 0)
            r = match_phase2(ours, offered, answer, *psa, lifetime);
        kmp::IKMPReleaseRequestProposalList(&ours);
    }
    if (r == kCbNoTransform && daemon.debug) {
        std::uint32_t count = 0;
        kmp::IKMPGetRequestProposalListCount(offered, &count);
        const std::string offers = std::to_string(count);
        report(event::InfoText, {arg::text(param::Slot1, offers)});
        for (const std::string& line : phase2_proposal_lines(offered))
            report(event::InfoText, {arg::text(param::Slot1, line)});
    }
    if (ok(r)) {
        isa.offered_lifetime_s = lifetime.value_or(0);
        if (lifetime && daemon.debug)
            report(event::IkeQuickLifetime,
                   {arg::text(param::Slot1, gateway),
                    arg::integer(param::Slot2, static_cast<std::int32_t>(*lifetime)),
                    arg::integer(param::Slot3, static_cast<std::int32_t>(psa->vpn ? psa->vpn->life : 0))});
        if (!certificate_outlives_sa(isa))
            r = kCbNoTransform;
    }
    if (!ok(r)) {
        clear_codes();
        report(event::IkeQuickOfferRefused,
               {arg::text(param::Slot1, gateway), arg::text(param::Slot2, psa_text(*psa))});
        return r;
    }
    if (role == kmp::Role::Responder)
        isa.current = psa;
    if (daemon.debug) {
        const std::string chosen = "Quick mode with " + gateway + ": ah=" + std::to_string(psa->ah_code) +
                                   " esp=" + std::to_string(psa->esp_code) +
                                   " auth=" + std::to_string(psa->auth_code) +
                                   " ipcomp=" + std::to_string(psa->ipcomp_code);
        report(event::InfoText, {arg::text(param::Slot1, chosen)});
    }
    return kmp::result::Ok;
}

}  // namespace

void register_peer(kmp::PeerContext* context, Daemon* daemon, const std::shared_ptr<IsaRecord>& isa) {
    std::lock_guard guard(registry_lock);
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.isa.expired() ? registry.erase(it) : std::next(it);
    registry[context] = Peer{daemon, isa};
}

int id_callback(kmp::PeerContext* context, kmp::IdentityKind kind, int matches, const kmp::Identity* received,
                const std::uint8_t* certificate, std::uint32_t certificate_length) {
    auto [daemon, isa] = lookup(context);
    if (!received)
        return 0;
    const Identity got = identity_of(*received);
    const std::string got_text = text_of(got);
    report(event::IkeIdentityReceived,
           {arg::text(param::Slot1, isa ? dotted(isa->remote_address) : std::string()),
            arg::text(param::Slot2, got_text)});
    if (!daemon || !isa)
        return 0;
    if (kind == kmp::IdentityKind::Certificate) {
        if (daemon->debug)
            log_cert_info(daemon->kit.session, certificate, certificate_length);
        if (isa->kind == SaKind::Dynamic)
            copy_cert_names(*daemon, *isa, certificate, certificate_length);
        const auto names = certificate_names(daemon->kit.session, certificate, certificate_length);
        if (!accept_identity(kind, matches != 0, daemon->settings.enforce_id_in_cert, got, isa->remote_id,
                             names)) {
            report(event::IkeGatewayIdentityRefused,
                   {arg::text(param::Slot1, got_text), arg::text(param::Slot2, text_of(isa->remote_id))});
            report(event::IkeGatewayNotProven, {arg::text(param::Slot1, dotted(isa->remote_address))});
            return 0;
        }
        const auto end = certificate_end(daemon->kit.session, {certificate, certificate_length});
        if (!end) {
            report(event::IkeCertUnread, {arg::text(param::Slot1, dotted(isa->remote_address)),
                                          arg::text(param::Slot2, "idCallBack-IKMPGetCertValidity()")});
            return 0;
        }
        isa->cert_end = *end;
        if (!certificate_outlives_sa(*isa))
            return 0;
    }
    if (got.type != isa->remote_id.type || got.data != isa->remote_id.data)
        report(event::IkeGatewayIdentityDiffers,
               {arg::text(param::Slot1, got_text), arg::text(param::Slot2, text_of(isa->remote_id))});
    return 1;
}

kmp::Result proposal_callback(kmp::PeerContext* context, kmp::Role role, kmp::ExchangeType type,
                              std::uint32_t, kmp::ProposalList* offered, kmp::ProposalList* answer,
                              const kmp::Identity* initiator, const kmp::Identity* responder) {
    auto [daemon, isa] = lookup(context);
    if (!daemon || !isa)
        return kmp::result::UnknownPeerContext;
    isa->offered_lifetime_s = 0;
    const std::string gateway = dotted(isa->remote_address);
    // A gateway's login sets the pending event 11, never the XAUTH event 4: no run is started as
    // event 2, 4 or 5, so a quick mode during a login is not held back.
    if (type == kmp::ExchangeType::Main || type == kmp::ExchangeType::Aggressive) {
        isa->phase1_done = 0;
        if (role == kmp::Role::Responder) {
            isa->pending_event = kPendingGatewayNegotiation;
            isa->vendor_sent = false;
            // A record made for one connection is this client's to start: its gateway gets no answer.
            if (isa->kind == SaKind::Dynamic) {
                report(event::IkeDynamicPhase1Refused, {arg::text(param::Slot1, gateway)});
                return kUnknownPeer;
            }
        }
        // As initiator the offer is the gateway's choice, checked against our policy like an offer.
        const kmp::Result r = phase1_answer(*daemon, *isa, type, offered, answer, initiator, responder);
        if (!ok(r))
            report(event::IkePhase1OfferRefused, {arg::text(param::Slot1, gateway)});
        return r;
    }
    if (type != kmp::ExchangeType::Quick) {
        if (daemon->debug)
            report(event::IkeExchangeTypeNotHandled,
                   {arg::text(param::Slot1, gateway), arg::integer(param::Slot2, static_cast<int>(type))});
        return kmp::result::ExchangeNotHandled;
    }
    if (role == kmp::Role::Responder)
        isa->pending_event = kPendingGatewayNegotiation;
    return phase2_answer(*daemon, *isa, role, offered, answer, initiator, responder);
}

kmp::Result np_payload_callback(kmp::PeerContext* context, int stage, void*, std::uint8_t payload_type,
                                const kmp::Buffer* payload) {
    if (payload_type != kVendorPayload)
        return kmp::result::Ok;
    auto [daemon, isa] = lookup(context);
    if (!daemon || !isa)
        return kUnknownPeer;
    VendorInfo info;
    const kmp::Result r =
        read_vendor_payload({kmp::IKMPBufferData(payload), kmp::IKMPBufferLength(payload)}, info);
    // Only the first message of a phase 1 says who the gateway is.
    if (!ok(r) || stage > kFirstMessageStage)
        return r;
    const std::string text = printable(info.text);
    report(event::IkeVendorReceived,
           {arg::text(param::Slot1, dotted(isa->remote_address)), arg::text(param::Slot2, text)});
    if (info.maker_gateway) {
        isa->gateway_kind = kGatewayMaker;
        isa->gateway_major = info.major;
    }
    return kmp::result::Ok;
}

kmp::Result make_payload_callback(kmp::PeerContext* context, kmp::ExchangeType, int stage,
                                  std::uint8_t* payload_type, kmp::Buffer* out) {
    auto [daemon, isa] = lookup(context);
    if (!daemon || !isa)
        return kUnknownPeer;
    if (stage > kFirstMessageStage || daemon->vendor_text.empty() || isa->vendor_sent)
        return kmp::result::Ok;
    isa->vendor_sent = true;
    *payload_type = kVendorPayload;
    if (daemon->debug)
        report(event::IkeVendorSent, {arg::text(param::Slot1, dotted(isa->remote_address)),
                                      arg::text(param::Slot2, daemon->vendor_text)});
    return kmp::IKMPCopyBuffer(out, daemon->vendor_text.data(),
                               static_cast<std::uint32_t>(daemon->vendor_text.size()));
}

kmp::Result config_mode_callback(kmp::PeerContext* context, std::uint32_t, std::uint32_t,
                                 const kmp::Buffer* attributes, kmp::Buffer* out) {
    auto [daemon, isa] = lookup(context);
    if (out)
        kmp::IKMPCopyBuffer(out, nullptr, 0);
    if (daemon && isa && attributes)
        handle_config_payload(*daemon, isa,
                              {kmp::IKMPBufferData(attributes), kmp::IKMPBufferLength(attributes)}, out);
    return kmp::result::Ok;
}

}  // namespace korvell::ikehostd
