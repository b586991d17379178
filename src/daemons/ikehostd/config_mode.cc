#include "daemons/ikehostd/config_mode.h"

#include <algorithm>
#include <cstring>

#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/proposals.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/wipe.h"

namespace korvell::ikehostd {

using vpn::wipe;

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
namespace status = config_status;
using cfg::Kind;
using vpn::report;
namespace attr = cfg::attr;
namespace ua = cfg::user_auth;

constexpr int kPromptSendTimeout = 60;
constexpr int kAnswerWait = 35;
constexpr int kCancelSendTimeout = 5;
constexpr int kParamsTimeout = 60;
constexpr int kDebugTrace = 3;
constexpr int kDebugSecrets = 5;
constexpr std::size_t kKitPacketMax = 1024;
constexpr std::uint16_t kXauthStatusOk = 1;
constexpr std::uint16_t kXauthTypeNone = 0;
constexpr std::uint16_t kPushedFilterHighest = 255;
constexpr std::uint32_t kSecondsPerMinute = 60;
constexpr std::size_t kMaxServers = 2;

bool kit_ok(kmp::Result r) {
    return !kmp::failed(r);
}

std::string gateway_text(const IsaRecord& isa) {
    return dotted(isa.remote_address);
}

std::string net_text(std::uint32_t address, std::uint32_t mask) {
    return dotted(address) + "/" + dotted(mask);
}

// The console end of the message channel, daemon 9.
class ChannelConsole final : public ConsoleLink {
  public:
    Sent send_user_auth(ConfigData& c, const std::vector<std::uint8_t>& body, int timeout_s) override {
        // A connection that the console closed after its last answer is opened once more.
        Sent result = Sent::Failed;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool fresh = !c.user_auth;
            const int sent = vpnapi::vpncomm_send_user_auth(&c.user_auth, kClient, body, timeout_s, false);
            if (sent == vpnapi::kOk)
                return Sent::Yes;
            result =
                sent == vpnapi::kConnectFailed || sent == vpnapi::kNoPort ? Sent::NoConnection : Sent::Failed;
            close(c);
            if (fresh)
                break;
        }
        return result;
    }
    Reply receive_user_auth(ConfigData& c, int timeout_s, std::vector<std::uint8_t>& body) override {
        if (!c.user_auth)
            return Reply::Nothing;
        int got = vpnapi::kReceiveFailed;
        vpnapi::vpncomm_receive(c.user_auth.get(), timeout_s, got);
        if (got != vpnapi::kMessage)
            return Reply::Nothing;
        const auto b = vpnapi::vpncomm_msg_body(c.user_auth.get());
        if (vpnapi::vpncomm_msg_type(c.user_auth.get()) !=
                vpnapi::type_value(vpnapi::MessageType::UserAuth) ||
            b.empty())
            return Reply::Broken;
        body.assign(b.begin(), b.end());
        return Reply::Answer;
    }
    void close(ConfigData& c) override {
        if (c.user_auth)
            vpnapi::vpncomm_free(c.user_auth, true);
        c.user_auth.reset();
    }
    bool download_params(const std::array<std::uint8_t, cfg::kDownloadParamsSize>& body,
                         int timeout_s) override {
        vpnapi::ConnHandle conn;
        vpnapi::SendArguments a;
        a.body = body;
        return vpnapi::vpncomm_send_by_type(kClient, vpnapi::type_value(vpnapi::MessageType::DownloadParams),
                                            &conn, a, timeout_s, true) == vpnapi::kOk;
    }
};

// One question to the user and the attribute that carries its answer back.
struct Question {
    std::string prompt;
    std::uint32_t flags = 0;
    std::uint16_t answer_type = 0;
    std::string answer;
};

// The handlers of one received payload, on the worker inside IKMPReceive for the record.
class Handler {
  public:
    Handler(Daemon& d, IsaRecord& isa, ConfigData& c) : d_(d), isa_(isa), c_(c) {}
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    ~Handler() { wipe(answer); }  // it may hold the user's login answer

    void xauth(const cfg::Payload& p);
    void settings(const cfg::Payload& p);
    void nat(const cfg::Payload& p);
    void standard(const cfg::Payload& p);

    std::vector<std::uint8_t> answer;

