// The state machine that every IKE exchange of the daemon runs on a worker thread: which exchange
// to start, feeding datagrams to the kit, sending its answers with resends, reacting to the
// status the kit reports, and harvesting a finished quick mode into a tunnel for the tunnel daemon.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <utility>

#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/kit_callbacks.h"
#include "daemons/ikehostd/proposals.h"
#include "daemons/ikehostd/tunnel.h"
#include "lib/libuser/iflist.h"
#include "lib/libvpn/report.h"
#include "platform/shared_file.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using kmp::Status;
using vpn::report;
using namespace std::chrono_literals;

constexpr std::size_t kProbeLength = 28;
constexpr std::size_t kExchangeTypeOffset = 18;
constexpr std::uint8_t kProbeExchange = 6;
constexpr int kRekeyRetries = 3;
// How long after its quick mode a tunnel's SAs are deleted at the gateway at the soonest.
constexpr auto kInstallGrace = std::chrono::seconds(1);
// How long the next exchange waits after the last message of a phase 1 begun here (aggressive
// mode ends with ours, which the gateway never answers). A gateway that takes the next message
// first ignores it while its phase 1 is incomplete, and the exchange waits out a whole retransmit.
constexpr auto kPhase1Grace = std::chrono::milliseconds(200);
// A Delete that takes a slot of its own waits a little for an exchange with the gateway to end.
constexpr int kRevertSlotAttempts = 5;  // a second apart
constexpr std::uint32_t kSpiBytes = 4;
constexpr std::uint32_t kCookieBytes = 16;
constexpr std::uint32_t kJitterSpan = 500;
constexpr std::uint32_t kDirectionBoth = 2;
// The peer-recovery file lists gateways and networks, nothing secret.
constexpr mode_t kRecoveryFileMode = 0644;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ok(kmp::Result r) {
    return !kmp::failed(r);
}

std::string error_text(kmp::Result r) {
    return std::to_string(r) + " " + kmp::IKMPGetErrString(r);
}

// False for a datagram that answers nothing: a repeat of the gateway's, or an informational
// message (a notification that the kit took, a delete) that an exchange begun here reads past:
// the message that waits for its answer is sent again when the answer does not come. A
// notification that the kit could not take ends the exchange, or begins its phase 1 anew with a
// message of its own, so what waited then is not sent again.
bool moves_on(Status status, kmp::Result result) {
    switch (status) {
        case Status::Duplicate:
        case Status::IsakmpDelete:
        case Status::ProtocolDelete:
            return false;
        case Status::IsakmpNotify:
        case Status::IsakmpError:
        case Status::ProtocolNotify:
        case Status::ProtocolError:
            return kmp::failed(result);
        default:
            return true;
    }
}

bool started_here(Event e) {
    return e != Event::Datagram;
}

using Cookies = std::array<std::uint8_t, kCookieBytes>;

// An ISAKMP SA's cookies, the initiator's then the responder's.
Cookies cookies_of(const kmp::Exchange& exchange) {
    Cookies cookies{};
    std::copy(exchange.initiator_cookie.begin(), exchange.initiator_cookie.end(), cookies.begin());
    std::copy(exchange.responder_cookie.begin(), exchange.responder_cookie.end(),
              cookies.begin() + kCookieBytes / 2);
    return cookies;
}

// The same cookies as the four identification words by which the kit names the SA.
std::array<std::uint32_t, 4> sa_id(const Cookies& cookies) {
    std::array<std::uint32_t, 4> id{};
    std::memcpy(id.data(), cookies.data(), kCookieBytes);
    return id;
}

// Copies an identity of ours into a kit identity. It fails only without the kit's buffer, which
// a ready peer has (its making reported the lack), so no event of its own is needed.
int map_identity(const Identity& id, kmp::Identity& out) {
    out.type = id.type;
    out.protocol = 0;
    out.port = 0;
    if (!out.data)
        return -1;
    return ok(kmp::IKMPCopyBuffer(out.data, id.data.data(), static_cast<std::uint32_t>(id.data.size()))) ? 0
                                                                                                         : -1;
}

// A kit identity of a protected network: one address, or an address and a mask.
struct Network {
    std::uint32_t address = 0, mask = 0;
};
std::optional<Network> network_of(const kmp::Identity& id) {
    const std::uint8_t* d = kmp::IKMPBufferData(id.data);
    const std::uint32_t n = kmp::IKMPBufferLength(id.data);
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(d[at]) << 24 | static_cast<std::uint32_t>(d[at + 1]) << 16 |
               static_cast<std::uint32_t>(d[at + 2]) << 8 | d[at + 3];
    };
    if (id.type == kIdIpv4Addr && n == 4)
        return Network{word(0), kAllOnes};
    if (id.type == kIdIpv4AddrSubnet && n == 8)
        return Network{word(0), word(4)};
    return std::nullopt;
}

// A notification payload as it travels, with its generic header (RFC 2408 3.14).
struct NotifyHeader {
    std::uint8_t next;
    std::uint8_t reserved;
    wire::be16 length;
    wire::be32 doi;
    std::uint8_t protocol;
    std::uint8_t spi_size;
    wire::be16 type;
};
static_assert(sizeof(NotifyHeader) == 12);

// The maker's liveness probe: a bare ISAKMP header (RFC 2408 3.1) of exchange type 6.
struct ProbeHeader {
    std::array<std::uint8_t, kCookieBytes> cookies;
    std::uint8_t next;
    std::uint8_t version;
    std::uint8_t exchange_type;
    std::uint8_t flags;
    wire::be32 message_id;
    wire::be32 length;
};
static_assert(sizeof(ProbeHeader) == kProbeLength);
constexpr std::uint8_t kIsakmpVersion = 0x10;

// What a gateway's error notification (RFC 2408 3.14.1) tells the user.
std::string notify_text(std::uint16_t type) {
    static constexpr struct {
        std::uint16_t type;
        const char* text;
    } kTexts[] = {
        {14, "no proposal in common (NO-PROPOSAL-CHOSEN): make the IKE and VPN policies match the gateway's"},
        {24, "authentication failed (AUTHENTICATION-FAILED): check the pre-shared key or the certificate"},
        {18, "our identity is refused (INVALID-ID-INFORMATION): check the local PHASE1_ID"},
        {9, "our certificate is refused (INVALID-CERTIFICATE): check the profile and the gateway's CA"},
        {23, "our signature is refused (INVALID-SIGNATURE)"},
        {16, "a payload is malformed (PAYLOAD-MALFORMED)"},
        {17, "our key exchange is refused (INVALID-KEY-INFORMATION)"},
    };
    for (const auto& row : kTexts)
        if (row.type == type)
            return row.text;
    return "notification type " + std::to_string(type);
}

struct ScopedList {
    kmp::ProposalList* list = nullptr;
    kmp::TransformList* transforms = nullptr;
    kmp::Buffer* buffer = nullptr;
    ScopedList() {
        kmp::IKMPCreateRequestProposalList(&list);
        kmp::IKMPCreateTransformList(&transforms);
        kmp::IKMPAllocateBuffer(&buffer);
    }
    ~ScopedList() {
        kmp::IKMPReleaseRequestProposalList(&list);
        kmp::IKMPReleaseTransformList(&transforms);
        kmp::IKMPReleaseBuffer(&buffer);
    }
};

// The SAs at the gateway that a keyed tunnel's quick mode made, as a Delete names them, taken
// before the record changes: a later offer that was refused has since cleared the record's codes
// and its own SPIs, not the gateway's.
struct GatewaySas {
    std::uint32_t tunnel_id = 0;
    std::uint8_t protocol = 0;
    std::uint32_t spi = 0;  // none: nothing to delete
    std::chrono::steady_clock::time_point keyed_at{};
};

