// The key-exchange daemon's process: settings, the policy and SA databases, and the requests
// that the other daemons and the API library send it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "daemons/ikehostd/config_mode.h"
#include "daemons/ikehostd/dispatcher.h"
#include "daemons/ikehostd/kit.h"
#include "daemons/ikehostd/policy.h"
#include "daemons/ikehostd/policy_files.h"
#include "daemons/ikehostd/sadb.h"
#include "daemons/ikehostd/settings.h"
#include "daemons/ikehostd/tunnel.h"
#include "lib/libvpnapi/channel.h"

namespace korvell::ikehostd {

inline constexpr std::uint32_t kOwnId = 2;
inline constexpr std::uint32_t kTunmgrd = 3;
inline constexpr int kReceiveTimeout = 20;
inline constexpr int kSendTimeout = 180;
inline constexpr std::uint32_t kClient = 9;  // the API library, for the console

// Answer statuses beside success and failure.
inline constexpr std::uint8_t kStatusNotStarted = 8;
inline constexpr std::uint8_t kStatusLoadFailed = 9;
inline constexpr std::uint8_t kStatusKitOff = 10;
inline constexpr std::uint8_t kStatusNoBody = 11;
inline constexpr std::size_t kNameField = 128;  // entity names and the password in request bodies
// The maker's private notifications: this client has gone, and the gateway suspended its tunnels.
inline constexpr std::uint16_t kNotifyMobileDisconnected = 32769;
inline constexpr std::uint16_t kNotifyGatewaySuspended = 32770;

// The NUL-terminated text field of `kNameField` bytes at `offset` of a request body; empty when
// the body is shorter.
std::string body_field(wire::Bytes body, std::size_t offset);

// What `Daemon::initiate` gives its caller when no slot for the gateway could be had.
inline constexpr int kNotNegotiated = -1;

// Events of the state machine.
enum class Event : std::uint32_t {
    Rekey = 1,
    Phase1 = 2,
    Download = 3,
    Xauth = 4,
    NatReport = 5,
    Suspended = 6,
    Probe = 7,
    Datagram = 8,
    // What an exchange that the gateway started turned out to be (its pending event).
    GatewayNegotiation = kPendingGatewayNegotiation,
    GatewaySettings = kPendingGatewaySettings,
    GatewayXauth = kPendingXauth,
};

// Daemon states: the tunnel daemon has taken the start-up notice once it is Running.
enum class DaemonState : std::uint32_t { Waiting = 0, Notifying = 1, Running = 2 };

struct Run;
struct ClusterActions;

// Everything the daemon keeps, in one place so that a test can make a fresh one.
struct Daemon {
    explicit Daemon(const TunnelSink& sink, PolicyHost host = default_policy_host());

    std::recursive_mutex main;  // serialises reloads and the requests that change the databases
    // Cluster ownership: marks the redundant policies after each reload, tells the driver which
    // node carries a negotiated record's traffic, and forgets a peer whose ISAKMP SA went.
    std::function<void()> after_reload;
    std::function<void(const PsaRecord&)> register_sa;
    std::function<void(const IsaRecord&)> unregister_isa;
    PolicyDatabase policy;
    SaDatabase sa;
    PolicyLoader loader;
    Kit kit;
    Settings settings;
    SettingSource setting_source = config_settings();
    std::string config_dir;
    std::atomic<int> debug{0};
    std::atomic<bool> started{false};
    std::atomic<bool> console_listens{false};  // tunnel notices go to the console
    std::string vendor_text;

    // Negotiation.
    std::unique_ptr<Dispatcher> dispatcher;
    std::mutex state_machine_lock;
    std::mutex template_claims;
    std::atomic<int> workers{0};
    std::atomic<bool> abort{false};
    std::atomic<bool> serving{false};
    std::atomic<DaemonState> state{DaemonState::Waiting};
    // The start-up notice is being tried again on a thread of its own.
    std::atomic<bool> notice_retrying{false};
    TunnelSink tunnels;
    std::string recovery_file;
    std::mutex recovery_lock;
    // The timer thread's settings and tick counter, both set when the thread starts.
    TimerSettings timer;
    std::atomic<std::uint32_t> ticks{0};
    std::shared_ptr<ConsoleLink> console = channel_console();

