#include "gateway.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <utility>

#include "datapath.h"
#include "nat.h"
#include "peer.h"

namespace korvell::scriptgw {

namespace {

using namespace std::chrono_literals;
namespace attr = cfg::attr;
using cfg::Kind;

constexpr int kResends = 4;
constexpr const char* kKeyPassword = "scriptgw";  // protects the lab's own key file only
constexpr std::uint16_t kTranslatedPortShift = 1000;
constexpr std::uint32_t kTransportMode = 2;
constexpr std::uint32_t kDefaultAesBits = 128;
// What one answer carries of the entry lists; the rest follows on the next request.
constexpr std::size_t kEntryBudget = 1024;
// An answer holds the lists' budget beside the servers and settings.
constexpr std::size_t kReplyLimit = 2 * kEntryBudget;

enum class Action { Xauth, NatAsk, Probe, Notify };
enum class Awaiting { Nothing, XauthReply, XauthAck, NatReply };

class Gateway {
  public:
    explicit Gateway(const Script& script) : s_(script) {}
    int run();

    // Kit callbacks, reached through the one gateway of the process.
    kmp::Result proposal(kmp::Role role, kmp::ExchangeType type, kmp::ProposalList* offered,
                         kmp::ProposalList* answer, const kmp::Identity* initiator,
                         const kmp::Identity* responder);
    kmp::Result config(const kmp::Buffer* attributes, kmp::Buffer* out);
    kmp::Result vendor_in(const kmp::Buffer* payload);
    kmp::Result vendor_out(int stage, std::uint8_t* payload_type, kmp::Buffer* out);

  private:
    bool set_up();
    void on_ike(const Udp::Datagram& d);
    void on_encapsulated(const Udp::Datagram& d);
    void react(kmp::Status status);
    void next_action();
    void start(Action action);
    void send_transaction(const std::vector<std::uint8_t>& payload, Awaiting awaiting);
    void send(const std::vector<std::uint8_t>& bytes);
    void resend_if_due();
    void send_notify();
    std::vector<std::uint8_t> settings_reply(const cfg::Payload& request);
    NatView gateways_view() const;
    std::uint32_t own_address() const { return s_.address; }

    Script s_;
    Udp ike_, encap_;
    KitPeer kit_;
    platform::Ipv4Endpoint peer_{};
    DataPath datapath_;