GatewaySas gateway_sas(const PsaRecord& psa) {
    const bool esp = psa.esp_present != 0;
    return {psa.tunnel_id, esp ? kmp::protocol::Esp : kmp::protocol::Ah,
            esp ? psa.peer_esp_spi : psa.peer_ah_spi, psa.keyed_at};
}

}  // namespace

// One run of the state machine, with what it keeps between its steps.
struct Run {
    Event event;
    std::uint32_t tunnel_id;
    int slot;
    std::shared_ptr<IsaRecord> isa;
    std::shared_ptr<PsaRecord> psa;
    int retries_left = 0;
    int sends = 0;
    int datagrams = 0;
    bool delete_previous = false;
    bool answered = false;  // the gateway answered at least once
    std::array<std::uint8_t, kCookieBytes> previous{};
    std::vector<std::uint8_t> body;  // of the request that started the run
    bool went_on = false;            // the request went on after phase 1 and configuration mode
    // The last message sent here that waits for its answer; a resent datagram of the gateway
    // does not answer it.
    std::vector<std::uint8_t> outstanding;
    // The SA of a finished quick mode whose tunnel could not be built: the gateway holds it, and
    // it goes there once the harvest has let the lock go.
    std::optional<GatewaySas> unused_sa;
    // Negotiated anew once already after the gateway deleted the ISAKMP SA that the run went under.
    bool renegotiated = false;
};

namespace {

// Outcomes of a reaction to the kit's status.
enum class Next { ReadOn, Success, Failure, Restart };

// An exchange that the gateway started ends as what its pending event says it became.
Event ended_as(const Run& run) {
    if (started_here(run.event) || !run.isa)
        return run.event;
    switch (run.isa->pending_event) {
        case kPendingGatewayNegotiation:
        case kPendingGatewaySettings:
        case kPendingXauth:
            return static_cast<Event>(run.isa->pending_event);
        default:
            return run.event;
    }
}

}  // namespace

bool Daemon::start_worker(Event e, std::uint32_t tunnel_id, int slot, std::function<void(int)> done,
                          std::vector<std::uint8_t> body) {
    return launch([this, e, tunnel_id, slot, done = std::move(done), body = std::move(body)] {
        const int result = state_machine(e, tunnel_id, slot, body);
        if (done)
            done(result);
    });
}

int Daemon::create_peer_context(const std::shared_ptr<IsaRecord>& isa) {
    if (isa->kit && isa->kit->context)
        return 0;
    if (kit.check(isa->method) != 0) {
        report(event::IkePeerContextKitOff, {arg::text(param::Slot1, dotted(isa->remote_address)),
                                             arg::text(param::Slot2, "create_peer_context")});
        return -1;
    }
    if (!kit.session) {
        report(event::IkeNoKitSession);
        return -1;
    }
    auto peer = std::make_shared<KitPeer>();
    if (!peer->ready() || map_identity(isa->local_id, peer->local) != 0 ||
        map_identity(isa->remote_id, peer->remote) != 0)
        return -1;
    peer->session = kit.session;
    const kmp::Result r =
        kmp::IKMPCreatePeerCxt(&peer->context, kit.session, &peer->local, &peer->remote,
                               kit.shared_key_file(), kit.default_password, id_callback, proposal_callback);
    if (!ok(r)) {
        report(event::IkeNoPeerContext, {arg::text(param::Slot1, error_text(r))});
        return -1;
    }
    // Our vendor-payload reader keeps what it learns in the peer's record: it needs no area.
    kmp::IKMPSetNPPayloadCallback(peer->context, np_payload_callback, nullptr);
    kmp::IKMPSetMakePayloadCallback(peer->context, make_payload_callback);
    kmp::IKMPSetConfigModeCallback(peer->context, config_mode_callback);
    isa->jitter_ms = (isa->remote_address * 2654435761u) % kJitterSpan;
    isa->kit = std::move(peer);
    register_peer(isa->kit->context, this, isa);
    return 0;
}

namespace {

// The sending half of a run: each send goes through the run's slot.
class Exchange {
  public:
    Exchange(Daemon& d, Run& run) : d_(d), run_(run) {}

    int send_once(std::span<const std::uint8_t> data) {
        ++run_.sends;
        if (data.empty())
            return 0;
        const int n = d_.dispatcher->send(run_.slot, d_.settings.timeout, data);
        if (n < 1) {
            report(event::IkeSendOnceFailed, {arg::text(param::Slot1, dotted(run_.isa->remote_address))});
            return -1;
        }
        return n;
    }

    // Sends and waits for an answer, sending again with growing waits.
    int send_with_retransmit(std::span<const std::uint8_t> data) {
        if (data.empty()) {
            report(event::IkeNothingToSend);
            return failed();
        }
        // Each new message gets the full number of sends.
        run_.retries_left = d_.settings.retransmissions;
        run_.outstanding.assign(data.begin(), data.end());
        ++run_.sends;
        return retransmit(true);
    }

    // Sends the outstanding message again, with the sends it has left.
    int resend() { return retransmit(false); }

    int retransmit(bool first) {
        auto& isa = *run_.isa;
        const std::vector<std::uint8_t> copy = run_.outstanding;
        while (run_.retries_left > 0) {
            if (!first)
                std::this_thread::sleep_for(std::chrono::milliseconds(
                    (d_.settings.retransmissions - run_.retries_left) * (1000 + isa.jitter_ms)));
            first = false;
            const auto sent_at = std::chrono::steady_clock::now();
            const int n = d_.dispatcher->send(run_.slot, d_.settings.timeout, copy);
            if (n < 0) {
                report(event::IkeRetransmitSendFailed, {arg::text(param::Slot1, dotted(isa.remote_address))});
                return failed();
            }
            --run_.retries_left;
            if (n == 0)
                continue;
            const int ready = d_.dispatcher->select_read(run_.slot, isa.reply_wait);
            if (ready < 0)
                return failed();
            if (ready > 0) {
                const auto took = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - sent_at)
                                      .count();
                isa.reply_wait =
                    took >= d_.settings.timeout ? static_cast<int>(took) + 2 : d_.settings.timeout.get();
                return 0;
            }
            if (run_.retries_left == 0)
                break;
            if (d_.debug)
                report(event::IkeResending, {arg::text(param::Slot1, dotted(isa.remote_address))});
            isa.reply_wait = isa.reply_wait * 3 / 2;
        }
        report(event::IkeNoAnswer, {arg::text(param::Slot1, dotted(isa.remote_address))});
        return failed();
    }

    // An exchange whose message cannot get through is over: the kit's lists of it and the
    // configuration data that it carried go.
    int failed() {
        auto& isa = *run_.isa;
        run_.outstanding.clear();
        if (isa.kit) {
            kmp::IKMPClearNegList(isa.kit->negotiated);
            kmp::IKMPClearRequestList(isa.kit->request);
        }
        clear_config_data(d_, isa);
        return -1;
    }

    // An informational message that deletes one protocol SA at the gateway.
    void protocol_sa_delete(std::uint8_t protocol, std::uint32_t spi) {
        auto& kit = *run_.isa->kit;
        ScopedList l;
        const std::uint32_t wire_spi = htonl(spi);
        std::uint8_t bytes[kSpiBytes];
        std::memcpy(bytes, &wire_spi, kSpiBytes);
        kmp::Result r =
            kmp::IKMPAddProposalToRequestList(l.list, protocol, bytes, kSpiBytes, 1, l.transforms);
        if (ok(r))
            r = kmp::IKMPDeleteSAs(kit.context, l.list, l.buffer);
        if (!ok(r)) {
            report(event::IkeDeleteFailed, {arg::text(param::Slot1, "DeleteSAs " + error_text(r))});
            return;
        }
        send_once({kmp::IKMPBufferData(l.buffer), kmp::IKMPBufferLength(l.buffer)});
    }