    // Sets up the dispatcher and its sockets: 0 or -1.
    int start_dispatcher();
    // Runs `work` on a worker thread of its own, counted in `workers`: false when none could start.
    bool launch(std::function<void()> work);
    // Starts a detached thread; throws std::system_error when none can be had (tests fail it).
    std::function<void(std::function<void()>)> spawn = [](std::function<void()> f) {
        std::thread(std::move(f)).detach();
    };
    // Builds the tunnel of a record that a quick mode keyed (tests stage a build that fails).
    std::function<std::optional<vpn::Tunnel>(const PsaRecord&, const InstanceOptions&)> build_instance =
        make_instance;
    // The wait between two tries of an Add that the tunnel daemon did not take (tests shorten it).
    std::function<void(std::chrono::seconds)> add_retry_pause = [](std::chrono::seconds d) {
        std::this_thread::sleep_for(d);
    };
    // What a request that waits for the start-up notice or for running exchanges sleeps on. Each
    // worker holds it too and wakes it as it ends, also when the daemon is gone by then.
    struct RequestWake {
        std::mutex lock;
        std::condition_variable changed;
        void notify() {
            // Taken once, so that a request between its look and its wait is not missed.
            { std::lock_guard guard(lock); }
            changed.notify_all();
        }
    };
    std::shared_ptr<RequestWake> request_wake = std::make_shared<RequestWake>();
    // The pauses of such a request: each ends early once `done` holds.
    std::function<void(std::chrono::seconds, const std::function<bool()>& done)> request_pause =
        [wake = request_wake](std::chrono::seconds d, const std::function<bool()>& done) {
            std::unique_lock guard(wake->lock);
            wake->changed.wait_for(guard, d, done);
        };
    // The state machine on a worker thread of its own; false when none could start.
    bool start_worker(Event event, std::uint32_t tunnel_id, int slot, std::function<void(int)> done = nullptr,
                      std::vector<std::uint8_t> body = {});
    // One worker's run: 0 success, 1 failure.
    int state_machine(Event event, std::uint32_t tunnel_id, int slot,
                      const std::vector<std::uint8_t>& body = {});
    // The start-up notice to a daemon: DeleteAll, then every tunnel again.
    int send_delete_all(std::uint32_t to);
    // Exit: the maker's gateways hear that the ISAKMP SAs of the policy files' records end.
    void send_isakmp_deletes();
    // One of the maker's private notifications, protected under the record's ISAKMP SA, through
    // `slot` or one of its own (-1): 0, or -1 when the gateway is not the maker's, phase 1 is not
    // done or it could not be sent.
    int send_private_notify(IsaRecord& isa, std::uint16_t type, int slot);
    void peer_recovery_write();
    // Reads the peer-recovery file back and reports bad lines: the number of good ones (none for
    // a file that cannot be opened), or -1 when reading it failed.
    int peer_recovery_load();
    bool start_timer();
    void timer_tick(std::uint32_t tick);
    void send_nat_keepalive(const IsaRecord& isa);
    // Slot arguments of a revert: no Delete at the gateway, and a Delete that takes a slot of its
    // own.
    static constexpr int kNoSlot = -1;
    static constexpr int kOwnSlot = -2;
    // A keyed tunnel goes back to its template; unless `slot` is kNoSlot its SAs are deleted at
    // the gateway through `slot`.
    void revert_to_template(const std::shared_ptr<PsaRecord>& psa, const std::shared_ptr<IsaRecord>& isa,
                            int slot, bool no_add);
    // The Delete at the gateway of the SAs that a keyed tunnel's quick mode made, through `slot`.
    void delete_sas_at_gateway(const std::shared_ptr<PsaRecord>& psa, const std::shared_ptr<IsaRecord>& isa,
                               int slot);
    // Suspend and Disconnect: the record's tunnel goes back to its template, which stays away
    // from the tunnel daemon until the record is resumed.
    void suspend(const std::shared_ptr<PsaRecord>& psa);
    // A record's tunnel to the console and, unless the record is suspended or no node owns it,
    // to the tunnel daemon, tried up to five times: false when the tunnel daemon did not take it.
    // Nothing goes before the start-up notice, nor for a record that the gateway suspended.
    bool hand_off(const PsaRecord& psa);
    // The record's tunnel as the debug notices of its Add and Delete name it; empty at debug
    // level 0. Taken before the record changes when its Delete follows a change.
    std::string notice_text(const PsaRecord& psa) const;
    // The Delete of a tunnel id at the tunnel daemon and the console, after its debug notice.
    void drop_tunnel(std::uint32_t id, const std::string& text);
    // What the cluster's re-evaluation does with a template whose owner changed: each tunnel goes
    // out through `hand_off`.
    ClusterActions cluster_actions();
    int create_peer_context(const std::shared_ptr<IsaRecord>& isa);
    // Negotiates a tunnel on a worker of its own (phase 1 first when needed); `done` gets the
    // outcome: 0, 1, or `kNotNegotiated` when no slot for the gateway could be had; that of the
    // negotiation already running when there is one. False when no worker could start, which the
    // caller reports.
    bool initiate(std::uint32_t tunnel_id, std::function<void(int)> done);
    // The outcome of the negotiation of `psa` that another worker runs, once it ends: 0 when it
    // left the record keyed; 1 when not, or when Cancel or Exit ended the wait or the console
    // would no longer wait for the answer.
    int join_negotiation(const PsaRecord& psa);
    // Traffic on a template of the pair: one worker negotiates each of the pair's templates that
    // no run has claimed yet, in turn; none starts when there is none. False when the worker could
    // not start.
    bool rekey_templates(std::uint32_t local, std::uint32_t gateway);
    int open_sockets(bool rescan);
    // The driver lets the IKE datagrams of the sockets' port through: asked once for each port
    // that a socket set-up gives (none while the host has only its loopback address): 0, or -1
    // when the driver refused (reported).
    int open_port_control();
    // The driver's request (the program sets it; 0 when done); none here, and in tests.
    std::function<int(std::uint16_t port)> port_control;
    std::uint16_t port_control_open = 0;
    // The start-up's port control, after the first socket set-up: false when the driver refused,
    // which ends the start-up (reported).
    bool port_control_at_start();
    // The start-up's read of the peer-recovery file, when recovery is on; a read error is reported.
    void read_peer_recovery();
    // The UDP port this daemon's IKE sockets use: the configured one, or the one chosen for it
    // (which a Reconfig does not write back to the settings).
    std::uint16_t local_ike_port() const;

