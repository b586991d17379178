#include "client.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "datapath.h"
#include "nat.h"
#include "peer.h"

namespace korvell::scriptgw {

namespace {

using namespace std::chrono_literals;
namespace attr = cfg::attr;
using cfg::Kind;

constexpr auto kStepTime = 20s;
// What a gateway that answers at once leaves unsaid for this long stays unsaid.
constexpr auto kSilence = 5s;
constexpr const char* kKeyPassword = "scriptgw-client";  // protects the lab's own key file only
constexpr const char* kClientVendor = "Tervane Mobile Velamax Client [V8.0]";
constexpr std::string_view kServerVendor = "Tervane Velamax Server";
constexpr std::uint32_t kLifeSeconds = 28800;
constexpr std::uint32_t kQuickLife = 3600;

struct Options {
    std::string mode = "aggressive";
    std::string psk, profile, password;
    std::string local_id = "fqdn:client.example", remote_id = "ip:192.0.2.1";
    std::uint32_t gateway = 0xC0000201, address = 0xC0000202;  // 192.0.2.1, 192.0.2.2
    std::string user, secret;
    bool datapath = false;
    std::vector<std::string> steps;
};

class Client {
  public:
    explicit Client(Options options) : o_(std::move(options)) {}
    int run();
    kmp::Result config(const kmp::Buffer* attributes, kmp::Buffer* out);
    void vendor_in(const kmp::Buffer* payload);

  private:
    bool set_up();
    bool phase1();
    bool step(const std::string& step);
    // Reads and answers datagrams until `done` holds or the time is up; our last message is
    // sent again while the gateway stays silent.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kStepTime);
    void on_datagram(const Udp::Datagram& d);
    void react(kmp::Status status);
    void send(const std::vector<std::uint8_t>& bytes);
    bool transaction(const std::vector<std::uint8_t>& payload, bool& answered);
    bool quick(const std::string& step);
    void request_settings(std::uint32_t wanted_lists, bool first);
    NatView own_view() const;

    Options o_;
    Udp ike_;
    KitPeer kit_;
    DataPath datapath_;
    std::vector<std::uint8_t> last_sent_;
    Clock::time_point resend_at_{};