    // An informational message that deletes an ISAKMP SA, named by its cookies, at the gateway:
    // only the maker's gateways are told, and only of a record of the policy files.
    void isakmp_sa_delete(const Cookies& cookies) {
        auto& isa = *run_.isa;
        if (!isa.kit || !isa.kit->context ||
            (isa.gateway_kind != kGatewayPlain && isa.gateway_kind != kGatewayMaker))
            return;
        ScopedList l;
        kmp::Result r = kmp::IKMPAddProposalToRequestList(l.list, kmp::protocol::Isakmp, cookies.data(),
                                                          kCookieBytes, 1, l.transforms);
        if (ok(r))
            r = kmp::IKMPDeleteSAs(isa.kit->context, l.list, l.buffer);
        if (!ok(r)) {
            report(event::IkeDeleteFailed, {arg::text(param::Slot1, "DeleteSAs " + error_text(r))});
            return;
        }
        if (isa.kind != SaKind::Dynamic)
            send_once({kmp::IKMPBufferData(l.buffer), kmp::IKMPBufferLength(l.buffer)});
    }

  private:
    Daemon& d_;
    Run& run_;
};

// The Delete of those SAs at the gateway, once the gateway has had the time to install them.
void delete_after_grace(Exchange& x, const GatewaySas& sas) {
    // The gateway takes the last message of our quick mode, which it never answers, in its own
    // time and may act on an informational message before it: a Delete right behind it finds
    // no SA there, and the SA that the quick mode then makes stays.
    std::this_thread::sleep_until(sas.keyed_at + kInstallGrace);
    x.protocol_sa_delete(sas.protocol, sas.spi);
}

// The Delete of those SAs at the gateway through the caller's slot or, with kOwnSlot, one taken
// for it; none without a slot.
void send_sas_delete(Daemon& d, const std::shared_ptr<IsaRecord>& isa, const std::shared_ptr<PsaRecord>& psa,
                     const GatewaySas& sas, int slot) {
    if (!sas.spi || !isa || !isa->kit || !isa->kit->context || (slot < 0 && slot != Daemon::kOwnSlot))
        return;
    const bool own_slot = slot == Daemon::kOwnSlot;
    if (own_slot)
        slot = d.dispatcher
                   ? d.dispatcher->open_slot(isa->remote_address, d.settings.isakmp_port, kRevertSlotAttempts)
                   : -1;
    if (slot < 0)
        return;
    Run run{Event::Rekey, sas.tunnel_id, slot, isa, psa, 0, 0, 0, false, false, {}, {}, false, {}, {}, false};
    Exchange x(d, run);
    delete_after_grace(x, sas);
    if (own_slot)
        d.dispatcher->release(slot, true);
}

}  // namespace

void Daemon::delete_sas_at_gateway(const std::shared_ptr<PsaRecord>& psa,
                                   const std::shared_ptr<IsaRecord>& isa, int slot) {
    send_sas_delete(*this, isa, psa, gateway_sas(*psa), slot);
}

void Daemon::revert_to_template(const std::shared_ptr<PsaRecord>& psa, const std::shared_ptr<IsaRecord>& isa,
                                int slot, bool no_add) {
    if (!psa->instance) {
        if (!no_add)
            hand_off(*psa);
        return;
    }
    const std::uint32_t old_id = psa->tunnel_id;
    const GatewaySas old_sas = gateway_sas(*psa);
    const std::string old_text = notice_text(*psa);
    // Without an id for the template the instance stays as it is, still indexed by its SPIs.
    const std::uint32_t id = sa.new_tunnel_id();
    if (!id) {
        report(event::IkeNoTunnelIdForRevert);
        return;
    }
    sa.remove_psa_spis(*psa);
    sa.retune(psa, id);
    psa->instance.reset();
    psa->wipe_keys();
    psa->esp_spi = psa->ah_spi = psa->cpi = {};
    psa->peer_esp_spi = psa->peer_ah_spi = 0;
    if (!no_add)
        hand_off(*psa);
    if (slot != kNoSlot)
        send_sas_delete(*this, isa, psa, old_sas, slot);
    psa->negotiating = false;
    if (isa)
        isa->phase1_done = 0;
    drop_tunnel(old_id, old_text);
    report(event::IkeTunnelReverted, {arg::hex(param::Slot1, id)});
}

namespace {

// What a run does, step by step; the steps share the run's records and its slot.
class Machine {
  public:
    Machine(Daemon& d, Run& run) : d_(d), run_(run), x_(d, run) {}

    int initiate();
    Next react(Status status, kmp::Result result);
    Next phase1_done();
    // After phase 1 and configuration mode, the request itself (status 8199).
    Next go_on();
    // Sends the pending configuration request as a new transaction.
    Next start_config();
    // The kit's message, or the pending configuration request in its place.
    Next send_config_or_message();
    Next config_status(std::uint32_t status);
    int harvest();
    void drop_isakmp_sa();
    void process_notifies();
    // The maker's liveness probe: a bare ISAKMP header of the transaction type.
    Next probe();
    // On a wait that brought nothing: sends the message that waits for its answer again, while
    // it has sends left; false when there is none or the gateway stays silent.
    bool resend_unanswered() {
        if (run_.outstanding.empty() || run_.retries_left <= 0)
            return false;
        if (d_.debug)
            report(event::IkeResending, {arg::text(param::Slot1, gateway())});
        return x_.resend() == 0;
    }

  private:
    Daemon& d_;
    Run& run_;
    Exchange x_;