  private:
    // The port this daemon sends from, which the gateway sees unless a NAT changed it.
    std::uint16_t local_port() const { return d_.local_ike_port(); }
    bool identifier_matches(const cfg::Payload& p, msg::Id mismatch);
    ConsoleLink::Sent send_prompt(ua::Kind kind, const Question& q, int timeout_s = kPromptSendTimeout);
    // Asks the user one question: false when the exchange must end without an answer.
    bool ask(Question& q, bool& stop);
    void tell_console(ua::Kind kind, int timeout_s, bool close);
    void gateway_settings_request(const cfg::Payload& p);
    void settings_reply(const cfg::Payload& p);
    void add_pushed_filters(const std::vector<cfg::FilterEntry>& entries);
    void add_pushed_tunnel(const cfg::TunnelEntry& e);

    Daemon& d_;
    IsaRecord& isa_;
    ConfigData& c_;
};

bool Handler::identifier_matches(const cfg::Payload& p, msg::Id mismatch) {
    if (p.identifier == c_.counter)
        return true;
    report(mismatch, {arg::text(param::Slot1, gateway_text(isa_)), arg::integer(param::Slot2, p.identifier),
                      arg::integer(param::Slot3, c_.counter)});
    return false;
}

ConsoleLink::Sent Handler::send_prompt(ua::Kind kind, const Question& q, int timeout_s) {
    ua::Message m{kind, q.flags, c_.method, q.prompt, isa_.remote_address};
    return d_.console->send_user_auth(c_, ua::encode(m), timeout_s);
}

void Handler::tell_console(ua::Kind kind, int timeout_s, bool close) {
    if (send_prompt(kind, Question{}, timeout_s) != ConsoleLink::Sent::Yes)
        report(event::IkeXauthOutcomeUnsent, {arg::text(param::Slot1, gateway_text(isa_))});
    if (close)
        d_.console->close(c_);
}

bool Handler::ask(Question& q, bool& stop) {
    if (d_.debug >= kDebugSecrets)
        report(event::IkeXauthPrompt,
               {arg::text(param::Slot1, gateway_text(isa_)), arg::text(param::Slot2, q.prompt)});
    if (const auto sent = send_prompt(ua::Kind::Prompt, q); sent != ConsoleLink::Sent::Yes) {
        report(sent == ConsoleLink::Sent::NoConnection ? event::IkeXauthNoConsole : event::IkeXauthSendFailed,
               {arg::text(param::Slot1, gateway_text(isa_))});
        stop = true;
        return true;
    }
    std::vector<std::uint8_t> body;
    switch (d_.console->receive_user_auth(c_, kAnswerWait, body)) {
        case ConsoleLink::Reply::Nothing:
            report(event::IkeXauthUnanswered, {arg::text(param::Slot1, gateway_text(isa_))});
            tell_console(ua::Kind::Failure, kCancelSendTimeout, true);
            stop = true;
            return true;
        case ConsoleLink::Reply::Broken:
            return false;
        case ConsoleLink::Reply::Answer:
            break;
    }
    auto text = ua::answer_text(body);
    wipe(body);
    if (!text)
        return false;
    q.answer = *text;
    wipe(*text);
    // The answer is a secret: only its length is logged.
    if (d_.debug >= kDebugSecrets)
        report(event::IkeXauthAnswered,
               {arg::text(param::Slot1, gateway_text(isa_)),
                arg::integer(param::Slot2, static_cast<std::int32_t>(q.answer.size()))});
    return true;
}