    bool phase1_done_ = false, quick_done_ = false, probe_answered_ = false;
    bool refused_ = false;  // the gateway answered with an error notify
    bool maker_gateway_ = false;
    std::uint16_t identifier_ = 0;
    std::optional<int> xauth_status_;
    bool settings_answered_ = false, nat_answered_ = false;
    std::uint32_t ask_again_ = 0;
    int settings_requests_ = 0;
    std::vector<std::uint32_t> dns_, wins_;
    std::optional<std::uint32_t> setting_, threshold_;
    std::vector<cfg::TunnelEntry> tunnels_;
    std::vector<cfg::FilterEntry> filters_;
    NatState nat_state_ = NatState::Unknown;
    std::vector<std::uint16_t> notifies_;
    Harvest harvest_;
};

Client* g_client = nullptr;

constexpr std::uint32_t kWantFilters = 0x2;  // bit 1: 19385
constexpr std::uint32_t kWantTunnels = 0x1;  // bit 0: 19386

std::string addresses_text(const std::vector<std::uint32_t>& list) {
    std::string text;
    for (const auto a : list)
        text += (text.empty() ? "" : ",") + dotted(a);
    return text.empty() ? "-" : text;
}

}  // namespace

NatView Client::own_view() const {
    return {o_.address, kIkePort, o_.gateway, kIkePort};
}

void Client::vendor_in(const kmp::Buffer* payload) {
    const auto found = vendor_text(payload);
    if (!found)
        return;
    const std::string& text = *found;
    maker_gateway_ = text.rfind(kServerVendor, 0) == 0;
    int major = 0, minor = 0;
    if (const auto bracket = text.find('['); bracket != std::string::npos)
        std::sscanf(text.c_str() + bracket + 1, "V%d.%d", &major, &minor);
    say("VENDOR %s maker=%d version=%d.%d", text.c_str(), maker_gateway_ ? 1 : 0, major, minor);
}

kmp::Result Client::config(const kmp::Buffer* attributes, kmp::Buffer* out) {
    const auto payload =
        cfg::read_payload({kmp::IKMPBufferData(attributes), kmp::IKMPBufferLength(attributes)}).payload;
    if (!payload)
        return kmp::result::MalformedPayload;
    auto answer = [&](const cfg::Builder& reply) {
        const auto bytes = reply.finish();
        return kmp::IKMPCopyBuffer(out, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    };
    switch (payload->kind) {
        case Kind::Request: {
            cfg::Builder reply(Kind::Reply, payload->identifier);
            if (payload->has(attr::NatReport)) {
                say("NAT asked");
                reply.variable(attr::NatReport, encode_nat(own_view()));
                return answer(reply);
            }
            if (payload->has(attr::XauthUserName) || payload->has(attr::XauthPassword)) {
                // Both asked in one request: both go back in one answer.
                const cfg::Attribute* type = payload->find(attr::XauthType);
                say("XAUTH asked type=%u%s%s", type ? type->value : 0,
                    payload->has(attr::XauthUserName) ? " user" : "",
                    payload->has(attr::XauthPassword) ? " password" : "");
                reply.basic(attr::XauthType, type ? type->value : 0);
                if (payload->has(attr::XauthUserName))
                    reply.text(attr::XauthUserName, o_.user);
                if (payload->has(attr::XauthPassword))
                    reply.text(attr::XauthPassword, o_.secret);
                return answer(reply);
            }
            say("CONFIG request not understood");
            return kmp::result::Ok;
        }
        case Kind::Set: {
            if (const cfg::Attribute* status = payload->find(attr::XauthStatus)) {
                xauth_status_ = status->value;
                say("XAUTH status %u", status->value);
            }
            cfg::Builder reply(Kind::Ack, payload->identifier);
            if (payload->has(attr::XauthStatus))
                reply.basic(attr::XauthStatus, payload->find(attr::XauthStatus)->value);
            return answer(reply);
        }
        case Kind::Reply:
            if (payload->identifier != identifier_)
                return kmp::result::Ok;
            if (const cfg::Attribute* report = payload->find(attr::NatReport)) {
                const auto view = decode_nat(*report);
                nat_state_ = view ? judge_nat(own_view(), *view) : NatState::Unknown;
                if (view)
                    say("NAT gateway-view local=%s:%u gateway=%s:%u state=%u",
                        dotted(view->local_address).c_str(), view->local_port,
                        dotted(view->gateway_address).c_str(), view->gateway_port,
                        static_cast<unsigned>(nat_state_));
                nat_answered_ = true;
                return kmp::result::Ok;
            }
            ask_again_ = 0;
            for (const auto& a : payload->attributes) {
                if (a.type == attr::Ip4Dns)
                    dns_.push_back(a.number().value_or(0));
                else if (a.type == attr::Ip4Nbns)
                    wins_.push_back(a.number().value_or(0));
                else if (a.type == attr::GatewaySetting)
                    setting_ = a.number();
                else if (a.type == attr::ConnectThreshold)
                    threshold_ = a.number();
                else if (a.type == attr::Filters)
                    for (const auto& f :
                         cfg::entries<cfg::FilterEntry>(a.bytes).value_or(std::vector<cfg::FilterEntry>{}))
                        filters_.push_back(f);
                else if (a.type == attr::Tunnels)
                    for (const auto& t :
                         cfg::entries<cfg::TunnelEntry>(a.bytes).value_or(std::vector<cfg::TunnelEntry>{}))
                        tunnels_.push_back(t);
                else if (a.type == attr::More)
                    ask_again_ |= a.value == attr::Filters   ? kWantFilters
                                  : a.value == attr::Tunnels ? kWantTunnels
                                                             : 0;
            }
            settings_answered_ = true;
            return kmp::result::Ok;
        case Kind::Ack:
            return kmp::result::Ok;
    }
    return kmp::result::Ok;
}

bool Client::set_up() {
    KitPeer::Settings settings{
        o_.profile, o_.password, o_.local_id, o_.remote_id, o_.psk, "scriptgw_client_keys.txt", kKeyPassword};
    KitPeer::Callbacks callbacks;
    // The initiator checks nothing of the gateway's: the lab's client trusts its gateway.
    callbacks.identity = [](kmp::PeerContext*, kmp::IdentityKind, int, const kmp::Identity*,
                            const std::uint8_t*, std::uint32_t) { return 1; };
    callbacks.proposal = [](kmp::PeerContext*, kmp::Role, kmp::ExchangeType, std::uint32_t,
                            kmp::ProposalList*, kmp::ProposalList*, const kmp::Identity*,
                            const kmp::Identity*) { return kmp::result::Ok; };
    callbacks.vendor_in = [](kmp::PeerContext*, int, void*, std::uint8_t type, const kmp::Buffer* payload) {
        if (type == kVendorPayload)
            g_client->vendor_in(payload);
        return kmp::result::Ok;
    };
    callbacks.vendor_out = [](kmp::PeerContext*, kmp::ExchangeType, int stage, std::uint8_t* type,
                              kmp::Buffer* out) {
        if (stage > 1)
            return kmp::result::Ok;
        *type = kVendorPayload;
        return kmp::IKMPCopyBuffer(out, kClientVendor,
                                   static_cast<std::uint32_t>(std::strlen(kClientVendor)));
    };
    callbacks.config = [](kmp::PeerContext*, std::uint32_t, std::uint32_t, const kmp::Buffer* attributes,
                          kmp::Buffer* out) { return g_client->config(attributes, out); };
    if (!kit_.open(settings, callbacks))
        return false;
    if (!ike_.bind(kIkePort))
        return false;
    if (o_.datapath && !datapath_.start()) {
        say("FAIL datapath");
        return false;
    }
    return true;
}

void Client::send(const std::vector<std::uint8_t>& bytes) {
    last_sent_ = bytes;
    resend_at_ = Clock::now() + kResendAfter;
    ike_.send(bytes, {htonl(o_.gateway), htons(kIkePort)});
}

void Client::react(kmp::Status status) {
    switch (status) {
        case kmp::Status::Phase1Done:
            phase1_done_ = true;
            last_sent_.clear();
            say("PHASE1 done");
            break;
        case kmp::Status::QuickDone:
            harvest_.sas = harvest_sas(kit_.context, kit_.negotiated);
            quick_done_ = true;
            break;
        case kmp::Status::IsakmpError:
        case kmp::Status::ProtocolError:
            for (const auto type : notify_types(kit_.context))
                say("NOTIFY error %u %s", type, notify_name(type));
            refused_ = true;
            last_sent_.clear();
            break;
        case kmp::Status::IsakmpNotify:
        case kmp::Status::ProtocolNotify:
            for (const auto type : notify_types(kit_.context)) {
                notifies_.push_back(type);
                say("NOTIFY received %u %s", type, notify_name(type));
            }
            break;
        default:
            break;
    }
}

void Client::on_datagram(const Udp::Datagram& d) {
    if (is_probe(d.bytes)) {
        // Our own probe comes back as the answer; the gateway's own gets none.
        if (!last_sent_.empty() && d.bytes == last_sent_) {
            probe_answered_ = true;
            last_sent_.clear();
            say("PROBE answered");
        } else {
            say("PROBE received");
        }
        return;
    }
    const kmp::Status status = kit_.receive(d.bytes);
    const bool answered_ours = status == kmp::Status::Phase1Continue || status == kmp::Status::QuickDone ||
                               status == kmp::Status::Phase1Done || status == kmp::Status::TransactionDone;
    if (answered_ours)
        last_sent_.clear();
    if (!kit_.packet.empty()) {
        const auto keep = last_sent_;
        send(kit_.packet.bytes());
        // An answer to the gateway's own exchange is not ours to send again.
        if (!answered_ours && status != kmp::Status::QuickContinue)
            last_sent_ = keep;
    }
    react(status);
}

bool Client::pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        if (auto d = ike_.receive(kTick))
            on_datagram(*d);
        else if (!last_sent_.empty() && Clock::now() >= resend_at_)
            send(last_sent_);
    }
    return true;
}