    std::deque<Action> actions_;
    Awaiting awaiting_ = Awaiting::Nothing;
    bool next_due_ = false;
    std::vector<std::uint8_t> last_sent_;
    Clock::time_point resend_at_{};
    int resends_left_ = 0;
    std::uint16_t identifier_ = 0;
    bool xauth_passed_ = false;
    bool xauth_status_due_ = false;
    std::size_t tunnels_sent_ = 0, filters_sent_ = 0;
    bool quick_seen_ = false;
    Harvest chosen_;  // the transform and proxies of the quick mode being answered
};

Gateway* g_gateway = nullptr;

std::vector<std::uint8_t> tunnel_entry(const PushedTunnel& t) {
    cfg::TunnelEntry e{};
    e.network = t.network.address;
    e.mask = t.network.mask;
    e.mode = t.mode;
    e.ah = t.ah ? 1 : 0;
    e.esp = t.esp ? 1 : 0;
    e.cipher = t.cipher;
    e.hash = t.hash;
    e.pfs_group = t.pfs_group;
    e.filter = t.filter;
    e.life = t.life;
    e.volume = t.volume;
    e.inactivity = t.idle;
    return bytes_of(e);
}

std::vector<std::uint8_t> filter_entry(const PushedFilter& f) {
    cfg::FilterEntry e{};
    e.action = f.action;
    e.number = f.number;
    e.source_low = f.source_low;
    e.source_high = f.source_high;
    e.destination_low = f.destination_low;
    e.destination_high = f.destination_high;
    e.protocol = f.protocol;
    e.protocol_flags = f.protocol_flags;
    return bytes_of(e);
}

std::string network_text(const kmp::Identity* id) {
    if (id == nullptr || id->data == nullptr)
        return "-";
    const wire::Bytes data(kmp::IKMPBufferData(id->data), kmp::IKMPBufferLength(id->data));
    const auto address = wire::load<wire::be32>(data, 0);
    if (id->type == kmp::id_type::Ipv4Address && data.size() == 4 && address)
        return dotted(*address) + "/32";
    if (const auto mask = wire::load<wire::be32>(data, 4);
        id->type == kmp::id_type::Ipv4Subnet && data.size() == 8 && address && mask)
        return dotted(*address) + "/" + std::to_string(__builtin_popcount(*mask));
    return "?";
}

}  // namespace

// ---- Callbacks ---------------------------------------------------------------------------------

kmp::Result Gateway::proposal(kmp::Role role, kmp::ExchangeType type, kmp::ProposalList* offered,
                              kmp::ProposalList* answer, const kmp::Identity* initiator,
                              const kmp::Identity* responder) {
    if (role != kmp::Role::Responder)
        return kmp::result::Ok;
    const bool quick = type == kmp::ExchangeType::Quick;
    if (quick) {
        const auto ours = parse_network(network_text(responder));
        const auto theirs = parse_network(network_text(initiator));
        // Answered: a network the gateway protects or pushed as a tunnel; with neither, any.
        std::vector<Network> served = s_.protect;
        for (const auto& tunnel : s_.tunnels)
            served.push_back(tunnel.network);
        bool protected_here = served.empty();
        for (const auto& net : served)
            if (ours && net.contains(ours->address) && (ours->mask & net.mask) == net.mask)
                protected_here = true;
        if (!ours || !theirs || !protected_here) {
            say("QUICK refused local=%s remote=%s", network_text(responder).c_str(),
                network_text(initiator).c_str());
            return kmp::result::BadProxyIdentity;
        }
        chosen_ = {};
        chosen_.local = *ours;
        chosen_.remote = *theirs;
    }
    // The first transform of the first proposal group is the answer.
    std::uint32_t count = 0;
    kmp::IKMPGetRequestProposalListCount(offered, &count);
    std::uint8_t first_number = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t protocol = 0, number = 0, conjunction = 0;
        std::uint32_t spi = 0;
        const kmp::TransformList* transforms = nullptr;
        kmp::IKMPGetRequestProposalListItem(offered, i, &protocol, &spi, &number, &transforms, &conjunction);
        if (i == 0)
            first_number = number;
        if (number != first_number)
            break;
        std::uint8_t id = 0;
        const kmp::AttributeList* attributes = nullptr;
        kmp::IKMPGetTransformListItem(transforms, 0, &id, &attributes);
        if (quick && protocol == kmp::protocol::Esp) {
            std::uint32_t value = 0;
            chosen_.esp_id = id;
            chosen_.auth = kmp::failed(kmp::IKMPFindAttribute(attributes, transform_attr::Auth, &value))
                               ? 0
                               : static_cast<std::uint8_t>(value);
            chosen_.key_bits =
                kmp::failed(kmp::IKMPFindAttribute(attributes, transform_attr::KeyLength, &value))
                    ? kDefaultAesBits
                    : static_cast<std::uint16_t>(value);
            chosen_.transport =
                !kmp::failed(kmp::IKMPFindAttribute(attributes, transform_attr::Mode, &value)) &&
                value == kTransportMode;
        } else if (!quick) {
            std::uint32_t method = 0;
            kmp::IKMPFindAttribute(attributes, transform_attr::Method, &method);
            say("PHASE1 offer method=%u", method);
        }
        kmp::TransformList* one = nullptr;
        kmp::IKMPCreateTransformList(&one);
        kmp::IKMPAddTransformAttributesToList(one, id, attributes, nullptr);
        kmp::IKMPAddProposalToRequestList(answer, protocol, nullptr, 0, number, one);
        kmp::IKMPReleaseTransformList(&one);
        if (!quick)
            break;
    }
    return kmp::result::Ok;
}

kmp::Result Gateway::vendor_in(const kmp::Buffer* payload) {
    const auto text = vendor_text(payload);
    if (!text)
        return kmp::result::MalformedPayload;
    say("VENDOR %s", text->c_str());
    return kmp::result::Ok;
}

kmp::Result Gateway::vendor_out(int stage, std::uint8_t* payload_type, kmp::Buffer* out) {
    if (!s_.vendor || stage > 1)
        return kmp::result::Ok;
    *payload_type = kVendorPayload;
    return kmp::IKMPCopyBuffer(out, s_.vendor->data(), static_cast<std::uint32_t>(s_.vendor->size()));
}