void Handler::xauth(const cfg::Payload& p) {
    if (p.kind == Kind::Reply || p.kind == Kind::Ack) {
        // The answer to an XAUTH request of ours. This client sends none, so no data of its own
        // waits for one: an ACK ends the login, a REPLY the step.
        if (!identifier_matches(p, event::IkeXauthIdMismatch))
            return;
        if (p.kind == Kind::Ack)
            isa_.saved_status = status::XauthDone;
        else
            isa_.saved_status = status::Done;
        if (isa_.kit)
            isa_.kit->empty_packet();
        return;
    }
    isa_.pending_event = kPendingXauth;
    if (p.kind == Kind::Set) {
        const auto* s = p.find(attr::XauthStatus);
        const std::uint32_t value = s && s->number() ? *s->number() : 0;
        if (d_.debug >= kDebugSecrets)
            report(event::IkeXauthStatus, {arg::text(param::Slot1, gateway_text(isa_)),
                                           arg::integer(param::Slot2, static_cast<std::int32_t>(value))});
        tell_console(value == kXauthStatusOk ? ua::Kind::Success : ua::Kind::Failure, kPromptSendTimeout,
                     true);
        answer = cfg::Builder(Kind::Ack, p.identifier).finish();
        if (value != 0) {
            isa_.saved_status = status::XauthDone;
            c_.counter = 0;
        } else {
            report(event::IkeXauthRefused, {arg::text(param::Slot1, gateway_text(isa_))});
            isa_.saved_status = status::Failed;
        }
        return;
    }
    // A request: each asked item is a question of its own, in this order, and every answer goes back.
    bool name = false, password = false, passcode = false;
    std::string message, challenge;
    for (const auto& a : p.attributes) {
        switch (a.type) {
            case attr::XauthType:
                c_.method = std::string(cfg::method_name(a.basic ? a.value : a.number().value_or(0)));
                break;
            case attr::XauthUserName:
                name = true;
                break;
            case attr::XauthPassword:
                password = true;
                break;
            case attr::XauthPasscode:
                passcode = true;
                break;
            case attr::XauthMessage:
                message = a.text();
                break;
            case attr::XauthChallenge:
                challenge = a.text();
                break;
            default:
                break;
        }
    }
    const std::string password_prompt = "Enter " + c_.method + " Password:";
    std::vector<Question> questions;
    if (name)
        questions.push_back({"Enter Username:", 0, attr::XauthUserName, {}});
    for (const auto& [asked, type] :
         {std::pair{password, attr::XauthPassword}, std::pair{passcode, attr::XauthPasscode}})
        if (asked)
            questions.push_back(
                {challenge.empty() ? password_prompt : challenge, ua::kPasswordFlags, type, {}});
    if (questions.empty() && !challenge.empty())
        questions.push_back({challenge, 0, attr::XauthChallenge, {}});
    if (questions.empty())
        questions.push_back({message, 0, attr::XauthMessage, {}});
    bool stop = false;
    for (auto& q : questions) {
        if (stop)
            break;
        if (!ask(q, stop)) {
            for (auto& done : questions)
                wipe(done.answer);
            return;  // the exchange fails without an answer
        }
    }
    cfg::Builder reply(Kind::Reply, p.identifier);
    reply.basic(attr::XauthType, kXauthTypeNone);
    for (auto& q : questions) {
        reply.text(q.answer_type, q.answer);
        if (q.answer_type == attr::XauthUserName)
            c_.user_name = q.answer;
        wipe(q.answer);
    }
    answer = reply.finish();
    isa_.saved_status = status::AnswerReady;
}

void Handler::settings(const cfg::Payload& p) {
    if (p.kind == Kind::Request)
        gateway_settings_request(p);
    else if (p.kind == Kind::Reply)
        settings_reply(p);
}

void Handler::gateway_settings_request(const cfg::Payload& p) {
    isa_.pending_event = kPendingGatewaySettings;
    if (!c_.settings_received) {
        // What this host reports of its own: the user records' tunnels and their filters, of
        // which this system keeps none.
        c_.settings_received = true;
        c_.tunnels_to_report.clear();
        c_.filters_to_report.clear();
    }
    // The user group's settings: none in this system, so zeros and no threshold.
    const cfg::Settings own;
    cfg::Builder reply(Kind::Reply, p.identifier);
    for (const auto& a : p.attributes) {
        if (a.type == attr::Ip4Dns)
            reply.word(a.type, own.dns[0]);
        else if (a.type == attr::Ip4Nbns)
            reply.word(a.type, own.wins[0]);
        else if (a.type == attr::GatewaySetting)
            reply.word(a.type, own.gateway_setting);
        else if (a.type == attr::ConnectThreshold)
            reply.word(a.type, own.connect_threshold);
    }
    auto put = [&](std::uint16_t type, auto& list) {
        using Entry = typename std::decay_t<decltype(list)>::value_type;
        const std::size_t fit = std::min(list.size(), reply.room() / sizeof(Entry));
        if (list.empty())
            return;
        std::vector<std::uint8_t> bytes(fit * sizeof(Entry));
        for (std::size_t i = 0; i < fit; ++i)
            wire::store(bytes, i * sizeof(Entry), list[i]);
        reply.variable(type, bytes);
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(fit));
        if (!list.empty())
            reply.basic(attr::More, type);
    };
    put(attr::Filters, c_.filters_to_report);
    put(attr::Tunnels, c_.tunnels_to_report);
    answer = reply.finish();
    isa_.saved_status =
        c_.filters_to_report.empty() && c_.tunnels_to_report.empty() ? status::Done : status::Continue;
}