    KitPeer& kit() { return *run_.isa->kit; }
    std::span<const std::uint8_t> message() { return kit().message(); }
    std::string gateway() { return dotted(run_.isa->remote_address); }
    // The reason of a gateway's error notification, in words.
    void gateway_refusal() {
        std::uint32_t count = 0;
        if (!ok(kmp::IKMPGetNumberOfNotifyPayloads(kit().context, &count)) || count == 0)
            return;
        kmp::Buffer* b = nullptr;
        kmp::IKMPAllocateBuffer(&b);
        if (ok(kmp::IKMPGetNotifyPayload(kit().context, 0, b))) {
            wire::ByteReader in(kmp::IKMPBufferData(b), kmp::IKMPBufferLength(b));
            if (auto header = in.read<NotifyHeader>())
                report(event::IkeGatewayRefused, {arg::text(param::Slot1, gateway()),
                                                  arg::text(param::Slot2, notify_text(header->type.get()))});
        }
        kmp::IKMPReleaseBuffer(&b);
    }
    void fail_event(kmp::Result r) {
        report(event::IkeNegotiationFailed,
               {arg::text(param::Slot1, gateway()), arg::text(param::Slot2, kmp::IKMPGetErrString(r))});
    }
};

void Machine::drop_isakmp_sa() {
    auto& isa = *run_.isa;
    if (isa.kit && isa.kit->context) {
        std::lock_guard guard(d_.state_machine_lock);
        const auto id = sa_id(cookies_of(isa.exchange));
        kmp::IKMPRemoveSA(isa.kit->context, id.data(), kDirectionBoth, kmp::protocol::Isakmp);
    }
    isa.exchange = {};
    isa.phase1_done = 0;
    if (d_.unregister_isa)
        d_.unregister_isa(isa);
}

Next Machine::probe() {
    auto& isa = *run_.isa;
    if (isa.gateway_kind != kGatewayMaker)
        return Next::Success;  // only the maker's gateway answers a probe
    isa.reply_wait = d_.settings.timeout;
    ProbeHeader header{};
    header.cookies = cookies_of(isa.exchange);
    header.version = kIsakmpVersion;
    header.exchange_type = kProbeExchange;
    header.length = static_cast<std::uint32_t>(sizeof header);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
    if (x_.send_with_retransmit({bytes, sizeof header}) != 0) {
        report(event::IkeProbeFailed, {arg::text(param::Slot1, gateway())});
        return Next::Failure;
    }
    return Next::ReadOn;
}

int Machine::initiate() {
    auto& isa = *run_.isa;
    isa.reply_wait = d_.settings.timeout;
    isa.pending_event = static_cast<std::uint32_t>(run_.event);
    {
        std::lock_guard guard(d_.state_machine_lock);
        if (d_.create_peer_context(run_.isa) != 0)
            return -1;
    }
    auto& k = kit();
    for (;;) {
        Status status{};
        kmp::Result r = kmp::result::Ok;
        k.empty_packet();
        // Only a rekey goes straight to quick mode: a download's records are new, and the
        // suspension notice goes under an ISAKMP SA of its own.
        if (!isa.phase1_done || run_.event != Event::Rekey) {
            kmp::IKMPClearRequestList(k.request);
            const auto mode =
                isa.method == AuthMethod::SharedKey ? kmp::ExchangeMode::Aggressive : kmp::ExchangeMode::Main;
            if (!isa.ike ||
                build_phase1_proposal(k.request, *isa.ike, isa.method, mode, isa.remote_address) != 0)
                return -1;
            if (d_.debug)
                report(event::IkePhase1Starting, {arg::text(param::Slot1, gateway())});
            isa.exchange = {};
            isa.vendor_sent = false;  // once in each phase 1, not once for the record
            r = kmp::IKMPInitiateISAKMPSA(k.context, k.request, mode, k.packet, &status, &isa.exchange);
        } else {
            auto& psa = *run_.psa;
            kmp::IKMPClearRequestList(k.request);
            ProposalSettings ps{d_.settings.enable_udp_encap, d_.settings.enforce_udp_encap, nullptr,
                                d_.debug, isa.remote_address};
            if (build_phase2_proposals(k.request, psa.vpn.get(), isa.nat_state, ps) != 0)
                return -1;
            kmp::IKMPClearNegList(k.negotiated);
            isa.current = run_.psa;
            psa.negotiating = true;
            const bool tunnel_mode = psa.vpn && psa.vpn->mode == VpnMode::Tunnel;
            kmp::Identity local{}, remote{};
            kmp::IKMPAllocateBuffer(&local.data);
            kmp::IKMPAllocateBuffer(&remote.data);
            map_identity(psa.local_proxy, local);
            map_identity(psa.remote_proxy, remote);
            r = kmp::IKMPInitiateProtocolSA(k.context, k.request, &isa.exchange,
                                            tunnel_mode ? &local : nullptr, tunnel_mode ? &remote : nullptr,
                                            k.packet, &status, k.negotiated);
            kmp::IKMPReleaseBuffer(&local.data);
            kmp::IKMPReleaseBuffer(&remote.data);
            if (r == kmp::result::UnknownPeerContext || r == kmp::result::NoIsakmpSa) {
                report(event::IkeQuickNeedsPhase1, {arg::text(param::Slot1, gateway())});
                isa.phase1_done = 0;
                continue;
            }
            if (!ok(r)) {
                report(event::IkeQuickStartFailed,
                       {arg::text(param::Slot1, gateway()), arg::text(param::Slot2, error_text(r))});
                return -1;
            }
        }
        if (!ok(r)) {
            fail_event(r);
            return -1;
        }
        // A configuration answer that is ready goes out like the kit's own messages.
        if (static_cast<std::uint32_t>(status) == config_status::AnswerReady)
            return x_.send_with_retransmit(message());
        switch (status) {
            case Status::Phase1Continue:
            case Status::QuickContinue:
            case Status::TransactionContinue:
                return x_.send_with_retransmit(message());
            case Status::IsakmpNotify:
            case Status::IsakmpError:
                drop_isakmp_sa();
                return -1;
            default:
                report(event::IkeInitiateStatus, {arg::integer(param::Slot1, static_cast<int>(status))});
                return -1;
        }
    }
}

void Machine::process_notifies() {
    auto& isa = *run_.isa;
    std::uint32_t count = 0;
    if (!ok(kmp::IKMPGetNumberOfNotifyPayloads(kit().context, &count)))
        return;
    // A tunnel that the gateway pushed goes; one of the policy files waits as its template.
    auto drop_pair_tunnels = [&] {
        for (auto& psa : d_.sa.psas_between(isa.local_address, isa.remote_address)) {
            if (psa->kind == SaKind::Dynamic)
                d_.sa.delete_psa(psa);
            else if (psa->instance)
                d_.revert_to_template(psa, run_.isa, Daemon::kNoSlot, false);
        }
    };
    constexpr std::uint16_t kInitialContact = 24578;
    constexpr std::size_t kNotifyMin = sizeof(NotifyHeader);
    constexpr std::size_t kCookieSpi = 16;
    for (std::uint32_t i = 0; i < count; ++i) {
        kmp::Buffer* b = nullptr;
        kmp::IKMPAllocateBuffer(&b);
        std::optional<NotifyHeader> header;
        if (ok(kmp::IKMPGetNotifyPayload(kit().context, i, b))) {
            wire::ByteReader in(kmp::IKMPBufferData(b), kmp::IKMPBufferLength(b));
            header = in.read<NotifyHeader>();
        }
        if (header) {
            const std::uint16_t length = header->length.get();
            const std::uint32_t doi = header->doi.get();
            const std::uint8_t spi_size = header->spi_size;
            const std::uint16_t type = header->type.get();
            if (d_.debug)
                report(event::IkeNotifyReceived, {arg::integer(param::Slot1, type)});
            if (type == kInitialContact) {
                if (doi != 1 || spi_size != kCookieSpi || length < spi_size + kNotifyMin) {
                    report(event::IkeInitialContactInvalid);
                } else {
                    report(event::IkeInitialContact, {arg::text(param::Slot1, gateway())});
                    // The gateway has forgotten every SA with this host.
                    drop_pair_tunnels();
                }
            } else if (type == kNotifyMobileDisconnected && isa.gateway_kind == kGatewayMaker) {
                // The gateway ended this client's connection: its tunnels go, and with a record
                // made for the connection, the record.
                report(event::IkeGatewayDisconnected, {arg::text(param::Slot1, gateway())});
                drop_pair_tunnels();
                isa.phase1_done = 0;
                if (d_.unregister_isa)
                    d_.unregister_isa(isa);
                if (isa.kind == SaKind::Dynamic)
                    d_.sa.delete_isa(run_.isa);
            } else if (type == kNotifyGatewaySuspended) {
                // The keyed tunnels go back to templates that are not handed to the tunnel daemon
                // again. A template that it already holds stays there, so that the traffic it
                // covers is still held back and asks for a negotiation.
                report(event::IkeGatewaySuspended, {arg::text(param::Slot1, gateway())});
                for (auto& psa : d_.sa.psas_between(isa.local_address, isa.remote_address)) {
                    if (psa->kind == SaKind::Dynamic) {
                        d_.sa.delete_psa(psa);
                        continue;
                    }
                    psa->do_not_send = true;
                    if (psa->instance)
                        d_.revert_to_template(psa, run_.isa, Daemon::kNoSlot, true);
                }
            }
        }
        kmp::IKMPReleaseBuffer(&b);
    }
}

Next Machine::phase1_done() {
    auto& isa = *run_.isa;
    if (!message().empty()) {
        if (x_.send_once(message()) < 0)
            return Next::Failure;
        if (started_here(run_.event))
            std::this_thread::sleep_for(kPhase1Grace);
    }
    isa.phase1_done = 1;
    isa.phase1_time = now_seconds();
    const auto cookies = cookies_of(isa.exchange);
    const std::array<std::uint8_t, kCookieBytes> zero{};
    if (isa.previous_cookies != zero && isa.previous_cookies != cookies) {
        run_.delete_previous = true;
        run_.previous = isa.previous_cookies;
    }
    isa.previous_cookies = cookies;
    isa.cookies = cookies;
    report(event::IkePhase1Done, {arg::text(param::Slot1, gateway())});
    isa.reply_wait = d_.settings.timeout;
    isa.nat_state = kNatUnknown;
    run_.went_on = false;
    if (run_.event == Event::Suspended || isa.pending_event == static_cast<std::uint32_t>(Event::Suspended)) {
        d_.send_private_notify(isa, kNotifyGatewaySuspended, run_.slot);
        return Next::Success;
    }
    if (!started_here(run_.event))
        return Next::ReadOn;
    // The maker's gateway reports how it sees this host before the tunnels are negotiated.
    if (speaks_udp_encap(isa) && d_.settings.enable_udp_encap) {
        request_nat_report(isa);
        return start_config();
    }
    return go_on();
}

Next Machine::go_on() {
    if (!started_here(run_.event))
        return Next::ReadOn;
    if (run_.went_on)
        return Next::ReadOn;
    run_.went_on = true;
    switch (run_.event) {
        case Event::Rekey:
            return initiate() == 0 ? Next::ReadOn : Next::Failure;
        case Event::Download:
            // The download's "quick mode": the settings, filters and tunnels of the gateway.
            request_settings(d_, *run_.isa, kAskTunnels | kAskFilters);
            return start_config();
        default:
            return Next::Failure;
    }
}

Next Machine::start_config() {
    auto& isa = *run_.isa;
    isa.config_state = kConfigRunning;
    if (!has_pending_config(isa))
        return isa.saved_status == config_status::Done ? Next::Success : Next::Failure;
    const kmp::Result r = start_config_exchange(isa);
    if (!ok(r)) {
        fail_event(r);
        return Next::Failure;
    }
    return x_.send_with_retransmit(message()) == 0 ? Next::ReadOn : Next::Failure;
}

Next Machine::send_config_or_message() {
    if (run_.isa->config_state == kConfigRunning && has_pending_config(*run_.isa))
        return start_config();
    return x_.send_with_retransmit(message()) == 0 ? Next::ReadOn : Next::Failure;
}

Next Machine::config_status(std::uint32_t status) {
    auto& isa = *run_.isa;
    switch (status) {
        case config_status::AnswerReady:
            return send_config_or_message();
        case config_status::XauthDone:
            x_.send_once(message());
            report(event::IkeXauthDone, {arg::text(param::Slot1, gateway())});
            if (run_.event == Event::Download && isa.config && isa.config->settings_received)
                return Next::Success;
            if (run_.event == Event::Rekey || run_.event == Event::Download) {
                run_.went_on = false;
                return go_on();
            }
            return Next::Success;
        case config_status::AnswerToSend:
            x_.send_once(message());
            if (!started_here(run_.event)) {
                // The gateway asked for this host's view; its own comes back in turn.
                request_nat_report(isa);
                return start_config();
            }
            return go_on();
        case config_status::NatDone:
            // The answer to our NAT report ends that step. In an exchange of our own no further
            // datagram of the gateway is due, so its request goes on rather than reading on.
        case config_status::GoOn:
            return go_on();
        default:
            report(event::IkeUnknownStatus, {arg::hex(param::Slot1, status)});
            return Next::Failure;
    }
}

int Machine::harvest() {
    auto& isa = *run_.isa;
    auto& k = kit();
    std::uint32_t count = 0;
    kmp::IKMPGetNegListCount(k.negotiated, &count);
    std::shared_ptr<PsaRecord> psa;
    // The record's SPIs as they were: a tunnel that cannot be built leaves the record as it found it.
    struct Negotiated {
        std::array<std::uint32_t, 2> esp, ah, cpi;
    } before{};
    bool got_esp = false, got_ah = false;  // the gateway's SAs of this quick mode
    for (std::uint32_t i = 0; i < count; ++i) {
        kmp::NegotiatedItem item;
        if (!ok(kmp::IKMPGetNegListItem(k.negotiated, i, &item)))
            continue;
        if (!psa) {
            kmp::Identity local{}, remote{};
            kmp::IKMPAllocateBuffer(&local.data);
            kmp::IKMPAllocateBuffer(&remote.data);
            if (ok(kmp::IKMPGetProxyIDs(k.context, item.direction, item.protocol, &item.spi, &local,
                                        &remote))) {
                auto l = network_of(local), r = network_of(remote);
                if (l && r)
                    psa = d_.sa.find_psa(isa.local_address, isa.remote_address, l->address & l->mask,
                                         r->address & r->mask);
            }
            kmp::IKMPReleaseBuffer(&local.data);
            kmp::IKMPReleaseBuffer(&remote.data);
            // The records need no attaching or linking to their ISAKMP SA after phase 1: every
            // look-up, this one included, goes by the quick mode's identities or by the addresses
            // of the gateway pair. Without usable identities the run's own record is taken.
            if (!psa)
                psa = isa.current.lock();
            if (!psa) {
                report(event::IkeHarvestNoRecord, {arg::text(param::Slot1, gateway())});
                return -1;
            }
            before = Negotiated{psa->esp_spi, psa->ah_spi, psa->cpi};
        }
        if (item.direction > 1)
            continue;
        const std::uint32_t spi = ntohl(item.spi);
        // The kit hands over the raw key bytes, which the tunnel's blocks take as they are: there
        // is no key text to convert.
        auto keys = [&](std::vector<std::uint8_t>& into) {
            kmp::Buffer* b = nullptr;
            kmp::IKMPAllocateBuffer(&b);
            if (ok(kmp::IKMPGetAttribute(k.context, item.direction, item.protocol, kmp::kSelectorKeyBytes,
                                         &item.spi, b)))
                into.assign(kmp::IKMPBufferData(b), kmp::IKMPBufferData(b) + kmp::IKMPBufferLength(b));
            kmp::IKMPReleaseBuffer(&b);
        };
        if (item.protocol == kmp::protocol::Esp) {
            psa->esp_spi[item.direction] = spi;
            keys(psa->esp_key[item.direction]);
            got_esp = got_esp || item.direction == 0;
        } else if (item.protocol == kmp::protocol::Ah) {
            psa->ah_spi[item.direction] = spi;
            keys(psa->ah_key[item.direction]);
            got_ah = got_ah || item.direction == 0;
        } else if (item.protocol == kmp::protocol::Ipcomp) {
            psa->cpi[item.direction] = spi;
        } else {
            continue;
        }
        if (!ok(kmp::IKMPRemoveSA(k.context, item.id.data(), item.direction, item.protocol)))
            report(event::IkeRemoveSaFailed);
    }
    if (!psa)
        return -1;
    // A gateway that compresses with a well-known algorithm may name no index of its own: the
    // transform number is that index (RFC 2393 4.1).
    if (psa->vpn && psa->vpn->compression && psa->cpi[0] == 0 && psa->ipcomp_code) {
        psa->cpi[0] = psa->ipcomp_code;
        if (d_.debug)
            report(event::IkeCpiFromTransform, {arg::integer(param::Slot1, psa->ipcomp_code)});
    }
    // The tunnel moves to a new id; the one it replaces is deleted after the new one is in.
    const std::uint32_t old_id = psa->tunnel_id;
    const bool had_instance = psa->instance != nullptr;
    const GatewaySas old_sas = gateway_sas(*psa);
    const std::string old_text = d_.notice_text(*psa);
    InstanceOptions options = tunnel_options(d_.settings);
    options.lifetime_cap = isa.ike ? isa.ike->lifetime : 0;
    options.udp_allowed = speaks_udp_encap(isa);
    options.enable_udp_encap = d_.settings.enable_udp_encap;
    options.enforce_udp_encap = d_.settings.enforce_udp_encap;
    options.nat_state = isa.nat_state;
    auto tunnel = d_.build_instance(*psa, options);
    psa->wipe_keys();
    const std::uint32_t id = tunnel ? d_.sa.new_tunnel_id() : 0;
    if (!id) {
        if (tunnel)
            report(event::IkeNoTunnelIdForInstance);
        // The previous instance, if any, stays in force under its id and SPIs. The gateway holds
        // the new SAs and would move its traffic to them: they are deleted there, as the revert
        // deletes an instance's, by the one SA that names them.
        if (got_esp || got_ah)
            run_.unused_sa =
                GatewaySas{psa->tunnel_id, got_esp ? kmp::protocol::Esp : kmp::protocol::Ah,
                           got_esp ? psa->esp_spi[0] : psa->ah_spi[0], std::chrono::steady_clock::now()};
        psa->esp_spi = before.esp;
        psa->ah_spi = before.ah;
        psa->cpi = before.cpi;
        return -1;
    }
    tunnel->record.tunnel_id = id;
    d_.sa.remove_psa_spis(*psa);
    d_.sa.retune(psa, id);
    psa->instance = std::make_shared<vpn::Tunnel>(std::move(*tunnel));
    psa->keyed_at = std::chrono::steady_clock::now();
    psa->esp_present = psa->esp_code != 0;
    psa->ah_present = psa->ah_code != 0;
    psa->peer_esp_spi = psa->esp_spi[0];
    psa->peer_ah_spi = psa->ah_spi[0];
    d_.sa.add_psa_spis(psa);
    if (d_.register_sa)
        d_.register_sa(*psa);
    psa->negotiating = false;
    psa->initiated_here = started_here(run_.event);
    // A tunnel that the gateway's suspension held back is negotiated again: it goes out.
    psa->do_not_send = false;
    // The previous instance goes below also when the Add fails: the record then holds the new one,
    // and the revert of the failed run drops only the new id, which would leave the old tunnel at
    // the tunnel daemon with no record behind it.
    const bool added = d_.hand_off(*psa);
    if (!added)
        report(event::IkeTunnelNotTaken, {arg::hex(param::Slot1, id)});
    if (had_instance && old_sas.spi)
        x_.protocol_sa_delete(old_sas.protocol, old_sas.spi);
    d_.drop_tunnel(old_id, old_text);
    report(event::IkeTunnelUp, {arg::text(param::Slot1, gateway()), arg::hex(param::Slot2, id)});
    return added ? 0 : -1;
}

Next Machine::react(Status status, kmp::Result result) {
    auto& isa = *run_.isa;
    auto& k = kit();
    switch (status) {
        case Status::Phase1Done:
        case Status::Phase1DoneResponder:
            return phase1_done();
        case Status::Phase1Continue:
        case Status::QuickContinue:
            return x_.send_with_retransmit(message()) == 0 ? Next::ReadOn : Next::Failure;
        case Status::TransactionContinue:
            return send_config_or_message();
        case Status::IsakmpNotify:
        case Status::IsakmpError:
        case Status::ProtocolNotify:
        case Status::ProtocolError:
            if (ok(result)) {
                // A notify of its own is no end of an exchange that this daemon runs.
                process_notifies();
                return started_here(run_.event) ? Next::ReadOn : Next::Success;
            }
            fail_event(result);
            gateway_refusal();
            if (!message().empty())
                x_.send_once(message());
            if (result == kmp::result::NoIsakmpSa) {
                drop_isakmp_sa();
                return Next::Restart;
            }
            if (status == Status::IsakmpNotify || status == Status::IsakmpError)
                drop_isakmp_sa();
            return Next::Failure;
        case Status::IsakmpDelete: {
            bool own_sa = false;
            std::uint32_t count = 0;
            kmp::IKMPGetNegListCount(k.negotiated, &count);
            for (std::uint32_t i = 0; i < count; ++i) {
                kmp::NegotiatedItem item;
                if (!ok(kmp::IKMPGetNegListItem(k.negotiated, i, &item)))
                    continue;
                if (item.protocol == kmp::protocol::Isakmp) {
                    std::lock_guard guard(d_.state_machine_lock);
                    kmp::IKMPRemoveSA(k.context, item.id.data(), kDirectionBoth, kmp::protocol::Isakmp);
                    const auto mine = sa_id(cookies_of(isa.exchange));
                    if (std::equal(mine.begin(), mine.end(), item.id.begin())) {
                        // What waits for its answer went under this SA: sent again it would
                        // only keep the exchange on a dead SA until its retries ran out.
                        own_sa = true;
                        run_.outstanding.clear();
                        isa.exchange = {};
                        isa.phase1_done = 0;
                        if (d_.unregister_isa)
                            d_.unregister_isa(isa);
                    }
                    report(event::IkeIsakmpSaDeleted, {arg::text(param::Slot1, gateway())});
                } else {
                    report(event::IkeDeleteOtherProtocol, {arg::integer(param::Slot1, item.protocol)});
                }
            }
            kmp::IKMPClearNegList(k.negotiated);
            // Nothing more comes under the deleted SA: the request starts again with a new phase 1
            // at once. Only once in a run, so that a gateway that keeps deleting cannot hold it.
            if (own_sa && started_here(run_.event) && !std::exchange(run_.renegotiated, true))
                return Next::Restart;
            return started_here(run_.event) ? Next::ReadOn : Next::Success;
        }
        case Status::QuickDone:
        case Status::QuickDoneResponder: {
            // HASH(3) as initiator. As responder the kit leaves no message today; one that it
            // left would go once too.
            if (!message().empty())
                x_.send_once(message());
            auto current = isa.current.lock();
            if (current && !current->owned_here) {
                // Another node carries the tunnel. When none does, the maker's gateway hears that
                // it is suspended.
                kmp::IKMPClearNegList(k.negotiated);
                if (!speaks_udp_encap(isa) || current->node_index != kNoNodeIndex)
                    return Next::Failure;
                run_.event = Event::Suspended;
                run_.psa = current;
                run_.tunnel_id = current->tunnel_id;
                return initiate() == 0 ? Next::ReadOn : Next::Failure;
            }
            int rc;
            {
                std::lock_guard guard(d_.state_machine_lock);
                rc = harvest();
            }
            kmp::IKMPClearNegList(k.negotiated);
            if (const auto unused = std::exchange(run_.unused_sa, std::nullopt))
                delete_after_grace(x_, *unused);
            return rc == 0 ? Next::Success : Next::Failure;
        }
        case Status::ProtocolDelete: {
            std::uint32_t count = 0;
            kmp::IKMPGetNegListCount(k.negotiated, &count);
            std::shared_ptr<PsaRecord> found;
            for (std::uint32_t i = 0; i < count && !found; ++i) {
                kmp::NegotiatedItem item;
                if (ok(kmp::IKMPGetNegListItem(k.negotiated, i, &item)))
                    found = d_.sa.find_psa_by_peerspi(item.protocol, ntohl(item.spi));
            }
            kmp::IKMPClearNegList(k.negotiated);
            if (!found)
                return started_here(run_.event) ? Next::ReadOn : Next::Success;
            report(event::IkeTunnelDeletedByGateway, {arg::text(param::Slot1, gateway())});
            // Negotiated again at once, in this run.
            run_.event = Event::Rekey;
            run_.psa = found;
            run_.tunnel_id = found->tunnel_id;
            return initiate() == 0 ? Next::ReadOn : Next::Failure;
        }
        case Status::Failed:
            report(event::IkeKitFailedExchange, {arg::text(param::Slot1, gateway()),
                                                 arg::text(param::Slot2, kmp::IKMPGetErrString(result))});
            return Next::Failure;
        case Status::Duplicate:
            // The kit's last answer goes again; a duplicate ends nothing.
            if (!message().empty())
                x_.send_once(message());
            return started_here(run_.event) ? Next::ReadOn : Next::Success;
        case Status::TransactionDone:
            x_.send_once(message());
            return Next::Success;
        case Status::TransactionFailed:
            x_.send_once(message());
            return Next::Failure;
        default:
            if (static_cast<std::uint32_t>(status) == config_status::Nothing)
                return Next::Success;
            return config_status(static_cast<std::uint32_t>(status));
    }
}

}  // namespace