NatView Gateway::gateways_view() const {
    NatView view;
    view.local_address = ntohl(peer_.address);
    view.local_port = ntohs(peer_.port);
    const auto bound = platform::local_endpoint(ike_.fd());
    view.gateway_address = own_address();
    view.gateway_port = bound ? ntohs(bound->port) : kIkePort;
    if (s_.nat == NatPlay::Translated)
        view.local_port = static_cast<std::uint16_t>(view.local_port + kTranslatedPortShift);
    return view;
}

std::vector<std::uint8_t> Gateway::settings_reply(const cfg::Payload& request) {
    cfg::Builder reply(Kind::Reply, request.identifier, kReplyLimit);
    auto pair = [&](std::uint16_t type, const std::vector<std::uint32_t>& values) {
        if (request.has(type))
            for (const auto value : values)
                reply.word(type, value);
    };
    pair(attr::Ip4Dns, s_.dns);
    pair(attr::Ip4Nbns, s_.wins);
    if (request.has(attr::GatewaySetting) && s_.setting)
        reply.word(attr::GatewaySetting, *s_.setting);
    if (request.has(attr::ConnectThreshold) && s_.threshold)
        reply.word(attr::ConnectThreshold, *s_.threshold);
    // The lists, each from where the last answer stopped, as many entries as the budget holds.
    std::size_t budget = kEntryBudget;
    auto list = [&](std::uint16_t type, std::size_t total, std::size_t& sent, std::size_t size, auto entry) {
        if (!request.has(type))
            return;
        // A request for a list that was sent whole is a new download.
        if (sent >= total)
            sent = 0;
        if (total == 0)
            return;
        std::size_t fit = budget / size;
        if (s_.per_reply != 0)
            fit = std::min(fit, s_.per_reply);
        const std::size_t count = std::min(fit, total - sent);
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < count; ++i) {
            const auto one = entry(sent + i);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        budget -= count * size;
        sent += count;
        reply.variable(type, bytes);
        if (sent < total)
            reply.basic(attr::More, type);
        say("SETTINGS sent %s=%zu of %zu%s", type == attr::Tunnels ? "tunnels" : "filters", sent, total,
            sent < total ? " more" : "");
    };
    list(attr::Filters, s_.filters.size(), filters_sent_, sizeof(cfg::FilterEntry),
         [&](std::size_t i) { return filter_entry(s_.filters[i]); });
    list(attr::Tunnels, s_.tunnels.size(), tunnels_sent_, sizeof(cfg::TunnelEntry),
         [&](std::size_t i) { return tunnel_entry(s_.tunnels[i]); });
    return reply.finish();
}