void Handler::add_pushed_filters(const std::vector<cfg::FilterEntry>& entries) {
    auto& filters = d_.policy.filters;
    std::lock_guard number_guard(d_.policy.filter_number_lock);
    // The gateway's filters of an earlier connection go before the first batch; a batch that
    // continues the list adds to it.
    if (!c_.filters_replaced) {
        c_.filters_replaced = true;
        std::lock_guard guard(filters.lock);
        std::erase_if(filters.rows, [&](const auto& row) { return row.first.first == isa_.remote_address; });
    }
    for (const auto& e : entries) {
        std::optional<std::uint16_t> number;
        {
            std::lock_guard guard(filters.lock);
            for (int n = kPushedFilterHighest; n >= 0 && !number; --n)
                if (std::none_of(filters.rows.begin(), filters.rows.end(),
                                 [&](const auto& row) { return row.second->local_number == n; }))
                    number = static_cast<std::uint16_t>(n);
        }
        if (!number) {
            report(event::IkePushedFilterNoNumber, {arg::text(param::Slot1, gateway_text(isa_))});
            report(event::IkePushedFilterFailed, {arg::text(param::Slot1, gateway_text(isa_))});
            continue;
        }
        auto f = std::make_shared<Filter>();
        f->owner = isa_.remote_address;
        f->action = e.action;
        f->owner_number = e.number;
        f->local_number = *number;
        f->src_low = e.source_low;
        f->src_high = e.source_high;
        f->dst_low = e.destination_low;
        f->dst_high = e.destination_high;
        f->protocol = e.protocol;
        f->flags = e.protocol_flags;
        d_.policy.insert_filter(std::move(f));
    }
}

void Handler::add_pushed_tunnel(const cfg::TunnelEntry& e) {
    const auto& universal = d_.policy.universal;
    if (!universal || !universal->vpn) {
        report(event::IkePushedTunnelFailed, {arg::text(param::Slot1, gateway_text(isa_))});
        return;
    }
    auto vpn = std::make_shared<VpnPolicy>(*universal->vpn);
    vpn->name = "pushed " + net_text(e.network, e.mask);
    vpn->mode = static_cast<VpnMode>(e.mode);
    vpn->ah = e.ah;
    vpn->esp = e.esp;
    vpn->compression = e.compression;
    auto one = [](std::uint8_t code) {
        AlgList l;
        if (code != alg::None) {
            l.count = 1;
            l.codes[0] = code;
        }
        return l;
    };
    vpn->ciphers = one(e.cipher);
    vpn->hashes = one(e.hash);
    vpn->compressions = one(e.compression_code);
    vpn->pfs = e.pfs_group != 0 ? 1 : 0;
    vpn->groups = one(e.pfs_group);
    vpn->redirect = 0;
    vpn->filter = 0;
    if (const std::uint32_t sender = e.filter; sender != 0) {
        if (const auto f = d_.policy.find_filter(isa_.remote_address, static_cast<std::uint16_t>(sender)))
            vpn->filter = f->local_number;
        else
            report(event::IkePushedFilterUnknown,
                   {arg::text(param::Slot1, gateway_text(isa_)),
                    arg::integer(param::Slot2, static_cast<std::int32_t>(sender))});
    }
    vpn->life = e.life;
    vpn->volume = e.volume;
    vpn->inactivity = e.inactivity;
    vpn->change = kUnchanged;
    vpn->stale = 0;
    for (auto& r : d_.sa.isas())
        if (r.get() == &isa_) {
            if (const auto psa = d_.sa.create_psa_pushed(r, std::move(vpn), e.network, e.mask,
                                                         d_.settings.enable_udp_encap))
                report(event::IkeTunnelPushed, {arg::text(param::Slot1, gateway_text(isa_)),
                                                arg::text(param::Slot2, net_text(e.network, e.mask)),
                                                arg::hex(param::Slot3, psa->tunnel_id)});
            else
                report(event::IkePushedTunnelFailed, {arg::text(param::Slot1, gateway_text(isa_))});
            return;
        }
    report(event::IkePushedTunnelFailed, {arg::text(param::Slot1, gateway_text(isa_))});
}