int Daemon::state_machine(Event first_event, std::uint32_t tunnel_id, int slot,
                          const std::vector<std::uint8_t>& body) {
    Event event = first_event;
    int result = 1;
    for (int attempt = 0;; ++attempt) {
        Run run{event, tunnel_id, slot, nullptr, nullptr, 0,  0,  0,
                false, false,     {},   body,    false,   {}, {}, false};
        Machine m(*this, run);
        auto fail = [&] { return Next::Failure; };
        Next outcome = Next::ReadOn;
        if (event == Event::Rekey || event == Event::Probe || event == Event::Suspended) {
            run.psa = sa.find_by_tunid(tunnel_id);
            if (!run.psa || (event == Event::Rekey && !run.psa->owned_here)) {
                outcome = fail();
            } else {
                run.psa->suspended = false;
                run.isa = sa.find_isa(run.psa->local_gw, run.psa->remote_gw, run.psa->remote_port, true);
                if (!run.isa) {
                    policy.reresolve_hosts();
                    run.isa = sa.find_isa(run.psa->local_gw, run.psa->remote_gw, run.psa->remote_port, true);
                }
                if (!run.isa)
                    outcome = fail();
                else if (event == Event::Probe)
                    outcome = m.probe();
                else {
                    const auto age_minutes = (now_seconds() - run.isa->phase1_time) / 60;
                    const std::int64_t lifetime = run.isa->ike ? run.isa->ike->lifetime : 0;
                    if (event == Event::Rekey && run.isa->phase1_done && lifetime &&
                        age_minutes > lifetime - settings.lifetime_threshold - 1)
                        m.drop_isakmp_sa();
                    if (m.initiate() != 0)
                        outcome = fail();
                }
            }
        } else if (event == Event::Download) {
            run.isa = download_records(run.body);
            if (!run.isa || m.initiate() != 0)
                outcome = fail();
        } else if (event != Event::Datagram) {
            report(event::IkeEventNotHandled, {arg::integer(param::Slot1, static_cast<int>(event))});
            outcome = fail();
        }
        std::vector<std::uint8_t> buffer(kReceiveBufferSize);
        while (outcome == Next::ReadOn) {
            const int n = dispatcher->read(slot, settings.timeout, buffer);
            if (n == 0 && run.isa && started_here(event) && m.resend_unanswered())
                continue;
            if (n <= 0) {
                if (run.isa && !run.answered && started_here(event))
                    report(event::IkeGatewaySilent,
                           {arg::text(param::Slot1, dotted(run.isa->remote_address))});
                outcome = Next::Failure;
                break;
            }
            ++run.datagrams;
            if (event == Event::Probe) {
                outcome = Next::Success;  // any answer shows that the gateway is alive
                break;
            }
            std::uint32_t local = 0, peer = 0;
            std::uint16_t peer_port = 0;
            dispatcher->slot_addresses(slot, local, peer, peer_port);
            if (!run.isa) {
                // By the local address that the datagram came to and the gateway's; the ports are
                // not compared, since the gateway may speak from another one. A record of another
                // local address is not this exchange's: its identities and SAs are that address's.
                // The any-address socket does not know the local address (0), as for an address
                // that came up since the sockets were opened: the gateway's record is taken when
                // all of its records are of one local address.
                bool several = false;
                auto find = [&] {
                    return local ? sa.find_isa(local, peer, peer_port, true)
                                 : sa.find_isa_of_peer(peer, several);
                };
                run.isa = find();
                if (!run.isa && !several) {
                    // A gateway known by name may have moved to the address it speaks from.
                    policy.reresolve_hosts();
                    run.isa = find();
                }
                if (!run.isa) {
                    if (several)
                        report(event::IkePeerLocalUnknown, {arg::text(param::Slot1, dotted(peer))});
                    else
                        report(event::IkeUnknownPeer, {arg::text(param::Slot1, dotted(peer))});
                    outcome = Next::Failure;
                    break;
                }
                if (static_cast<std::size_t>(n) == kProbeLength &&
                    buffer[kExchangeTypeOffset] == kProbeExchange) {
                    outcome = Next::Success;
                    break;
                }
                run.isa->pending_event = 0;
                run.isa->config_state = 0;
                run.isa->reply_wait = settings.timeout;
                std::lock_guard guard(state_machine_lock);
                if (create_peer_context(run.isa) != 0) {
                    outcome = Next::Failure;
                    break;
                }
            }
            run.answered = true;
            auto& k = *run.isa->kit;
            k.empty_packet();
            kmp::IKMPCopyBuffer(k.packet, buffer.data(), static_cast<std::uint32_t>(n));
            Status status{};
            run.isa->config_handled = false;
            const kmp::Result r =
                kmp::IKMPReceive(k.context, k.packet, k.negotiated, &status, &run.isa->exchange);
            if (moves_on(status, r))
                run.outstanding.clear();
            // What configuration mode made of the datagram stands in for the kit's status.
            if (run.isa->config_state == kConfigRunning && run.isa->config_handled &&
                status != Status::Duplicate)
                status = static_cast<Status>(run.isa->saved_status);
            if (kmp::failed(r) && debug)
                report(event::IkeKitReceiveError, {arg::text(param::Slot1, error_text(r))});
            outcome = m.react(status, r);
            if (outcome == Next::Restart)
                outcome = m.initiate() == 0 ? Next::ReadOn : Next::Failure;
        }
        result = outcome == Next::Success ? 0 : 1;
        event = run.event;
        tunnel_id = run.tunnel_id;
        if (run.isa && run.delete_previous && run.isa->kit && run.isa->kit->context) {
            // The ISAKMP SA that the new one replaces goes at the gateway too.
            Exchange(*this, run).isakmp_sa_delete(run.previous);
            std::lock_guard guard(state_machine_lock);
            const auto id = sa_id(run.previous);
            kmp::IKMPRemoveSA(run.isa->kit->context, id.data(), kDirectionBoth, kmp::protocol::Isakmp);
        }
        const Event ended = ended_as(run);
        if (ended == Event::Rekey || ended == Event::Phase1 || ended == Event::GatewayNegotiation) {
            if (result == 0) {
                peer_recovery_write();
            } else if (ended != Event::GatewayNegotiation) {
                // An exchange that the gateway began had its failure reported where it failed,
                // and a gateway may begin a phase 1 without a quick mode after it.
                if (run.isa)
                    report(run.isa->phase1_done ? event::IkeQuickModeFailed : event::IkePhase1Failed,
                           {arg::text(param::Slot1, dotted(run.isa->remote_address))});
                if (ended == Event::Rekey && run.psa) {
                    const bool again = run.answered && attempt < kRekeyRetries && !abort;
                    // The tunnel goes back to its template, which drops its traffic until a
                    // negotiation succeeds; the template has an id of its own.
                    if (run.psa->instance)
                        revert_to_template(run.psa, run.isa, slot, false);
                    tunnel_id = run.psa->tunnel_id;
                    // Still negotiating while it is tried again, so that traffic starts no second run.
                    // The revert cleared phase 1, so the retry begins with a new one; the ISAKMP SA
                    // it replaces stays until then and is deleted at the gateway once it is up.
                    run.psa->negotiating = again;
                    if (again)
                        continue;
                }
                // A record made for one connection goes with a phase 1 that never completed. Only a
                // Rekey starts one there: the gateway's phase 1 is refused on it.
                if (ended == Event::Rekey && run.isa && run.isa->kind == SaKind::Dynamic &&
                    !run.isa->phase1_done)
                    sa.delete_isa(run.isa);
            }
        }
        if ((ended == Event::Download || ended == Event::GatewaySettings || ended == Event::GatewayXauth) &&
            result != 0 && run.isa) {
            report(event::IkeDownloadFailed, {arg::text(param::Slot1, dotted(run.isa->remote_address))});
            if (ended != Event::Download)
                clear_config_data(*this, *run.isa);
        }
        // Configuration data lives for one exchange, but not while the console is in an XAUTH
        // conversation: its outcome goes to the console on the same UserAuth connection as the
        // questions, which the gateway's status closes.
        const bool console_in_xauth = run.isa && run.isa->config && run.isa->config->user_auth;
        if (run.isa && run.isa->config_state == kConfigRunning && !console_in_xauth &&
            (event == Event::Download || run.isa->saved_status != config_status::AnswerReady))
            clear_config_data(*this, *run.isa);
        if (run.isa && run.isa->kit)
            kmp::IKMPClearNegList(run.isa->kit->negotiated);
        if (slot < 0)
            return result;
        if (dispatcher->release(slot, false) == 1)
            return result;
        // Another datagram waits in the slot: it gets a run of its own.
        event = Event::Datagram;
    }
}