bool Client::phase1() {
    const bool signatures = o_.mode == "main";
    kmp::AttributeList* attributes = nullptr;
    kmp::IKMPCreateAttributeList(&attributes);
    // 3DES, SHA-1, RSA signatures or a pre-shared key, group 2, a lifetime in seconds.
    for (const auto& [type, value] : std::initializer_list<std::pair<std::uint16_t, std::uint32_t>>{
             {1, 5}, {2, 2}, {3, signatures ? 3u : 1u}, {4, 2}, {11, 1}, {12, kLifeSeconds}})
        kmp::IKMPAddAttributeToList(attributes, 1, type, value, nullptr);
    kmp::TransformList* transforms = nullptr;
    kmp::IKMPCreateTransformList(&transforms);
    kmp::IKMPAddTransformAttributesToList(transforms, 1, attributes, nullptr);
    kmp::ProposalList* request = nullptr;
    kmp::IKMPCreateRequestProposalList(&request);
    kmp::IKMPAddProposalToRequestList(request, kmp::protocol::Isakmp, nullptr, 0, 1, transforms);
    kmp::Status status{};
    const auto mode = signatures ? kmp::ExchangeMode::Main : kmp::ExchangeMode::Aggressive;
    if (kmp::failed(kmp::IKMPInitiateISAKMPSA(kit_.context, request, mode, kit_.packet.get(), &status,
                                              &kit_.exchange)))
        return false;
    send(kit_.packet.bytes());
    return pump([&] { return phase1_done_; });
}