void Handler::settings_reply(const cfg::Payload& p) {
    if (!identifier_matches(p, event::IkeConfigIdMismatch))
        return;
    c_.settings_received = true;
    cfg::Settings got;
    got.gateway = isa_.remote_address;
    std::size_t dns = 0, wins = 0, tunnels = 0;
    std::uint32_t again = 0;
    auto bad = [&](const cfg::Attribute& a) {
        report(event::IkeConfigBadValue,
               {arg::text(param::Slot1, gateway_text(isa_)), arg::integer(param::Slot2, a.type)});
    };
    for (const auto& a : p.attributes) {
        if (!a.basic && a.bytes.empty()) {
            bad(a);
            continue;
        }
        switch (a.type) {
            case attr::Ip4Dns:
            case attr::Ip4Nbns: {
                const auto v = a.number();
                if (!v) {
                    bad(a);
                    break;
                }
                auto& servers = a.type == attr::Ip4Dns ? got.dns : got.wins;
                auto& n = a.type == attr::Ip4Dns ? dns : wins;
                // A third server replaces the second.
                servers[std::min(n, kMaxServers - 1)] = *v;
                ++n;
                got.any = true;
                break;
            }
            case attr::GatewaySetting:
            case attr::ConnectThreshold: {
                const auto v = a.number();
                if (!v) {
                    bad(a);
                    break;
                }
                (a.type == attr::GatewaySetting ? got.gateway_setting : got.connect_threshold) = *v;
                got.any = true;
                break;
            }
            case attr::Filters: {
                const auto list = cfg::entries<cfg::FilterEntry>(a.bytes);
                if (!list)
                    bad(a);
                else
                    add_pushed_filters(*list);
                break;
            }
            case attr::Tunnels: {
                const auto list = cfg::entries<cfg::TunnelEntry>(a.bytes);
                if (!list) {
                    bad(a);
                    break;
                }
                for (const auto& e : *list)
                    add_pushed_tunnel(e);
                tunnels += list->size();
                break;
            }
            case attr::More:
                if (a.value == attr::Filters)
                    again |= kAskFilters;
                else if (a.value == attr::Tunnels)
                    again |= kAskTunnels;
                break;
            default:
                break;
        }
    }
    if (got.any && !d_.console->download_params(cfg::encode(got), kParamsTimeout)) {
        report(event::IkeDownloadParamsFailed, {arg::text(param::Slot1, gateway_text(isa_))});
        isa_.saved_status = status::Failed;
        return;
    }
    if (d_.debug)
        report(event::IkeSettingsReceived,
               {arg::text(param::Slot1, gateway_text(isa_)),
                arg::integer(param::Slot2, static_cast<std::int32_t>(tunnels)),
                arg::integer(param::Slot3, static_cast<std::int32_t>(got.connect_threshold))});
    if (again) {
        request_settings(d_, isa_, again);
        return;
    }
    isa_.saved_status = status::Done;
    if (isa_.kit)
        isa_.kit->empty_packet();
}