    // Reads the policy files: 0, or -1 when a line was rejected.
    int reload();
    // A new debug level for the daemon, its dispatcher and the message channel's trace.
    void set_debug(int level);
    void serve(vpnapi::ConnHandle conn);
    // The answer that a worker sends later on the request's connection, which it keeps.
    using Answer = std::function<void(std::uint8_t)>;
    using KeepConnection = std::function<Answer()>;
    // Serves one received request; the answer's status, or nothing when none is sent (or a
    // worker answers: the console's Rekey and DownloadTunnels keep the connection through `keep`,
    // which must then be given).
    std::optional<std::uint8_t> handle(vpnapi::MessageType type, std::uint32_t from, std::uint32_t tunnel_id,
                                       wire::Bytes body, const Answer& answer_first,
                                       const KeepConnection& keep);
    // DownloadTunnels: the worker that builds the gateway's records and asks for its tunnels
    // answers through `keep`; nothing when the gateway is unknown or no slot is free.
    std::optional<std::uint8_t> download_tunnels(wire::Bytes body, const KeepConnection& keep);
    // The dynamic record of the gateway pair that a DownloadTunnels body names.
    std::shared_ptr<IsaRecord> download_records(wire::Bytes body);
    // Ends the connection of a pair of gateways made by DownloadTunnels: true when there was one.
    bool disconnect_connection(const std::string& local, const std::string& remote);
    // Takes the tunnels of a pair of entities down to their templates: 0, or 1 when an entity is unknown.
    std::uint8_t disconnect(const std::string& local, const std::string& remote);
};

// A record's tunnel as the daemons get it: its instance with the record's current ownership, or
// its template with the thresholds of `settings` (the defaults without).
vpn::Tunnel record_tunnel(const PsaRecord& psa, const Settings* settings);
// Every tunnel that leaves this daemon goes this way: once to the console and, unless the record
// is suspended or no node owns it, to the tunnel daemon, tried again while `again` (given the
// attempt, from 1) says so. False when the tunnel daemon did not take it.
bool send_tunnel(const TunnelSink& sink, const PsaRecord& psa, const Settings* settings,
                 const std::function<bool(int)>& again = nullptr);

// Sends the templates and deletes of the SA database to the tunnel daemon, and first to the
// console while `console_listens` is set (by Startup, cleared by Exit); a console that could not be
// reached is not asked again for `console_pause`. Templates take the thresholds of `settings` (the
// defaults without).
inline constexpr std::chrono::seconds kConsolePause{60};
TunnelSink tunnel_daemon_sink(std::atomic<bool>* console_listens, const Settings* settings = nullptr,
                              std::chrono::seconds console_pause = kConsolePause);

// The settings' thresholds, which the soft limits of every tunnel take.
InstanceOptions tunnel_options(const Settings& settings);

// Cluster ownership, when the program plugs it in: run before the first reload.
extern std::function<void(Daemon&)> g_cluster_setup;

int run(int argc, const char* const* argv);

}  // namespace korvell::ikehostd