int Daemon::send_private_notify(IsaRecord& isa, std::uint16_t type, int slot) {
    if (!isa.phase1_done || isa.gateway_kind != kGatewayMaker || !isa.kit || !isa.kit->context)
        return -1;
    auto& k = *isa.kit;
    k.empty_packet();
    const kmp::Result r =
        kmp::IKMPMakeNotify(k.context, 1, 1, kmp::protocol::Isakmp, nullptr, nullptr, type, 0, k.packet);
    if (!ok(r)) {
        if (debug)
            report(event::IkeNotifySendFailed,
                   {arg::text(param::Slot1, dotted(isa.remote_address)), arg::integer(param::Slot2, type)});
        k.empty_packet();
        return -1;
    }
    const bool own_slot = slot < 0;
    if (own_slot && dispatcher)
        slot = dispatcher->open_slot(isa.remote_address, settings.isakmp_port, Dispatcher::kOneAttempt);
    int rc = -1;
    if (slot >= 0) {
        rc = dispatcher->send(slot, settings.timeout, k.message()) > 0 ? 0 : -1;
        if (rc != 0)
            report(event::IkeSendOnceFailed, {arg::text(param::Slot1, dotted(isa.remote_address))});
        if (own_slot)
            dispatcher->release(slot, true);
    }
    k.empty_packet();
    return rc;
}