void Handler::nat(const cfg::Payload& p) {
    if (p.kind == Kind::Request) {
        cfg::NatReport own{};
        own.local_address = isa_.local_address;
        own.local_port = local_port();
        own.gateway_address = isa_.remote_address;
        own.gateway_port = isa_.remote_port;
        cfg::Builder reply(Kind::Reply, p.identifier);
        reply.variable(attr::NatReport, {reinterpret_cast<const std::uint8_t*>(&own), sizeof(own)});
        answer = reply.finish();
        isa_.saved_status = status::AnswerToSend;
        return;
    }
    if (p.kind != Kind::Reply || !identifier_matches(p, event::IkeConfigIdMismatch))
        return;
    const auto* a = p.find(attr::NatReport);
    std::optional<cfg::NatReport> view;
    if (a)
        view = wire::ByteReader(a->bytes).read<cfg::NatReport>();
    if (!a || !view || a->bytes.size() != sizeof(cfg::NatReport)) {
        report(event::IkeConfigBadValue,
               {arg::text(param::Slot1, gateway_text(isa_)), arg::integer(param::Slot2, attr::NatReport)});
        return;
    }
    // The gateway's view of this host against this host's own.
    const bool local_same =
        view->local_address.get() == isa_.local_address && view->local_port.get() == local_port();
    const bool gateway_same =
        view->gateway_address.get() == isa_.remote_address && view->gateway_port.get() == isa_.remote_port;
    isa_.nat_state = !local_same ? kNatBehind : gateway_same ? kNatNone : kNatPeerTranslated;
    isa_.saved_status = status::NatDone;
}

void Handler::standard(const cfg::Payload& p) {
    if (p.kind != Kind::Request)
        return;
    isa_.pending_event = kPendingGatewaySettings;
    // The user group's addresses: none in this system.
    constexpr std::uint32_t kNone = 0;
    cfg::Builder reply(Kind::Reply, p.identifier);
    for (const auto& a : p.attributes) {
        if (a.basic) {
            report(event::IkeConfigBasicRefused,
                   {arg::text(param::Slot1, gateway_text(isa_)), arg::integer(param::Slot2, a.type)});
            continue;
        }
        switch (a.type) {
            case attr::Ip4Address:
            case attr::Ip4Netmask:
            case attr::Ip4Dns:
            case attr::Ip4Nbns:
            case attr::Ip4Dhcp:
                reply.word(a.type, kNone);
                break;
            case attr::AddressExpiry:
                reply.word(a.type, isa_.ike ? isa_.ike->lifetime * kSecondsPerMinute : 0);
                break;
            case attr::AppVersion:
                reply.text(a.type, d_.vendor_text);
                break;
            case attr::Ip4Subnet:
                report(event::IkeConfigSubnetRefused, {arg::text(param::Slot1, gateway_text(isa_))});
                break;
            default:
                if (a.type >= attr::FirstUnsupported && a.type <= attr::LastUnsupported)
                    report(event::IkeConfigUnsupported,
                           {arg::text(param::Slot1, gateway_text(isa_)), arg::integer(param::Slot2, a.type)});
                break;
        }
    }
    answer = reply.finish();
    isa_.saved_status = status::Done;
}

}  // namespace

ConfigData::~ConfigData() {
    wipe(user_name);
    if (user_auth)
        vpnapi::vpncomm_free(user_auth, true);
}

std::shared_ptr<ConsoleLink> channel_console() {
    return std::make_shared<ChannelConsole>();
}

void handle_config_payload(Daemon& d, const std::shared_ptr<IsaRecord>& record, wire::Bytes payload,
                           kmp::Buffer* out) {
    auto& isa = *record;
    if (d.debug > kDebugTrace)
        report(event::IkeConfigReceived, {arg::text(param::Slot1, gateway_text(isa))});
    if (out)
        kmp::IKMPCopyBuffer(out, nullptr, 0);
    if (isa.config)
        isa.config->pending.clear();
    isa.config_state = kConfigRunning;
    isa.saved_status = status::Failed;
    isa.config_handled = true;
    if (!isa.phase1_done) {
        report(event::IkeConfigBeforePhase1, {arg::text(param::Slot1, gateway_text(isa))});
        return;
    }
    const auto read = cfg::read_payload(payload);
    if (!read.payload) {
        if (read.error == cfg::ReadError::BadKind)
            report(event::IkeConfigBadKind,
                   {arg::text(param::Slot1, gateway_text(isa)),
                    arg::integer(param::Slot2, payload.size() > 4 ? payload[4] : 0)});
        else
            report(event::IkeConfigOverrun, {arg::text(param::Slot1, gateway_text(isa))});
        return;
    }
    const auto& p = *read.payload;
    const cfg::Class c = p.classify();
    if (!isa.config)
        isa.config = std::make_shared<ConfigData>();
    if (c == cfg::Class::Nat && isa.gateway_kind != kGatewayPlain && isa.gateway_kind != kGatewayMaker) {
        report(event::IkeNatReportRefused, {arg::text(param::Slot1, gateway_text(isa))});
        return;
    }
    if (isa.pending_event == static_cast<std::uint32_t>(Event::Download) && c == cfg::Class::Xauth) {
        isa.pending_event = kPendingXauth;
        if (d.debug)
            report(event::IkeXauthBeforeSettings, {arg::text(param::Slot1, gateway_text(isa))});
    }
    Handler h(d, isa, *isa.config);
    switch (c) {
        case cfg::Class::Xauth:
            h.xauth(p);
            break;
        case cfg::Class::Settings:
            h.settings(p);
            break;
        case cfg::Class::Nat:
            h.nat(p);
            break;
        case cfg::Class::Standard:
            // A reply with DNS and WINS servers only answers our own settings request.
            if (p.kind == Kind::Reply)
                h.settings(p);
            else
                h.standard(p);
            break;
    }
    if (isa.saved_status == status::Done)
        isa.config->counter = 0;
    if (isa.saved_status != status::AnswerReady && isa.saved_status != status::Continue && isa.kit)
        kmp::IKMPClearNegList(isa.kit->negotiated);
    if (!h.answer.empty() && out)
        kmp::IKMPCopyBuffer(out, h.answer.data(), static_cast<std::uint32_t>(h.answer.size()));
    if (d.debug)
        report(event::IkeConfigHandled,
               {arg::text(param::Slot1, gateway_text(isa)),
                arg::integer(param::Slot2, static_cast<std::int32_t>(isa.saved_status))});
}