kmp::Result Gateway::config(const kmp::Buffer* attributes, kmp::Buffer* out) {
    const auto* data = kmp::IKMPBufferData(attributes);
    const auto payload = cfg::read_payload({data, kmp::IKMPBufferLength(attributes)}).payload;
    if (!payload) {
        say("CONFIG malformed");
        return kmp::result::MalformedPayload;
    }
    auto answer = [&](const std::vector<std::uint8_t>& bytes) {
        return kmp::IKMPCopyBuffer(out, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    };
    switch (payload->kind) {
        case Kind::Request: {
            if (payload->has(attr::NatReport)) {
                const NatView view = gateways_view();
                say("NAT request answered client=%s:%u %s", dotted(view.local_address).c_str(),
                    view.local_port, s_.nat == NatPlay::Translated ? "translated" : "none");
                cfg::Builder reply(Kind::Reply, payload->identifier);
                reply.variable(attr::NatReport, encode_nat(view));
                return answer(reply.finish());
            }
            std::string asked;
            for (const auto& a : payload->attributes)
                asked += (asked.empty() ? "" : ",") + std::to_string(a.type);
            say("SETTINGS request %s", asked.c_str());
            return answer(settings_reply(*payload));
        }
        case Kind::Reply:
            if (payload->identifier != identifier_) {
                say("CONFIG reply with identifier %u, not %u", payload->identifier, identifier_);
                return kmp::result::Ok;
            }
            if (awaiting_ == Awaiting::XauthReply) {
                const cfg::Attribute* user = payload->find(attr::XauthUserName);
                const cfg::Attribute* password =
                    payload->find(s_.ask_password ? attr::XauthPassword : attr::XauthPasscode);
                const bool user_matches = !s_.ask_name || (user != nullptr && user->text() == s_.xauth_user);
                const bool match =
                    user_matches && password != nullptr && password->text() == s_.xauth_password;
                // The password itself is never printed: only whether it came and matched.
                say("XAUTH reply user=%s password=%s", user ? user->text().c_str() : "-",
                    password == nullptr ? "absent" : (match ? "match" : "given"));
                xauth_passed_ = s_.xauth == XauthPlay::Accept || (s_.xauth == XauthPlay::Check && match);
                awaiting_ = Awaiting::Nothing;
                xauth_status_due_ = true;
                next_due_ = true;
            } else if (awaiting_ == Awaiting::NatReply) {
                const cfg::Attribute* report = payload->find(attr::NatReport);
                const auto view = report ? decode_nat(*report) : std::nullopt;
                if (view)
                    say("NAT client-view local=%s:%u gateway=%s:%u", dotted(view->local_address).c_str(),
                        view->local_port, dotted(view->gateway_address).c_str(), view->gateway_port);
                else
                    say("NAT client-view malformed");
                awaiting_ = Awaiting::Nothing;
                next_due_ = true;
            }
            return kmp::result::Ok;
        case Kind::Ack:
            if (awaiting_ == Awaiting::XauthAck) {
                say("XAUTH acked");
                awaiting_ = Awaiting::Nothing;
                next_due_ = true;
            }
            return kmp::result::Ok;
        case Kind::Set:
            say("CONFIG set from the client ignored");
            return kmp::result::Ok;
    }
    return kmp::result::Ok;
}

// ---- The exchange loop ---------------------------------------------------------------------------

bool Gateway::set_up() {
    KitPeer::Settings settings{s_.profile, s_.profile_password, s_.id,       s_.peer,
                               s_.psk,     "scriptgw_keys.txt", kKeyPassword};
    KitPeer::Callbacks callbacks;
    callbacks.identity = [](kmp::PeerContext*, kmp::IdentityKind kind, int matches, const kmp::Identity*,
                            const std::uint8_t*, std::uint32_t) {
        say("IDENTITY kind=%u matches=%d", static_cast<unsigned>(kind), matches);
        return 1;
    };
    callbacks.proposal = [](kmp::PeerContext*, kmp::Role role, kmp::ExchangeType type, std::uint32_t,
                            kmp::ProposalList* offered, kmp::ProposalList* answer,
                            const kmp::Identity* initiator, const kmp::Identity* responder) {
        return g_gateway->proposal(role, type, offered, answer, initiator, responder);
    };
    callbacks.vendor_in = [](kmp::PeerContext*, int, void*, std::uint8_t type, const kmp::Buffer* payload) {
        return type == kVendorPayload ? g_gateway->vendor_in(payload) : kmp::result::Ok;
    };
    callbacks.vendor_out = [](kmp::PeerContext*, kmp::ExchangeType, int stage, std::uint8_t* type,
                              kmp::Buffer* out) { return g_gateway->vendor_out(stage, type, out); };
    callbacks.config = [](kmp::PeerContext*, std::uint32_t, std::uint32_t, const kmp::Buffer* attributes,
                          kmp::Buffer* out) { return g_gateway->config(attributes, out); };
    if (!kit_.open(settings, callbacks))
        return false;
    if (!ike_.bind(kIkePort)) {
        say("FAIL bind %u", kIkePort);
        return false;
    }
    // The client's UDP-encapsulated ESP is watched only where no data path of ours takes it.
    if (!encap_.bind(kEncapsulationPort))
        say("WATCH none on %u", kEncapsulationPort);
    if (s_.datapath && !datapath_.start()) {
        say("FAIL datapath");
        return false;
    }
    return true;
}

void Gateway::send(const std::vector<std::uint8_t>& bytes) {
    if (!ike_.send(bytes, peer_))
        say("SEND failed");
}

void Gateway::send_transaction(const std::vector<std::uint8_t>& payload, Awaiting awaiting) {
    if (!kit_.start_transaction(payload)) {
        next_due_ = true;
        return;
    }
    last_sent_ = kit_.packet.bytes();
    send(last_sent_);
    awaiting_ = awaiting;
    resends_left_ = kResends;
    // A user may take longer than the resends of a lost datagram.
    if (awaiting == Awaiting::XauthReply && s_.xauth_wait_seconds != 0)
        resends_left_ = std::max<int>(
            kResends, static_cast<int>(std::chrono::seconds(s_.xauth_wait_seconds) / kResendAfter));
    resend_at_ = Clock::now() + kResendAfter;
}

void Gateway::resend_if_due() {
    if (awaiting_ == Awaiting::Nothing || Clock::now() < resend_at_)
        return;
    if (resends_left_-- > 0) {
        send(last_sent_);
        resend_at_ = Clock::now() + kResendAfter;
        return;
    }
    say("%s unanswered", awaiting_ == Awaiting::NatReply ? "NAT" : "XAUTH");
    awaiting_ = Awaiting::Nothing;
    next_due_ = true;
}

void Gateway::send_notify() {
    const auto type = static_cast<std::uint16_t>(s_.notify);
    if (!kit_.make_notify(type))
        return;
    send(kit_.packet.bytes());
    say("NOTIFY sent %u %s", type, notify_name(type));
}

void Gateway::start(Action action) {
    switch (action) {
        case Action::Xauth: {
            cfg::Builder request(Kind::Request, ++identifier_);
            request.basic(attr::XauthType, s_.xauth_type);
            if (!s_.xauth_challenge.empty())
                request.text(attr::XauthChallenge, s_.xauth_challenge);
            for (const auto& [asked, type] : {std::pair{s_.ask_name, attr::XauthUserName},
                                              std::pair{s_.ask_password, attr::XauthPassword},
                                              std::pair{s_.ask_passcode, attr::XauthPasscode}})
                if (asked)
                    request.ask(type);
            say("XAUTH request type=%u", s_.xauth_type);
            send_transaction(request.finish(), Awaiting::XauthReply);
            break;
        }
        case Action::NatAsk: {
            cfg::Builder request(Kind::Request, ++identifier_);
            request.ask(attr::NatReport);
            say("NAT ask");
            send_transaction(request.finish(), Awaiting::NatReply);
            break;
        }
        case Action::Probe:
            send(probe_datagram(kit_.exchange));
            say("PROBE sent");
            next_due_ = true;
            break;
        case Action::Notify:
            send_notify();
            next_due_ = true;
            break;
    }
}

void Gateway::next_action() {
    next_due_ = false;
    // The status of an answered XAUTH request goes out before anything else.
    if (xauth_status_due_) {
        xauth_status_due_ = false;
        if (s_.xauth == XauthPlay::Silent) {
            say("XAUTH status withheld");
        } else {
            cfg::Builder set(Kind::Set, ++identifier_);
            set.basic(attr::XauthStatus, xauth_passed_ ? 1 : 0);
            say("XAUTH status %d", xauth_passed_ ? 1 : 0);
            send_transaction(set.finish(), Awaiting::XauthAck);
            return;
        }
    }
    if (actions_.empty())
        return;
    const Action action = actions_.front();
    actions_.pop_front();
    start(action);
}

void Gateway::react(kmp::Status status) {
    switch (status) {
        case kmp::Status::Phase1DoneResponder: {
            say("PHASE1 done peer=%s:%u", platform::dotted(peer_.address).c_str(), ntohs(peer_.port));
            actions_.clear();
            awaiting_ = Awaiting::Nothing;
            tunnels_sent_ = filters_sent_ = 0;
            quick_seen_ = false;
            if (s_.xauth != XauthPlay::None)
                actions_.push_back(Action::Xauth);
            if (s_.nat_ask)
                actions_.push_back(Action::NatAsk);
            if (s_.probe_send)
                actions_.push_back(Action::Probe);
            if (s_.notify != NotifyPlay::None && !s_.notify_after_quick)
                actions_.push_back(Action::Notify);
            next_due_ = true;
            break;
        }
        case kmp::Status::QuickDoneResponder: {
            chosen_.sas = harvest_sas(kit_.context, kit_.negotiated);
            chosen_.local_gateway = own_address();
            chosen_.remote_gateway = ntohl(peer_.address);
            std::string spis;
            for (const auto& sa : chosen_.sas)
                spis += " " + std::string(sa.direction == kmp::kDirectionOutbound ? "out" : "in") + "=" +
                        std::to_string(sa.protocol) + ":" + std::to_string(sa.spi);
            say("QUICK done local=%s/%d remote=%s/%d esp=%u auth=%u%s", dotted(chosen_.local.address).c_str(),
                __builtin_popcount(chosen_.local.mask), dotted(chosen_.remote.address).c_str(),
                __builtin_popcount(chosen_.remote.mask), chosen_.esp_id, chosen_.auth, spis.c_str());
            if (s_.datapath) {
                const std::uint32_t id = datapath_.add(chosen_, s_.nat == NatPlay::Translated);
                if (id != 0)
                    say("TUNNEL added id=0x%08x%s", id, s_.nat == NatPlay::Translated ? " udp" : "");
                else
                    say("TUNNEL refused");
            }
            if (!quick_seen_ && s_.notify != NotifyPlay::None && s_.notify_after_quick) {
                actions_.push_back(Action::Notify);
                next_due_ = awaiting_ == Awaiting::Nothing;
            }
            quick_seen_ = true;
            break;
        }
        case kmp::Status::ProtocolError:
            // A quick mode for a network that is not ours: the client hears why.
            if (kit_.make_notify(kInvalidIdInformation, kmp::protocol::Esp))
                send(kit_.packet.bytes());
            break;
        case kmp::Status::IsakmpNotify:
        case kmp::Status::ProtocolNotify:
            for (const auto type : notify_types(kit_.context))
                say("NOTIFY received %u %s", type, notify_name(type));
            break;
        case kmp::Status::IsakmpDelete:
        case kmp::Status::ProtocolDelete: {
            std::uint32_t count = 0;
            kmp::IKMPGetNegListCount(kit_.negotiated, &count);
            for (std::uint32_t i = 0; i < count; ++i) {
                kmp::NegotiatedItem item;
                kmp::IKMPGetNegListItem(kit_.negotiated, i, &item);
                say("DELETE received protocol=%u spi=%u", item.protocol, ntohl(item.spi));
            }
            break;
        }
        default:
            break;
    }
}

void Gateway::on_ike(const Udp::Datagram& d) {
    if (is_keepalive(d.bytes)) {
        say("KEEPALIVE from %s:%u size=1", platform::dotted(d.from.address).c_str(), ntohs(d.from.port));
        return;
    }
    if (is_probe(d.bytes)) {
        say("PROBE received%s", s_.probe_answer ? ", answered" : ", ignored");
        if (s_.probe_answer)
            ike_.send(d.bytes, d.from);
        return;
    }
    peer_ = d.from;
    const kmp::Status status = kit_.receive(d.bytes);
    if (!kit_.packet.empty())
        send(kit_.packet.bytes());
    react(status);
}

void Gateway::on_encapsulated(const Udp::Datagram& d) {
    // Four zero bytes stand between the UDP header and an ESP packet; a keep-alive has none.
    const auto marker = wire::load<wire::be32>(d.bytes, 0);
    const auto spi = wire::load<wire::be32>(d.bytes, sizeof(wire::be32));
    if (marker && *marker == 0 && spi) {
        say("ENCAPSULATED from %s:%u spi=%u size=%zu", platform::dotted(d.from.address).c_str(),
            ntohs(d.from.port), static_cast<std::uint32_t>(*spi), d.bytes.size());
        return;
    }
    say("KEEPALIVE from %s:%u size=%zu", platform::dotted(d.from.address).c_str(), ntohs(d.from.port),
        d.bytes.size());
}

int Gateway::run() {
    g_gateway = this;
    if (!set_up())
        return 1;
    say("READY");
    for (;;) {
        if (auto d = ike_.receive(kTick))
            on_ike(*d);
        if (encap_.fd() >= 0)
            while (auto d = encap_.receive(std::chrono::milliseconds(0)))
                on_encapsulated(*d);
        resend_if_due();
        if (next_due_ && awaiting_ == Awaiting::Nothing)
            next_action();
    }
}

int run_gateway(const Script& script) {
    static Gateway gateway(script);
    return gateway.run();
}

}  // namespace korvell::scriptgw