bool Client::transaction(const std::vector<std::uint8_t>& payload, bool& answered) {
    answered = false;
    if (!kit_.start_transaction(payload))
        return false;
    send(kit_.packet.bytes());
    return pump([&] { return answered; });
}

void Client::request_settings(std::uint32_t wanted_lists, bool first) {
    cfg::Builder request(Kind::Request, ++identifier_);
    if (first)
        for (const auto type : {attr::Ip4Dns, attr::Ip4Nbns, attr::GatewaySetting, attr::ConnectThreshold})
            request.ask(type);
    if ((wanted_lists & kWantFilters) != 0)
        request.ask(attr::Filters);
    if ((wanted_lists & kWantTunnels) != 0)
        request.ask(attr::Tunnels);
    ++settings_requests_;
    transaction(request.finish(), settings_answered_);
}

bool Client::quick(const std::string& step) {
    // "quick=NET" or "quick=NET,esp=aes|3des|des|null"
    const auto comma = step.find(',');
    const auto network = parse_network(step.substr(0, comma));
    if (!network)
        return false;
    std::uint8_t esp_id = 3;
    if (comma != std::string::npos) {
        static const std::map<std::string, std::uint8_t> kIds = {
            {"esp=aes", 12}, {"esp=3des", 3}, {"esp=des", 2}, {"esp=null", 11}};
        const auto id = kIds.find(step.substr(comma + 1));
        if (id == kIds.end())
            return false;
        esp_id = id->second;
    }
    kmp::AttributeList* esp = nullptr;
    kmp::IKMPCreateAttributeList(&esp);
    // A lifetime in seconds, tunnel mode, HMAC-SHA1.
    for (const auto& [type, value] : std::initializer_list<std::pair<std::uint16_t, std::uint32_t>>{
             {1, 1}, {2, kQuickLife}, {4, 1}, {5, 2}})
        kmp::IKMPAddAttributeToList(esp, 1, type, value, nullptr);
    constexpr std::uint16_t kAesBits = 128;
    if (esp_id == 12)
        kmp::IKMPAddAttributeToList(esp, 1, transform_attr::KeyLength, kAesBits, nullptr);
    kmp::TransformList* transforms = nullptr;
    kmp::IKMPCreateTransformList(&transforms);
    kmp::IKMPAddTransformAttributesToList(transforms, esp_id, esp, nullptr);
    kmp::ProposalList* request = nullptr;
    kmp::IKMPCreateRequestProposalList(&request);
    kmp::IKMPAddProposalToRequestList(request, kmp::protocol::Esp, nullptr, 0, 1, transforms);
    const Network own{o_.address, 0xFFFFFFFF};
    const OwnedIdentity local = network_identity(own), remote = network_identity(*network);
    quick_done_ = false;
    refused_ = false;
    kmp::Status status{};
    if (kmp::failed(kmp::IKMPInitiateProtocolSA(kit_.context, request, &kit_.exchange, &local.identity,
                                                &remote.identity, kit_.packet.get(), &status,
                                                kit_.negotiated)))
        return false;
    send(kit_.packet.bytes());
    if (!pump([&] { return quick_done_ || refused_; }) || refused_)
        return false;
    harvest_.esp_id = esp_id;
    harvest_.auth = 2;
    harvest_.key_bits = kAesBits;
    harvest_.local = own;
    harvest_.remote = *network;
    harvest_.local_gateway = o_.address;
    harvest_.remote_gateway = o_.gateway;
    std::string spis;
    for (const auto& sa : harvest_.sas)
        spis += " " + std::string(sa.direction == kmp::kDirectionOutbound ? "out" : "in") + "=" +
                std::to_string(sa.protocol) + ":" + std::to_string(sa.spi);
    say("QUICK done remote=%s%s", step.substr(0, comma).c_str(), spis.c_str());
    if (o_.datapath) {
        const bool udp = nat_state_ == NatState::BehindNat || nat_state_ == NatState::GatewayTranslated;
        const std::uint32_t id = datapath_.add(harvest_, udp);
        if (id != 0)
            say("TUNNEL added id=0x%08x%s", id, udp ? " udp" : "");
        else
            say("TUNNEL refused");
    }
    return true;
}