void Daemon::send_isakmp_deletes() {
    if (!dispatcher)
        return;
    for (const auto& isa : sa.isas()) {
        if (!isa->phase1_done)
            continue;
        const int slot =
            dispatcher->open_slot(isa->remote_address, settings.isakmp_port, Dispatcher::kOneAttempt);
        if (slot < 0)
            continue;
        Run run{Event::Phase1, 0, slot, isa, nullptr, 0, 0, 0, false, false, {}, {}, false, {}, {}, false};
        Exchange(*this, run).isakmp_sa_delete(cookies_of(isa->exchange));
        dispatcher->release(slot, true);
    }
}

int Daemon::send_delete_all(std::uint32_t to) {
    static std::atomic<int> calls{0};
    const int timeout = calls++ < 2 ? 3 : 15;
    if (to == kTunmgrd)
        state = DaemonState::Notifying;
    vpnapi::ConnHandle conn;
    const int rc = vpnapi::vpncomm_send_delete_all(&conn, to, timeout, true);
    if (rc != 0) {
        if (to == kTunmgrd) {
            state = DaemonState::Waiting;
            report(event::IkeDeleteAllFailed, {arg::integer(param::Slot1, static_cast<int>(to))});
        } else {
            report(event::IkeDeleteAllToClientFailed);
        }
        return rc;
    }
    if (to == kTunmgrd && tunnels.push) {
        for (auto& psa : sa.psas())
            hand_off(*psa);
        state = DaemonState::Running;
        request_wake->notify();
    }
    if (to == kClient) {
        // The API library has just forgotten every tunnel and the ids it names them by: it hears
        // of each again. One that cannot be reached is not waited for again for each tunnel.
        if (tunnels.console_emptied)
            tunnels.console_emptied();
        constexpr int kConsoleAddTimeout = 60;
        for (auto& psa : sa.psas()) {
            vpnapi::ConnHandle add;
            if (vpnapi::vpncomm_send_add(&add, kClient, psa->tunnel_id, record_tunnel(*psa, &settings),
                                         kConsoleAddTimeout, true) != 0)
                break;
        }
    }
    return 0;
}