void request_settings(Daemon&, IsaRecord& isa, std::uint32_t bits) {
    if (!(bits & (kAskTunnels | kAskFilters))) {
        isa.saved_status = status::Done;
        return;
    }
    if (!isa.config)
        isa.config = std::make_shared<ConfigData>();
    auto& c = *isa.config;
    const bool maker = isa.gateway_kind == kGatewayMaker;
    cfg::Builder request(Kind::Request, ++c.counter);
    if (!c.settings_received) {
        request.ask(attr::Ip4Dns);
        request.ask(attr::Ip4Nbns);
        if (maker) {
            request.ask(attr::GatewaySetting);
            request.ask(attr::ConnectThreshold);
        }
    }
    if (maker && (bits & kAskFilters))
        request.ask(attr::Filters);
    if (maker && (bits & kAskTunnels))
        request.ask(attr::Tunnels);
    c.pending = request.finish();
    isa.saved_status = status::Continue;
}

void request_nat_report(IsaRecord& isa) {
    if (!isa.config)
        isa.config = std::make_shared<ConfigData>();
    auto& c = *isa.config;
    cfg::Builder request(Kind::Request, ++c.counter);
    request.ask(attr::NatReport);
    c.pending = request.finish();
    isa.saved_status = status::Continue;
}

bool has_pending_config(const IsaRecord& isa) {
    return isa.config && !isa.config->pending.empty();
}

kmp::Result start_config_exchange(IsaRecord& isa) {
    if (!has_pending_config(isa) || !isa.kit || !isa.kit->context)
        return kmp::result::BadArgument;
    auto& c = *isa.config;
    kmp::Buffer* attributes = nullptr;
    kmp::IKMPAllocateBuffer(&attributes);
    kmp::IKMPCopyBuffer(attributes, c.pending.data(), static_cast<std::uint32_t>(c.pending.size()));
    c.pending.clear();
    isa.kit->empty_packet();
    const kmp::Result r =
        kmp::IKMPInitiateConfigMode(isa.kit->context, &isa.exchange, attributes, isa.kit->packet);
    kmp::IKMPReleaseBuffer(&attributes);
    if (!kit_ok(r))
        return r;
    const auto message = isa.kit->message();
    if (message.size() > kKitPacketMax) {
        report(event::IkeConfigTooLong, {arg::text(param::Slot1, gateway_text(isa))});
        isa.kit->empty_packet();
        return kmp::result::BadArgument;
    }
    // The kit's packet stays in the record: the exchange sends it, and resends it, from there.
    return r;
}

void clear_config_data(Daemon& d, IsaRecord& isa) {
    if (isa.config) {
        d.console->close(*isa.config);
        isa.config.reset();
    }
    isa.config_state = 0;
}

}  // namespace korvell::ikehostd