bool Client::step(const std::string& s) {
    if (s == "xauth") {
        pump([&] { return xauth_status_.has_value(); }, kSilence);
        if (!xauth_status_)
            say("XAUTH no status");
        return true;
    }
    if (s == "settings") {
        settings_answered_ = false;
        request_settings(kWantFilters | kWantTunnels, true);
        while (settings_answered_ && ask_again_ != 0) {
            settings_answered_ = false;
            request_settings(ask_again_, false);
        }
        // network/bits:cipher:hash:pfs:filter:life, and number:action:protocol:ports.
        std::string tunnels, filters;
        for (const auto& t : tunnels_)
            tunnels += (tunnels.empty() ? "" : ",") + dotted(t.network) + "/" +
                       std::to_string(__builtin_popcount(t.mask)) + ":" + std::to_string(t.cipher) + ":" +
                       std::to_string(t.hash) + ":" + std::to_string(t.pfs_group) + ":" +
                       std::to_string(t.filter) + ":" + std::to_string(t.life);
        for (const auto& f : filters_)
            filters += (filters.empty() ? "" : ",") + std::to_string(f.number) + ":" +
                       std::to_string(f.action) + ":" + std::to_string(f.protocol) + ":" +
                       std::to_string(f.destination_low) + "-" + std::to_string(f.destination_high);
        say("SETTINGS requests=%d dns=%s wins=%s setting=%s threshold=%s tunnels=%s filters=%s",
            settings_requests_, addresses_text(dns_).c_str(), addresses_text(wins_).c_str(),
            setting_ ? std::to_string(*setting_).c_str() : "-",
            threshold_ ? std::to_string(*threshold_).c_str() : "-", tunnels.empty() ? "-" : tunnels.c_str(),
            filters.empty() ? "-" : filters.c_str());
        return settings_answered_;
    }
    if (s == "nat") {
        cfg::Builder request(Kind::Request, ++identifier_);
        request.ask(attr::NatReport);
        nat_answered_ = false;
        return transaction(request.finish(), nat_answered_);
    }
    if (s == "probe") {
        send(probe_datagram(kit_.exchange));
        if (!pump([&] { return probe_answered_; }, kSilence)) {
            last_sent_.clear();
            say("PROBE unanswered");
        }
        return true;
    }
    if (s.rfind("notify=", 0) == 0) {
        const auto type = static_cast<std::uint16_t>(std::stoi(s.substr(7)));
        if (!kit_.make_notify(type))
            return false;
        ike_.send(kit_.packet.bytes(), {htonl(o_.gateway), htons(kIkePort)});
        say("NOTIFY sent %u %s", type, notify_name(type));
        return true;
    }
    if (s == "expect-notify") {
        if (!pump([&] { return !notifies_.empty(); }))
            say("NOTIFY none");
        return true;
    }
    if (s.rfind("quick=", 0) == 0)
        return quick(s.substr(6));
    if (s == "keepalive") {
        ike_.send({kKeepAlive}, {htonl(o_.gateway), htons(kIkePort)});
        say("KEEPALIVE sent");
        return true;
    }
    if (s.rfind("wait=", 0) == 0) {
        pump([] { return false; }, std::chrono::seconds(std::stoi(s.substr(5))));
        return true;
    }
    say("FAIL unknown step %s", s.c_str());
    return false;
}

int Client::run() {
    g_client = this;
    if (!set_up()) {
        say("FAIL set-up");
        return 1;
    }
    if (!phase1()) {
        say("FAIL phase1");
        return 1;
    }
    for (const auto& s : o_.steps) {
        if (!step(s)) {
            say("FAIL %s", s.c_str());
            return 1;
        }
    }
    say("DONE");
    return 0;
}

int run_client(int argc, char** argv) {
    Options o;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&] { return std::string(argv[++i]); };
        if (word == "--mode" && has_value)
            o.mode = value();
        else if (word == "--psk" && has_value)
            o.psk = value();
        else if (word == "--profile" && has_value)
            o.profile = value();
        else if (word == "--password" && has_value)
            o.password = value();
        else if (word == "--local-id" && has_value)
            o.local_id = value();
        else if (word == "--remote-id" && has_value)
            o.remote_id = value();
        else if (word == "--gateway" && has_value)
            o.gateway = parse_address(value()).value_or(0);
        else if (word == "--address" && has_value)
            o.address = parse_address(value()).value_or(0);
        else if (word == "--user" && has_value)
            o.user = value();
        else if (word == "--secret" && has_value)
            o.secret = value();
        else if (word == "--datapath")
            o.datapath = true;
        else
            o.steps.push_back(word);
    }
    static Client client(std::move(o));
    return client.run();
}

}  // namespace korvell::scriptgw