void Daemon::peer_recovery_write() {
    if (!settings.peer_recovery || recovery_file.empty())
        return;
    std::lock_guard guard(recovery_lock);
    std::ostringstream out;
    for (auto& psa : sa.psas_by_key()) {
        if (psa->kind != SaKind::Static || !psa->instance)
            continue;
        out << "R_SG_IP=" << dotted(psa->remote_gw) << " R_IP=" << dotted(psa->remote_net)
            << " R_MASK=" << dotted(psa->remote_mask) << " L_SG_IP=" << dotted(psa->local_gw)
            << " L_IP=" << dotted(psa->local_net) << " L_MASK=" << dotted(psa->local_mask)
            << " L_SG_INITIATED?=" << (psa->initiated_here ? 1 : 0) << "\n";
    }
    // A fresh file renamed over the old one: a write that fails, on a full disk say, leaves the
    // last list as it was instead of a cut one.
    const std::string text = out.str();
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!platform::write_file_replacing(recovery_file, bytes, kRecoveryFileMode))
        report(event::IkeRecoveryWriteFailed, {arg::text(param::Slot1, "gPeerRecoveryFile")});
}

int Daemon::start_dispatcher() {
    DispatcherHost host;
    host.running = [this] { return state == DaemonState::Running; };
    host.serving_request = [this] { return serving.load(); };
    host.aborted = [this] { return abort.load(); };
    host.start_worker = [this](int slot) { return start_worker(Event::Datagram, 0, slot); };
    host.addresses = []() -> std::optional<std::vector<std::uint32_t>> {
        user::iflist_invalidate();
        std::vector<std::uint32_t> list;
        if (user::ifaddrlist(list) < 0)
            return std::nullopt;
        for (auto& a : list)
            a = ntohl(a);
        return list;
    };
    try {
        dispatcher =
            std::make_unique<Dispatcher>(static_cast<std::size_t>(settings.num_clients), std::move(host));
    } catch (const std::bad_alloc&) {
        report(event::IkeSlotsNotAllocated, {arg::integer(param::Slot1, settings.num_clients)});
        report(event::IkeDispatcherFailed, {arg::text(param::Slot1, "dispatcher slots")});
        return -1;
    }
    dispatcher->debug = debug.load();
    std::uint16_t port = settings.client_source_port;
    if (dispatcher->open_sockets(false, port) != 0) {
        report(event::IkeDispatcherFailed, {arg::text(param::Slot1, "open_isakmp_sockets")});
        return -1;
    }
    settings.client_source_port = port;
    return 0;
}

}  // namespace korvell::ikehostd
