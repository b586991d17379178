#include "daemons/ikehostd/daemon.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "daemons/ikehostd/cluster.h"
#include "daemons/ikehostd/tunnel.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/wipe.h"
#include "platform/named_event.h"

namespace korvell::ikehostd {

using vpn::wipe;

namespace {

using namespace vpnapi;
using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

constexpr std::string_view kEnableKey = "ikehostd";
constexpr std::string_view kReadyEvent = "IKEHOSTDaemonEvent";
constexpr std::string_view kVendorName = "Tervane Mobile Velamax Client";
constexpr int kVendorMajor = 8;
constexpr int kVendorMinor = 0;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint32_t kPortControlOpen = 1;
constexpr int kAddTimeout = 60;
constexpr int kAdapterNoticeTimeout = 5;  // seconds: the main thread waits, and the console may be gone
// The API library answers a tunnel notice at once (its listener replies within 8 s).
constexpr int kConsoleTimeout = 8;
constexpr int kNoticeAttempts = 15;
constexpr int kWorkerAnswerTimeout = 60;
constexpr auto kNoticePause = std::chrono::seconds(2);
// A request waits this many pauses of 2 s for the start-up notice to be taken.
constexpr int kStartUpWaits = 15;
// A Rekey that joins a running negotiation waits as long as the console waits for its answer.
constexpr auto kJoinWait = std::chrono::seconds(kNegotiationAnswerTimeout);
constexpr auto kJoinPoll = std::chrono::milliseconds(100);

std::uint32_t sender(const ConnHandle& conn) {
    return vpncomm_msg_sender(conn.get());
}

std::string type_text(MessageType type) {
    return std::string(vpnapi::type_name(type_value(type)));
}

std::string sender_text(std::uint32_t from) {
    return std::string(vpnapi::daemon_name(from));
}

}  // namespace

InstanceOptions tunnel_options(const Settings& settings) {
    InstanceOptions options;
    options.lifetime_threshold = settings.lifetime_threshold;
    options.bytecount_threshold = settings.bytecount_threshold;
    return options;
}

vpn::Tunnel record_tunnel(const PsaRecord& psa, const Settings* settings) {
    if (!psa.instance)
        return make_template(psa, settings ? tunnel_options(*settings) : InstanceOptions{});
    // The cluster may have moved the record to another node since its instance was built.
    vpn::Tunnel t = *psa.instance;
    set_ownership(t.record, psa);
    return t;
}

bool send_tunnel(const TunnelSink& sink, const PsaRecord& psa, const Settings* settings,
                 const std::function<bool(int)>& again) {
    const vpn::Tunnel t = record_tunnel(psa, settings);
    // The console hears of the tunnel once, however often the tunnel daemon is tried.
    if (sink.show)
        sink.show(psa.tunnel_id, t);
    // Traffic that met a suspended record's template in the tunnel daemon would negotiate it
    // again; a record that no node owns is carried by none.
    const bool owned = psa.owned_here != 0 || psa.node_index != kNoNodeIndex;
    if (psa.suspended || !owned)
        return true;
    for (int attempt = 1;; ++attempt) {
        if (sink.push && sink.push(psa.tunnel_id, t))
            return true;
        if (!again || !again(attempt))
            return false;
    }
}

TunnelSink tunnel_daemon_sink(std::atomic<bool>* console_listens, const Settings* settings,
                              std::chrono::seconds console_pause) {
    TunnelSink sink;
    // The console hears of every tunnel first, once it has started this daemon: it learns the
    // template ids that its Rekey names and the tunnels that come up and go. An Add that it did
    // not take marks that tunnel alone: its Delete is not sent. A Delete that it did not take is
    // marked as well and goes to it after the next notice that it takes, so that it does not show
    // a tunnel that has gone. A console that could not be reached is not asked again for a pause,
    // so that a console gone away without its Exit holds up a hand-off once a pause rather than
    // every one; what it misses meanwhile is marked too.
    struct ConsoleMarks {
        std::mutex lock;
        std::set<std::uint32_t> missed;          // Adds
        std::set<std::uint32_t> missed_deletes;  // Deletes
        std::chrono::steady_clock::time_point quiet_until{};
    };
    auto marks = std::make_shared<ConsoleMarks>();
    auto listens = [console_listens] { return console_listens != nullptr && *console_listens; };
    // Sends one notice unless the console is not listening or in its pause: true when it took it.
    auto tell = [marks, console_pause](const auto& send) {
        {
            std::lock_guard guard(marks->lock);
            if (std::chrono::steady_clock::now() < marks->quiet_until)
                return false;
        }
        if (send() == 0)
            return true;
        std::lock_guard guard(marks->lock);
        marks->quiet_until = std::chrono::steady_clock::now() + console_pause;
        return false;
    };
    auto tell_delete = [tell](std::uint32_t id) {
        return tell([id] {
            ConnHandle console;
            return vpncomm_send_delete(&console, kClient, id, kConsoleTimeout, true);
        });
    };
    // The console is back: the Deletes it missed follow, until one is not taken again. A few at a
    // time, since the caller may be a worker that others wait for; the rest follow later notices.
    auto catch_up = [marks, tell_delete] {
        constexpr int kCatchUpBatch = 4;
        for (int sent = 0; sent < kCatchUpBatch; ++sent) {
            std::uint32_t id = 0;
            {
                std::lock_guard guard(marks->lock);
                if (marks->missed_deletes.empty())
                    return;
                id = *marks->missed_deletes.begin();
            }
            if (!tell_delete(id))
                return;
            std::lock_guard guard(marks->lock);
            marks->missed_deletes.erase(id);
        }
    };
    sink.show = [listens, marks, tell, catch_up](std::uint32_t id, const vpn::Tunnel& t) {
        if (!listens())
            return;
        const bool taken = tell([&] {
            ConnHandle console;
            return vpncomm_send_add(&console, kClient, id, t, kConsoleTimeout, true);
        });
        {
            std::lock_guard guard(marks->lock);
            if (taken) {
                marks->missed.erase(id);
                marks->missed_deletes.erase(id);
            } else {
                marks->missed.insert(id);
            }
        }
        if (taken)
            catch_up();
    };
    sink.console_started = [marks] {
        std::lock_guard guard(marks->lock);
        marks->quiet_until = {};
    };
    // The console took the Delete of all: it holds no tunnel and hears of each again, so that
    // nothing it missed before is owed to it any more.
    sink.console_emptied = [marks] {
        std::lock_guard guard(marks->lock);
        marks->quiet_until = {};
        marks->missed.clear();
        marks->missed_deletes.clear();
    };
    sink.push = [](std::uint32_t id, const vpn::Tunnel& t) {
        ConnHandle conn;
        return vpncomm_send_add(&conn, kTunmgrd, id, t, kAddTimeout, true) == 0;
    };
    sink.drop = [listens, marks, tell_delete, catch_up](std::uint32_t id) {
        bool heard = true;
        {
            std::lock_guard guard(marks->lock);
            heard = marks->missed.erase(id) == 0;
        }
        if (heard && listens()) {
            const bool taken = tell_delete(id);
            if (taken) {
                catch_up();
            } else {
                std::lock_guard guard(marks->lock);
                marks->missed_deletes.insert(id);
            }
        }
        ConnHandle conn;
        vpncomm_send_delete(&conn, kTunmgrd, id, kAddTimeout, true);
    };
    sink.add = [sent = sink, settings](const PsaRecord& psa) {
        // The template stays ours even when the tunnel daemon is not up: a Reload sends it again.
        send_tunnel(sent, psa, settings);
        return true;
    };
    sink.remove = [drop = sink.drop](const PsaRecord& psa) { drop(psa.tunnel_id); };
    return sink;
}

namespace {

// The SA database's Adds and Deletes carry the same debug notices as the hand-offs.
TunnelSink with_notices(TunnelSink sink, const Daemon& daemon) {
    if (sink.add)
        sink.add = [add = std::move(sink.add), &daemon](const PsaRecord& psa) {
            if (const std::string text = daemon.notice_text(psa); !text.empty())
                report(event::IkeTunnelAddNotice, {arg::text(param::Slot1, text)});
            return add(psa);
        };
    if (sink.remove)
        sink.remove = [remove = std::move(sink.remove), &daemon](const PsaRecord& psa) {
            if (const std::string text = daemon.notice_text(psa); !text.empty())
                report(event::IkeTunnelDeleteNotice, {arg::text(param::Slot1, text)});
            remove(psa);
        };
    return sink;
}

// Templates that a reload makes before the tunnel daemon has taken the start-up notice wait for
// it: the notice empties that daemon's table of this daemon's tunnels and sends every record.
TunnelSink after_start_up_notice(TunnelSink sink, const std::atomic<DaemonState>& state) {
    if (sink.add)
        sink.add = [add = std::move(sink.add), &state](const PsaRecord& psa) {
            return state.load() == DaemonState::Waiting || add(psa);
        };
    return sink;
}

}  // namespace

Daemon::Daemon(const TunnelSink& sink, PolicyHost host)
    : sa(policy, kOwnId, after_start_up_notice(with_notices(sink, *this), state)),
      loader(policy),
      tunnels(sink) {
    policy.host = std::move(host);
    policy.host.address_disappeared = [this](std::uint32_t address) {
        return dispatcher && dispatcher->address_disappeared(address);
    };
    policy.sa = &sa;
    kit.debug = &debug;
}

void Daemon::set_debug(int level) {
    debug = level;
    if (dispatcher)
        dispatcher->debug = level;
    channel().debug = level;  // above 10 the channel traces every step
}

int Daemon::reload() {
    std::lock_guard guard(main);
    policy.debug = debug;
    const int result = loader.reload(config_dir);
    if (after_reload)
        after_reload();
    return result;
}

std::function<void(Daemon&)> g_cluster_setup;

std::string body_field(wire::Bytes body, std::size_t offset) {
    if (body.size() < offset + kNameField)
        return {};
    auto bytes = body.subspan(offset, kNameField);
    std::size_t n = 0;
    while (n < bytes.size() && bytes[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

std::uint8_t Daemon::disconnect(const std::string& local, const std::string& remote) {
    // The body names entities; look them up among hosts and subnets, else among gateways.
    auto find = [&](const std::string& name) {
        for (auto kind : {EntityKind::Host, EntityKind::Subnet, EntityKind::Group, EntityKind::Workgroup})
            if (auto e = policy.find_entity(kind, name, false))
                return e;
        return std::shared_ptr<Entity>();
    };
    if (disconnect_connection(local, remote))
        return kStatusSuccess;
    auto l = find(local), r = find(remote);
    // The console names the pair by its two security gateways (LSg_, RSg_ of its netent.cf).
    const auto local_gw = policy.find_sg_by_name(local, false);
    const auto remote_gw = policy.find_sg_by_name(remote, false);
    const bool by_gateways = (!l || !r) && local_gw && remote_gw;
    if ((!l || !r) && !by_gateways)
        return kStatusFailure;
    std::uint32_t local_address = 0, remote_address = 0;
    if (by_gateways) {
        // A gateway known by name moves under the database lock.
        std::lock_guard db(policy.db_lock);
        local_address = local_gw->address;
        remote_address = remote_gw->address;
    }
    // A group or workgroup stands for its members, which its security policies hold.
    auto covered = [this](const std::shared_ptr<Entity>& e) {
        std::vector<std::shared_ptr<Entity>> out;
        if (e)
            policy.each_member(e, false,
                               [&out](const std::shared_ptr<Entity>& member, const Member*, const Member*) {
                                   if (member)
                                       out.push_back(member);
                               });
        return out;
    };
    const auto locals = covered(l), remotes = covered(r);
    auto among = [](const std::vector<std::shared_ptr<Entity>>& side, const std::shared_ptr<Entity>& e) {
        return std::ranges::find(side, e) != side.end();
    };
    // Every tunnel between the pair goes back to its template, whether or not phase 1 is done:
    // a revert of one tunnel clears that mark while others of the pair still run.
    for (auto& psa : sa.psas()) {
        const bool of_pair =
            by_gateways ? psa->local_gw == local_address && psa->remote_gw == remote_address
                        : psa->sp && among(locals, psa->sp->local) && among(remotes, psa->sp->remote);
        if (of_pair)
            suspend(psa);
    }
    return kStatusSuccess;
}

bool Daemon::hand_off(const PsaRecord& psa) {
    // Before the start-up notice nothing goes out: the notice sends every record. A record that
    // the gateway suspended stays here until it is negotiated again.
    if (state == DaemonState::Waiting || psa.do_not_send)
        return true;
    if (const std::string text = notice_text(psa); !text.empty())
        report(event::IkeTunnelAddNotice, {arg::text(param::Slot1, text)});
    // A tunnel daemon that is busy gets a few more tries, a second and then twice as long apart;
    // a cluster node does not wait, since another node may carry the tunnel.
    constexpr int kAddTries = 5;
    const int tries = tunnels.push && cluster().local_state == kNoCluster ? kAddTries : 1;
    return send_tunnel(tunnels, psa, &settings, [this, tries](int attempt) {
        if (attempt == tries || abort)
            return false;
        add_retry_pause(std::chrono::seconds(1 << (attempt - 1)));
        return true;
    });
}

std::string Daemon::notice_text(const PsaRecord& psa) const {
    if (!debug)
        return {};
    // The text names no key: an instance's record serves as it stands, without its key blocks.
    return hand_off_text(psa.instance ? psa.instance->record
                                      : make_template(psa, tunnel_options(settings)).record);
}

void Daemon::drop_tunnel(std::uint32_t id, const std::string& text) {
    if (!text.empty())
        report(event::IkeTunnelDeleteNotice, {arg::text(param::Slot1, text)});
    if (tunnels.drop)
        tunnels.drop(id);
}

ClusterActions Daemon::cluster_actions() {
    ClusterActions actions;
    actions.resend = [this](const PsaRecord& psa) {
        drop_tunnel(psa.tunnel_id, notice_text(psa));
        hand_off(psa);
    };
    // Sent again already: a negotiated tunnel goes back to its template, and a template stays.
    actions.revert = [this](const std::shared_ptr<PsaRecord>& psa, const std::shared_ptr<IsaRecord>& isa) {
        if (psa->instance)
            revert_to_template(psa, isa, kNoSlot, false);
    };
    actions.open_slot = [this](std::uint32_t peer) {
        return dispatcher ? dispatcher->open_slot(peer, settings.isakmp_port) : -1;
    };
    actions.start = [this](ClusterWork work, std::uint32_t tunnel_id, int slot) {
        if (start_worker(work == ClusterWork::Negotiate ? Event::Rekey : Event::Suspended, tunnel_id, slot))
            return true;
        dispatcher->release(slot, true);
        return false;
    };
    actions.cancel = [this](std::uint32_t peer) {
        if (dispatcher)
            dispatcher->cancel_peer(peer);
    };
    return actions;
}

void Daemon::suspend(const std::shared_ptr<PsaRecord>& psa) {
    auto isa = sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, true);
    psa->suspended = true;
    if (!psa->instance) {
        // The tunnel daemon holds the template: it leaves there, the console keeps it.
        drop_tunnel(psa->tunnel_id, notice_text(*psa));
        revert_to_template(psa, isa, kNoSlot, false);
        return;
    }
    // The Delete of the old SAs takes a slot of its own.
    revert_to_template(psa, isa, kOwnSlot, false);
}

std::optional<std::uint8_t> Daemon::handle(MessageType type, std::uint32_t from, std::uint32_t tunnel_id,
                                           wire::Bytes body, const Answer& answer_first,
                                           const KeepConnection& keep) {
    // Before Startup the console may only start the daemon.
    if (from == kClient && !started && type != MessageType::Startup) {
        report(event::IkeRefusedBeforeStartup, {arg::text(param::Slot1, type_text(type))});
        return kStatusNotStarted;
    }
    switch (type) {
        case MessageType::Reconfig: {
            report(event::IkeReconfig);
            if (from == kTunmgrd)
                answer_first(kStatusSuccess);
            read_settings(settings, setting_source, false);
            set_debug(settings.debug);
            open_sockets(false);
            int rc = reload();
            peer_recovery_write();
            if (from == kClient)
                return rc == 0 ? kStatusSuccess : kStatusLoadFailed;
            return std::nullopt;
        }
        case MessageType::Reload:
            // Served at once: the tunnel daemon's Reload is what lets this daemon's start-up go on.
            // The policy files are read on every Reload: the console writes them first.
            if (from == kTunmgrd) {
                answer_first(kStatusSuccess);
                reload();
                send_delete_all(kTunmgrd);
                return std::nullopt;
            }
            reload();
            send_delete_all(from);
            if (from == kClient)
                return open_sockets(false) == 0 ? kStatusSuccess : kStatusLoadFailed;
            // Any other daemon asked for the notice that it has just been sent: it hears so.
            return kStatusSuccess;
        case MessageType::Rekey: {
            // A tunnel that is not known here gets no answer.
            auto psa = sa.find_by_tunid(tunnel_id);
            if (!psa || !dispatcher)
                return std::nullopt;
            // Without a worker nobody is answered: the requester's own time-out ends its wait.
            auto no_worker = [this] {
                if (debug)
                    report(event::IkeRequestWorkerFailed);
            };
            if (from != kClient) {
                // Answered at once, before a slot is had: the tunnel daemon does not wait for the
                // negotiation, whose tunnel reaches it as an Add.
                answer_first(kStatusSuccess);
                if (!initiate(tunnel_id, nullptr))
                    no_worker();
                return std::nullopt;
            }
            // The console's Rekey is answered with the outcome of the negotiation, by its worker:
            // meanwhile the console's Cancel and Exit are served, and end it. Without a slot for
            // the gateway nothing was negotiated and nobody is answered: the kept connection closes.
            auto status = [](int r) -> std::optional<std::uint8_t> {
                if (r == kNotNegotiated)
                    return std::nullopt;
                return r == 0 ? kStatusSuccess : kStatusFailure;
            };
            if (!initiate(tunnel_id, [answer = keep(), status](int r) {
                    if (const auto s = status(r))
                        answer(*s);
                }))
                no_worker();
            return std::nullopt;
        }
        case MessageType::RekeyTemplate: {
            if (body.size() < vpnapi::kRekeyTemplateBody || !dispatcher)
                return std::nullopt;
            auto word = [&](std::size_t at) {
                return static_cast<std::uint32_t>(body[at]) | static_cast<std::uint32_t>(body[at + 1]) << 8 |
                       static_cast<std::uint32_t>(body[at + 2]) << 16 |
                       static_cast<std::uint32_t>(body[at + 3]) << 24;
            };
            constexpr std::size_t kLocalAt = 8;
            if (!rekey_templates(word(kLocalAt), word(0)))
                report(event::IkeWorkerStartFailed);
            return std::nullopt;
        }
        case MessageType::Dump:
            if (debug)
                report(event::IkeDumpRequested);
            answer_first(kStatusSuccess);
            if (debug)
                for (const auto& psa : sa.psas()) {
                    std::string text = vpn::handle_text(make_template(*psa).record) + " (" +
                                       (psa->sp ? psa->sp->name : std::string()) + ")";
                    report(event::IkeDumpTunnel, {arg::text(param::Slot1, text)});
                }
            return std::nullopt;
        case MessageType::Startup: {
            if (from != kClient)
                return std::nullopt;
            std::lock_guard guard(main);
            if (tunnels.console_started)
                tunnels.console_started();
            policy.flush();
            reload();  // with the cluster's marks, as after every load
            std::string password = body_field(body, 0);
            kit.start(password.empty() ? std::nullopt : std::optional<std::string_view>(password));
            wipe(password);
            started = true;
            console_listens = true;
            if (debug)
                report(event::IkeStartupServed);
            // A kit that is off says why, as every negotiation would.
            return kit.check(AuthMethod::None) == 0 ? kStatusSuccess : kStatusKitOff;
        }
        case MessageType::Disconnect:
            if (from != kClient)
                return std::nullopt;
            if (body.size() < 2 * kNameField)
                return kStatusFailure;
            return disconnect(body_field(body, 0), body_field(body, kNameField));
        case MessageType::Exit: {
            if (from != kClient)
                return std::nullopt;
            std::lock_guard guard(main);
            send_isakmp_deletes();
            policy.flush();
            started = false;
            console_listens = false;
            if (debug)
                report(event::IkeExitServed);
            return kStatusSuccess;
        }
        case MessageType::DownloadTunnels:
            if (from != kClient)
                return std::nullopt;
            if (body.size() < 2 * kNameField)
                return kStatusNoBody;
            return download_tunnels(body, keep);
        case MessageType::Suspend:
        case MessageType::Resume: {
            if (auto psa = sa.find_by_tunid(tunnel_id)) {
                if (type == MessageType::Suspend) {
                    suspend(psa);
                } else {
                    psa->suspended = false;
                    revert_to_template(psa,
                                       sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, true),
                                       kNoSlot, false);
                }
            }
            return kStatusSuccess;
        }
        case MessageType::AdapterChanges:
            if (from != kTunmgrd) {
                report(event::IkeAdapterChangesRefused, {arg::text(param::Slot1, sender_text(from))});
                return kStatusFailure;
            }
            answer_first(kStatusSuccess);
            open_sockets(true);
            reload();
            if (started) {
                // The API library follows the adapters too; a failed notice is reported by the sender.
                ConnHandle notice;
                vpncomm_send_by_type(kClient, static_cast<std::uint32_t>(MessageType::AdapterChanges),
                                     &notice, {}, kAdapterNoticeTimeout, true);
            }
            peer_recovery_write();
            return std::nullopt;
        case MessageType::Cancel:
            return from == kClient ? std::optional<std::uint8_t>(kStatusSuccess) : std::nullopt;
        case MessageType::QueryPeer:
            // The tunnel daemon asks whether the gateway of a tunnel is alive; nobody is answered.
            if (auto psa = sa.find_by_tunid(tunnel_id); psa && dispatcher) {
                const int slot = dispatcher->open_slot(psa->remote_gw, settings.isakmp_port);
                if (slot >= 0 && !start_worker(Event::Probe, tunnel_id, slot, nullptr)) {
                    if (debug)
                        report(event::IkeRequestWorkerFailed);
                    dispatcher->release(slot, true);
                }
            }
            return std::nullopt;
        case MessageType::Ping:
            return kStatusSuccess;
        default:
            if (debug)
                report(event::IkeRequestNotServed, {arg::text(param::Slot1, type_text(type)),
                                                    arg::text(param::Slot2, sender_text(from))});
            return std::nullopt;
    }
}

void Daemon::serve(ConnHandle conn) {
    int status = kReceiveFailed;
    vpncomm_receive(conn.get(), kReceiveTimeout, status);
    if (status != kMessage)
        return;
    const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
    const std::uint32_t from = sender(conn);
    const std::uint32_t tunnel_id = vpncomm_msg_tunnel_id(conn.get());
    if (debug)
        report(event::IkeRequestReceived,
               {arg::text(param::Slot1, type_text(type)), arg::text(param::Slot2, sender_text(from))});
    // A Reload from the tunnel daemon is what lets the start-up go on: it never waits for it.
    // Requests are served one at a time, so that Reload queues behind a request that waits: the
    // wait has a limit well inside the tunnel daemon's, and the request is then refused. Once the
    // start-up's own tries are over, the request sends the notice itself; nothing else would until
    // the tunnel daemon starts again.
    const bool start_up_reload = type == MessageType::Reload && from == kTunmgrd;
    bool sent_notice = false;
    auto tries_over = [this] { return !notice_retrying && state == DaemonState::Waiting; };
    for (int waits = 0; !start_up_reload && state != DaemonState::Running; ++waits) {
        if (tries_over() && !sent_notice) {
            sent_notice = true;
            if (send_delete_all(kTunmgrd) == 0)
                break;
        }
        if (waits == kStartUpWaits || tries_over()) {
            report(event::IkeRequestNotReady,
                   {arg::text(param::Slot1, type_text(type)), arg::text(param::Slot2, sender_text(from))});
            // A refusal, as every answer, is the type after the request's. The requests outside the
            // refusal pairs of 6 to 35 that reach this daemon, QueryPeer and RekeyTemplate, have
            // their answer there too; 46 would be a type that no sender reads.
            vpncomm_send_response(&conn, from, response_type(type), tunnel_id, kStatusFailure, kSendTimeout,
                                  false);
            return;
        }
        report(event::IkeRequestWaits);
        request_pause(std::chrono::seconds(2), [&] { return state == DaemonState::Running || tries_over(); });
    }
    // A Rekey runs beside the exchanges; every other request waits for them to end. The worker of
    // a DownloadTunnels answers later, and the gateway may start exchanges again meanwhile. The
    // tunnel daemon's Reload runs beside them too: it must not wait, and a reload replaces the
    // records it changes rather than writing over those that a negotiation reads.
    const bool beside_workers = type == MessageType::Rekey || start_up_reload;
    if (!beside_workers) {
        serving = true;
        if (type == MessageType::Cancel || type == MessageType::Exit)
            abort = true;
        int waited = 0;
        while (workers > 0) {
            request_pause(std::chrono::seconds(1), [this] { return workers == 0; });
            if (debug && ++waited % std::max(1, settings.timeout.get()) == 0)
                report(event::IkeRequestWaitsForWorkers);
        }
        abort = false;
    }
    bool answered = false;
    auto answer = [&](std::uint8_t code) {
        if (answered)
            return;
        answered = true;
        vpncomm_send_response(&conn, from, response_type(type), tunnel_id, code, kSendTimeout, false);
    };
    // A worker that answers later takes the connection along.
    auto keep = [&]() -> Answer {
        answered = true;
        auto kept = std::make_shared<ConnHandle>(std::move(conn));
        return [kept, from, type, tunnel_id](std::uint8_t code) {
            vpncomm_send_response(kept.get(), from, response_type(type), tunnel_id, code,
                                  kWorkerAnswerTimeout, true);
        };
    };
    auto result = handle(type, from, tunnel_id, vpncomm_msg_body(conn.get()), answer, keep);
    if (type == MessageType::Startup && conn)
        wipe(conn->receive);  // the profile password came in it
    if (result)
        answer(*result);
    serving = false;
}

bool Daemon::initiate(std::uint32_t tunnel_id, std::function<void(int)> done) {
    auto psa = sa.find_by_tunid(tunnel_id);
    if (!psa || !dispatcher) {
        if (done)
            done(1);
        return done != nullptr;
    }
    if (psa->negotiating.exchange(true)) {
        if (!done)
            return true;  // traffic asks again while the negotiation runs
        // Traffic began the negotiation first. A second run would wait for the slot and then look
        // for the record under the id that the first run's harvest has just replaced: the
        // requester is answered with the outcome of the running one instead.
        return launch([this, psa, done = std::move(done)] { done(join_negotiation(*psa)); });
    }
    const std::uint32_t gateway = psa->remote_gw;
    const std::uint16_t port = settings.isakmp_port;
    const bool launched = launch([this, tunnel_id, gateway, port, psa, done = std::move(done)] {
        const int slot = dispatcher->open_slot(gateway, port);
        int result = kNotNegotiated;
        if (slot >= 0)
            result = state_machine(Event::Rekey, tunnel_id, slot);
        else
            psa->negotiating = false;
        if (done)
            done(result);
    });
    if (!launched)
        psa->negotiating = false;  // the caller reports it
    return launched;
}

int Daemon::join_negotiation(const PsaRecord& psa) {
    const auto deadline = std::chrono::steady_clock::now() + kJoinWait;
    while (psa.negotiating && !abort && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kJoinPoll);
    if (psa.negotiating || abort)
        return 1;
    std::lock_guard guard(state_machine_lock);  // the harvest sets the instance under it
    return psa.instance ? 0 : 1;
}

bool Daemon::rekey_templates(std::uint32_t local, std::uint32_t gateway) {
    // The records are claimed at once, before any worker starts, so that traffic meanwhile starts
    // no second run for any of them and no worker that would find nothing to do. A suspended
    // record waits for its Resume, also when another tunnel of the pair is used.
    std::vector<std::shared_ptr<PsaRecord>> claimed;
    {
        std::lock_guard claiming(template_claims);
        for (auto& psa : sa.psas_between(local, gateway))
            if (psa->kind != SaKind::Dynamic && !psa->suspended && !psa->negotiating.exchange(true))
                claimed.push_back(std::move(psa));
    }
    if (claimed.empty())
        return true;
    const bool launched = launch([this, gateway, claimed] {
        // One after the other: each exchange has the peer's slot to itself.
        for (const auto& psa : claimed) {
            const int slot = abort ? -1 : dispatcher->open_slot(gateway, settings.isakmp_port);
            if (slot < 0)
                psa->negotiating = false;
            else
                state_machine(Event::Rekey, psa->tunnel_id, slot);
        }
    });
    if (!launched)
        for (const auto& psa : claimed)
            psa->negotiating = false;  // the caller reports it
    return launched;
}

bool Daemon::launch(std::function<void()> work) {
    ++workers;
    try {
        spawn([this, wake = request_wake, work = std::move(work)] {
            work();
            --workers;
            wake->notify();
        });
        return true;
    } catch (const std::system_error&) {
        --workers;
        return false;
    }
}

int Daemon::open_sockets(bool rescan) {
    if (!dispatcher)
        return -1;
    std::uint16_t port = local_ike_port();
    const int rc = dispatcher->open_sockets(rescan, port);
    open_port_control();
    return rc;
}

int Daemon::open_port_control() {
    // Nothing is closed here: every set-up after the first binds the port that the first one
    // chose (`local_ike_port`), so no opened port is left behind, and while the host has only its
    // loopback address the port stays open for the sockets that come back on it.
    const std::uint16_t port = dispatcher ? dispatcher->port() : 0;
    if (!port || port == port_control_open || !port_control)
        return 0;
    if (port_control(port) != 0) {
        report(event::IkePortControlFailed, {arg::integer(param::Slot1, port)});
        return -1;
    }
    port_control_open = port;
    return 0;
}

bool Daemon::port_control_at_start() {
    // The service starts this daemon only once the driver has said it is ready, so a driver that
    // refuses the port ends it.
    if (open_port_control() == 0)
        return true;
    report(event::IkeDispatcherFailed, {arg::text(param::Slot1, "port control")});
    return false;
}

void Daemon::read_peer_recovery() {
    // Nothing acts on the file's entries: a read error is reported and the start goes on.
    if (settings.peer_recovery && peer_recovery_load() < 0)
        report(event::IkeRecoveryReadFailed, {arg::text(param::Slot1, recovery_file)});
}

// Once sockets are open their port stays for the life of the process, whatever a Reconfig reads
// later: the driver's port control is open for it, and the gateways' SAs and NAT reports know it.
std::uint16_t Daemon::local_ike_port() const {
    return dispatcher && dispatcher->port() ? dispatcher->port() : settings.client_source_port.get();
}

namespace {

// The one daemon of the process. The sink keeps the address of the daemon's console flag, so the
// daemon lives in storage of its own that exists before it is made.
Daemon& the_daemon() {
    alignas(Daemon) static std::byte storage[sizeof(Daemon)];
    auto* const place = reinterpret_cast<Daemon*>(storage);
    static Daemon& daemon =
        *new (storage) Daemon(tunnel_daemon_sink(&place->console_listens, &place->settings));
    return daemon;
}

// Start-up up to the message-channel loop: false when a step failed (reported).
bool start_up(Daemon& daemon, int argc, const char* const* argv) {
    daemon.config_dir = user::config_dir();
    daemon.kit.config_dir = daemon.config_dir;
    daemon.kit.tmp_dir = user::tmp_dir();
    daemon.kit.default_password = user::config_get_string(kDefaultPasswordKey, kDefaultPassword);
    daemon.policy.host.dn_to_der = dn_to_der;
    daemon.policy.host.store_shared_key = [&daemon](const Gateway& gw) {
        return daemon.kit.set_preshared_key(gw.shared_key, gw.identity) == 0;
    };
    daemon.vendor_text = std::string(kVendorName) + " [V" + std::to_string(kVendorMajor) + "." +
                         std::to_string(kVendorMinor) + "]";
    daemon.recovery_file = daemon.config_dir + "/isakmp_sa_active.pr";
    read_settings(daemon.settings, daemon.setting_source, true);
    daemon.debug = daemon.settings.debug;

    // The channel's ports are known from here on, for the tunnels that the first load sends;
    // the daemon listens once its databases are loaded.
    vpncomm_reset(kOwnId);
    auto& state = channel();
    state.debug = daemon.debug;
    state.config_number = [](std::string_view key) -> std::optional<int> {
        const int value = user::config_get_number(key, -1);
        return value > 0 ? std::optional<int>(value) : std::nullopt;
    };
    vpncomm_init_ports();

    if (user::daemonize(0, true, argc, argv) != 0) {
        report(event::DaemonStartFailed, {arg::text(param::Slot1, "daemonize")});
        return false;
    }
    if (!daemon.start_timer())
        return false;
    user::death_handler_install();
    daemon.read_peer_recovery();
    if (g_cluster_setup)
        g_cluster_setup(daemon);
    daemon.reload();

    // One row: the API library and the tunnel daemon both connect to the daemon's own port.
    ListenRow row;
    row.peer = kClient;
    row.handler = [&daemon](ConnHandle conn) { daemon.serve(std::move(conn)); };
    state.listen.push_back(std::move(row));
    if (vpncomm_listen() != 1) {
        report(event::IkeChannelFailed);
        return false;
    }
    daemon.port_control = [](std::uint16_t port) {
        return user::set_port_control(kUdp, port, kPortControlOpen);
    };
    return daemon.start_dispatcher() == 0 && daemon.port_control_at_start();
}

// The start-up notice, to the tunnel daemon first. It may still be starting: the notice is tried
// again for a while on a thread of its own; after that its next Reload, or the next request,
// sends it again.
void notify_start_up(Daemon& daemon) {
    daemon.send_delete_all(kTunmgrd);
    daemon.send_delete_all(kClient);
    if (daemon.state == DaemonState::Running)
        return;
    daemon.notice_retrying = true;
    try {
        std::thread([&daemon] {
            for (int attempt = 1; attempt < kNoticeAttempts && daemon.state != DaemonState::Running;
                 ++attempt) {
                std::this_thread::sleep_for(kNoticePause);
                daemon.send_delete_all(kTunmgrd);
            }
            daemon.notice_retrying = false;
            daemon.request_wake->notify();
        }).detach();
    } catch (const std::system_error&) {
        daemon.notice_retrying = false;  // the failed notice is reported; the next request sends it
    }
}

}  // namespace

// Every end, a failed start-up too, exits with 0: the service control daemon reads the events.
int run(int argc, const char* const* argv) {
    user::qovl_init(msg::facility::Ikehostd);
    // The API library's start waits for this event to exist; it is set once the notices are out.
    auto ready = platform::NamedEvent::create(kReadyEvent, platform::EventReset::Manual, false);
    user::initlibuser();
    if (!user::config_get_flag(kEnableKey, true)) {
        user::qovl_close();
        return 0;
    }
    report(event::ProgramStarted, {arg::text(param::Object, "ikehostd")});
    Daemon& daemon = the_daemon();
    if (start_up(daemon, argc, argv)) {
        notify_start_up(daemon);
        if (ready)
            ready->set();
        vpncomm_server_loop();
    }
    report(event::ProgramStopped, {arg::text(param::Object, "ikehostd")});
    user::qovl_close();
    return 0;
}

}  // namespace korvell::ikehostd
