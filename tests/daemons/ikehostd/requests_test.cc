#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include "daemons/ikehostd/cluster.h"
#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/dispatcher_host.h"
#include "daemons/ikehostd/kit_callbacks.h"
#include "daemons/ikehostd/proposals.h"
#include "kits/kmpapi32/first_choice.h"
#include "kits/kmpapi32/test_pki.h"
#include "lib/libvpn/report.h"
#include "platform/socket.h"

namespace korvell::ikehostd {
namespace {

namespace fs = std::filesystem;
using vpnapi::kStatusFailure;
using vpnapi::kStatusSuccess;
using vpnapi::MessageType;

PolicyHost local_host() {
    PolicyHost h = default_policy_host();
    h.resolve = [](const std::string&) { return std::vector<std::uint32_t>(); };
    h.interface_address = [](const std::string&) { return std::optional<std::uint32_t>(); };
    h.is_local = [](std::uint32_t a) { return a == 0x0a000001; };
    h.store_shared_key = [](const Gateway&) { return true; };
    return h;
}

struct Requests : ::testing::Test {
    fs::path dir =
        fs::temp_directory_path() / ("ikehostd_requests_" + std::to_string(::getpid()) + "_" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::vector<std::uint32_t> sent;
    Daemon daemon{TunnelSink{[this](const PsaRecord& p) {
                                 sent.push_back(p.tunnel_id);
                                 return true;
                             },
                             [](const PsaRecord&) {}, nullptr, nullptr},
                  local_host()};
    std::vector<std::uint32_t> reports;
    vpn::ReportSink previous;
    std::vector<std::uint8_t> answered_first;

    void SetUp() override {
        fs::create_directories(dir);
        daemon.state = DaemonState::Running;  // the tunnel daemon took the start-up notice
        daemon.config_dir = dir.string();
        daemon.kit.config_dir = dir.string();
        daemon.kit.tmp_dir = dir.string();
        previous = vpn::set_report_sink([this](std::uint32_t id, auto) { reports.push_back(id); });
        std::ofstream(dir / "netent.cf")
            << "SG local IP 10.0.0.1 ENABLE_IKE 1 PHASE1_ID 10.0.0.1\n"
               "SG gw IP 192.0.2.9 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD RSA_SIG\n"
               "HOST me IP 10.0.0.1\nSUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n";
        std::ofstream(dir / "ikephase1.cf") << "IKEPOL ike AUTH_ALG SHA1 ENC_ALG 3DES KE_TYPE GROUP2\n";
        std::ofstream(dir / "vpnpolicy.cf")
            << "VPNPOL vpn TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG 3DES\n";
        std::ofstream(dir / "vpnsp.cf")
            << "SP_HANDLE 1 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST "
               "LOC_ENT_NAME me REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local "
               "REM_SG gw\n";
    }
    void TearDown() override {
        vpn::set_report_sink(previous);
        fs::remove_all(dir);
    }
    std::optional<std::uint8_t> ask(MessageType type, std::uint32_t from,
                                    std::vector<std::uint8_t> body = {}) {
        return daemon.handle(
            type, from, 0, body, [this](std::uint8_t s) { answered_first.push_back(s); }, nullptr);
    }
    static std::vector<std::uint8_t> names(const std::string& a, const std::string& b) {
        std::vector<std::uint8_t> body(2 * kNameField);
        std::copy(a.begin(), a.end(), body.begin());
        std::copy(b.begin(), b.end(), body.begin() + kNameField);
        return body;
    }
};

TEST_F(Requests, TheConsoleMustStartTheDaemonFirst) {
    EXPECT_EQ(ask(MessageType::DownloadTunnels, kClient, names("me", "lan")), kStatusNotStarted);
    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("me", "lan")), kStatusNotStarted);
    // No profile is installed here: the kit stays off, yet the daemon counts as started.
    EXPECT_EQ(ask(MessageType::Startup, kClient, std::vector<std::uint8_t>(132)), kStatusKitOff);
    EXPECT_TRUE(daemon.started);
    EXPECT_EQ(daemon.kit.state.load(), KitState::Off);
    EXPECT_NE(std::ranges::find(reports, msg::event::IkeKitIniMissing.value), reports.end());
    EXPECT_EQ(sent.size(), 1u);  // Startup loads the policy files afresh
    EXPECT_EQ(ask(MessageType::DownloadTunnels, kClient, {}), kStatusNoBody);
    EXPECT_EQ(ask(MessageType::Exit, kClient), kStatusSuccess);
    EXPECT_FALSE(daemon.started);
    EXPECT_TRUE(daemon.sa.psas().empty());
    EXPECT_TRUE(daemon.policy.find_sg_by_name("gw", false));
}

TEST_F(Requests, ReloadFromTheTunnelDaemonIsAnsweredBeforeTheWork) {
    EXPECT_EQ(ask(MessageType::Reload, kTunmgrd), std::nullopt);
    EXPECT_EQ(answered_first, std::vector<std::uint8_t>{kStatusSuccess});
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(ask(MessageType::AdapterChanges, kClient), kStatusNotStarted);
    daemon.started = true;
    EXPECT_EQ(ask(MessageType::AdapterChanges, kClient), kStatusFailure);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeAdapterChangesRefused.value), 1);
    // A Rekey that names no tunnel of this daemon gets no answer.
    answered_first.clear();
    EXPECT_EQ(ask(MessageType::Rekey, kTunmgrd), std::nullopt);
    EXPECT_TRUE(answered_first.empty());
    // Dump is answered first; at a debug level it lists the tunnels held.
    daemon.debug = 1;
    EXPECT_EQ(ask(MessageType::Dump, kTunmgrd), std::nullopt);
    EXPECT_EQ(answered_first, std::vector<std::uint8_t>{kStatusSuccess});
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeDumpTunnel.value), 1);
}

TEST_F(Requests, DisconnectNeedsKnownEntitiesOrGateways) {
    daemon.reload();
    daemon.started = true;
    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("me", "nowhere")), kStatusFailure);
    EXPECT_EQ(ask(MessageType::Disconnect, kClient, {}), kStatusFailure);
    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("me", "lan")), kStatusSuccess);
    EXPECT_EQ(daemon.sa.psas().size(), 1u);  // the template stays
    // The console names the pair by its gateways.
    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("local", "gw")), kStatusSuccess);
    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("local", "lan")), kStatusFailure);
    EXPECT_EQ(daemon.sa.psas().size(), 1u);
}

// A group stands for its members, which the security policies of its line hold: a Disconnect
// of a pair of groups takes the tunnels of their members' pairs down, and no other.
TEST_F(Requests, DisconnectOfAPairOfGroupsTakesTheirMembersTunnelsDown) {
    std::ofstream(dir / "netent.cf", std::ios::app)
        << "SUBNET lan2 IP 172.17.0.0 SUBNETMASK 255.255.0.0\n"
           "SUBNET lan3 IP 172.18.0.0 SUBNETMASK 255.255.0.0\n"
           "GROUP hosts GROUP_ID 1 NUM_ENTITIES 1 ( ENT_TYPE HOST ENT_NAME me )\n"
           "GROUP nets GROUP_ID 2 NUM_ENTITIES 2 ( ENT_TYPE SUBNET ENT_NAME lan2 ) "
           "( ENT_TYPE SUBNET ENT_NAME lan3 )\n";
    std::ofstream(dir / "vpnsp.cf", std::ios::app)
        << "SP_HANDLE 2 SP_NAME grp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE GROUP LOC_ENT_NAME hosts "
           "REM_ENT_TYPE GROUP REM_ENT_NAME nets LOC_SG local REM_SG gw\n";
    ASSERT_EQ(daemon.reload(), 0);
    ASSERT_EQ(daemon.sa.psas().size(), 3u);
    daemon.started = true;
    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("hosts", "nets")), kStatusSuccess);
    std::vector<std::uint32_t> suspended;
    for (const auto& psa : daemon.sa.psas())
        if (psa->suspended)
            suspended.push_back(psa->remote_net);
    std::ranges::sort(suspended);
    EXPECT_EQ(suspended, (std::vector<std::uint32_t>{0xac110000, 0xac120000}));  // lan2, lan3; not lan
}

TEST_F(Requests, AnOwnProfileIsNeverOpenedWithTheDefaultPassword) {
    std::ofstream(dir / "entrust.cf")
        << "Entrust_client_ini_file=isakmp.ini\nEntrust_client_profile_file=mine.epf\n";
    std::ofstream(dir / "isakmp.ini") << "\n";
    std::ofstream(dir / "mine.epf") << "\n";
    daemon.kit.start(std::nullopt);
    EXPECT_EQ(daemon.kit.state.load(), KitState::Off);
    EXPECT_NE(std::ranges::find(reports, msg::event::IkeOwnProfileNeedsPassword.value), reports.end());
    // Each negotiation that finds the kit off hears why the login failed, then what to check.
    reports.clear();
    EXPECT_EQ(daemon.kit.check(AuthMethod::SharedKey), 1);
    EXPECT_EQ(reports, (std::vector{msg::event::IkeKitLoginFailed.value, msg::event::IkeKitOff.value}));
}

// The kit's own log follows the debug level that the last Reconfig read, at the next Startup.
// Revocation lists are never asked for.
TEST_F(Requests, StartupLogsInWithTheDebugLevelOfTheLastReconfig) {
    kmp::Pki pki;
    fs::rename(pki.profile(dir, "client"), dir / "isakmp.epf");
    std::ofstream(dir / "isakmp.ini") << "\n";
    daemon.setting_source = [](std::string_view key, int fallback) {
        return key == "ikehostd.debug" ? 1 : fallback;
    };
    DispatcherHost no_addresses;
    no_addresses.addresses = [] { return std::optional<std::vector<std::uint32_t>>(); };
    daemon.dispatcher = std::make_unique<Dispatcher>(1, std::move(no_addresses));
    vpnapi::vpncomm_reset(kOwnId);
    ask(MessageType::Reconfig, kTunmgrd);
    // The level reaches the dispatcher's events and the message channel's trace too.
    EXPECT_EQ(daemon.dispatcher->debug.load(), 1);
    EXPECT_EQ(vpnapi::channel().debug, 1);
    vpnapi::vpncomm_reset(kOwnId);
    std::vector<std::uint8_t> body(2 * kNameField);
    std::ranges::copy(std::string_view("secret"), body.begin());
    EXPECT_EQ(ask(MessageType::Startup, kClient, body), kStatusSuccess);
    kmp::IKMPEnableLogging(0, {});
    EXPECT_TRUE(fs::exists(dir / "entrust.log"));
    const auto at = [&](msg::Id id) { return std::ranges::find(reports, id.value); };
    EXPECT_NE(at(msg::event::IkeKitLoginOwn), reports.end());
    EXPECT_LT(at(msg::event::IkeKitNoRevocationLists), at(msg::event::IkeKitLoginOwn));
}

// A negotiation that finds the kit starting waits until the start has ended.
TEST_F(Requests, ANegotiationWaitsWhileTheKitStarts) {
    std::promise<void> waiting;
    vpn::set_report_sink([&](std::uint32_t id, auto) {
        reports.push_back(id);
        if (id == msg::event::IkeKitStarting.value)
            waiting.set_value();
    });
    daemon.kit.set_state(KitState::Starting);
    std::thread starter([&] {
        waiting.get_future().wait();
        daemon.kit.set_state(KitState::On);
    });
    EXPECT_EQ(daemon.kit.check(AuthMethod::SharedKey), 0);
    starter.join();
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeKitStarting.value), 1);
}

// A phase 1 that the gateway begins marks the exchange as the gateway's negotiation; on a record
// made for one connection, which only this client starts, it gets no answer.
TEST_F(Requests, APhase1BegunByTheGatewayIsRefusedOnARecordMadeForOneConnection) {
    ASSERT_EQ(daemon.reload(), 0);
    auto static_isa = daemon.sa.isas().at(0);
    auto dynamic_isa = std::make_shared<IsaRecord>();
    dynamic_isa->kind = SaKind::Dynamic;
    // The kit's contexts are only compared, never followed, by the callbacks' registry.
    auto* const static_context = reinterpret_cast<kmp::PeerContext*>(static_isa.get());
    auto* const dynamic_context = reinterpret_cast<kmp::PeerContext*>(dynamic_isa.get());
    register_peer(static_context, &daemon, static_isa);
    register_peer(dynamic_context, &daemon, dynamic_isa);
    constexpr kmp::Result kNoAnswer = 5;
    EXPECT_EQ(proposal_callback(dynamic_context, kmp::Role::Responder, kmp::ExchangeType::Main, 0, nullptr,
                                nullptr, nullptr, nullptr),
              kNoAnswer);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeDynamicPhase1Refused.value), 1);
    EXPECT_NE(proposal_callback(static_context, kmp::Role::Responder, kmp::ExchangeType::Aggressive, 0,
                                nullptr, nullptr, nullptr, nullptr),
              kNoAnswer)
        << "the kit is off here: refused for that, not answered with 5";
    EXPECT_EQ(static_isa->pending_event, kPendingGatewayNegotiation);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeDynamicPhase1Refused.value), 1);
}

TEST(DistinguishedNames, TextBecomesDerInTheOrderWritten) {
    auto der = dn_to_der("cn=gw, o=lab");
    ASSERT_TRUE(der);
    // SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8String "gw" } }, SET { ... OID 2.5.4.10, "lab" } }
    const std::vector<std::uint8_t> expected = {0x30, 0x1b, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04,
                                                0x03, 0x0c, 0x02, 'g',  'w',  0x31, 0x0c, 0x30, 0x0a, 0x06,
                                                0x03, 0x55, 0x04, 0x0a, 0x0c, 0x03, 'l',  'a',  'b'};
    EXPECT_EQ(*der, expected);
    EXPECT_FALSE(dn_to_der("cn"));
}

TEST(Settings, OutOfRangeValuesFallBack) {
    std::map<std::string, int> values = {
        {"ikehostd.timeout", 0},          {"ikehostd.bytecount_threshold", -5},
        {"ikehostd.num_clients", 5000},   {"ikehostd.isakmp_port", 4500},
        {"ikehostd.enable_udp_encap", 1}, {"ikehostd.lifetime_threshold", 0}};
    SettingSource get = [&](std::string_view key, int fallback) {
        auto it = values.find(std::string(key));
        return it == values.end() ? fallback : it->second;
    };
    Settings s;
    read_settings(s, get, true);
    EXPECT_EQ(s.timeout, 8);
    EXPECT_EQ(s.bytecount_threshold, 90);
    EXPECT_EQ(s.lifetime_threshold, 1);
    EXPECT_EQ(s.num_clients, 32);
    EXPECT_EQ(s.isakmp_port, 4500);
    EXPECT_TRUE(s.enable_udp_encap);
    EXPECT_TRUE(s.enforce_id_in_cert);
    values["ikehostd.num_clients"] = 8;
    read_settings(s, get, false);
    EXPECT_EQ(s.num_clients, 32);  // read at start-up only
}

// A write that fails part way, as on a full disk, leaves the last list whole and is reported.
TEST_F(Requests, APeerRecoveryWriteThatFailsLeavesTheFileAsItWas) {
    daemon.recovery_file = (dir / "isakmp_sa_active.pr").string();
    ASSERT_EQ(daemon.reload(), 0);
    auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 1u);
    psas[0]->instance = std::make_shared<vpn::Tunnel>();
    const std::string last_list =
        "R_SG_IP=1.2.3.4 R_IP=1.2.3.0 R_MASK=255.255.255.0 L_SG_IP=5.6.7.8 L_IP=5.6.7.8 "
        "L_MASK=255.255.255.255 L_SG_INITIATED?=1\n";
    std::ofstream(daemon.recovery_file) << last_list;
    reports.clear();
    // Writes beyond 16 bytes fail with EFBIG, as writes fail on a full disk.
    constexpr rlim_t kWriteLimit = 16;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = kWriteLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    daemon.peer_recovery_write();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    std::ifstream in(daemon.recovery_file);
    std::string now;
    std::getline(in, now, '\0');
    EXPECT_EQ(now, last_list);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeRecoveryWriteFailed.value), 1);
}

}  // namespace
}  // namespace korvell::ikehostd

namespace korvell::ikehostd {
namespace {

// The console's end of the message channel (or another daemon's, by its port setting) on a
// loopback port of its own: it notes the type and tunnel id of each message and answers it with
// status 0; or, when it does not `answer`, takes each connection and closes it at once.
class FakeConsole {
  public:
    // `also`: a second port setting that leads here, for a fake that plays both ends.
    explicit FakeConsole(std::string port_key = "mobile.port", std::string also = {}, bool answer = true)
        : answer_(answer), listener_(platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 4)) {
        port_ = ntohs(platform::local_endpoint(listener_.get())->port);
        vpnapi::vpncomm_reset(kOwnId);
        vpnapi::channel().config_number = [port = port_, port_key,
                                           also](std::string_view key) -> std::optional<int> {
            if (key == port_key || (!also.empty() && key == also))
                return port;
            return std::nullopt;
        };
        vpnapi::vpncomm_init_ports();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeConsole() {
        stop_ = true;
        thread_.join();
        vpnapi::channel().config_number = nullptr;
        vpnapi::vpncomm_reset(kOwnId);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got() {
        std::lock_guard guard(lock_);
        return got_;
    }

  private:
    static constexpr std::size_t kHeader = 21;
    void serve() {
        while (!stop_) {
            if (platform::wait_readable(listener_.get(), std::chrono::milliseconds(50)) !=
                platform::Readiness::Ready)
                continue;
            auto conn = platform::accept_connection(listener_.get());
            if (!conn || !answer_)
                continue;
            std::vector<std::uint8_t> in;
            std::array<std::uint8_t, 4096> piece{};
            for (;;) {
                if (in.size() >= kHeader) {
                    auto word = [&](std::size_t at) {
                        return static_cast<std::uint32_t>(in[at]) | in[at + 1] << 8 | in[at + 2] << 16 |
                               static_cast<std::uint32_t>(in[at + 3]) << 24;
                    };
                    const std::uint32_t length = word(1);
                    if (in.size() >= length) {
                        const std::uint32_t type = word(5), tunnel = word(17);
                        {
                            std::lock_guard guard(lock_);
                            got_.emplace_back(type, tunnel);
                        }
                        std::vector<std::uint8_t> reply{'V'};
                        for (const std::uint32_t w :
                             {std::uint32_t{kHeader + 1}, type + 1, kClient, kOwnId, tunnel})
                            for (int b = 0; b < 4; ++b)
                                reply.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
                        reply.push_back(0);
                        platform::send_all(conn.get(), reply);
                        in.erase(in.begin(), in.begin() + length);
                        continue;
                    }
                }
                if (platform::wait_readable(conn.get(), std::chrono::seconds(2)) !=
                    platform::Readiness::Ready)
                    break;
                const long n = platform::receive_some(conn.get(), piece);
                if (n <= 0)
                    break;
                in.insert(in.end(), piece.begin(), piece.begin() + n);
            }
        }
    }
    bool answer_;
    platform::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got_;
    std::thread thread_;
};

// The console's Reload makes it forget every tunnel (DeleteAll); each is then sent to it again,
// so that it knows the ids by which it names them.
TEST_F(Requests, AConsoleToldToForgetItsTunnelsHearsOfEachAgain) {
    ASSERT_EQ(daemon.reload(), 0);
    const auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 1u);
    FakeConsole console;
    ASSERT_EQ(daemon.send_delete_all(kClient), 0);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
        {vpnapi::type_value(MessageType::DeleteAll), 0},
        {vpnapi::type_value(MessageType::Add), psas[0]->tunnel_id}};
    EXPECT_EQ(console.got(), expected);
}

// A suspended or disconnected tunnel leaves the tunnel daemon, template and all, and is not sent
// to it again, not even after a DeleteAll: traffic would negotiate it again. Resume brings it back.
TEST_F(Requests, ASuspendedTunnelStaysAwayFromTheTunnelDaemonUntilResumed) {
    std::atomic<bool> console_listens{false};
    Daemon d{tunnel_daemon_sink(&console_listens), local_host()};
    d.config_dir = dir.string();
    d.started = true;
    d.state = DaemonState::Running;
    FakeConsole tunnel_daemon("tunmgrd.port");
    ASSERT_EQ(d.reload(), 0);
    const auto psas = d.sa.psas();
    ASSERT_EQ(psas.size(), 1u);
    const auto psa = psas[0];
    const std::uint32_t id = psa->tunnel_id;
    const auto add = vpnapi::type_value(MessageType::Add), drop = vpnapi::type_value(MessageType::Delete);

    EXPECT_EQ(d.handle(MessageType::Suspend, kClient, id, {}, nullptr, nullptr), kStatusSuccess);
    EXPECT_TRUE(psa->suspended);
    ASSERT_EQ(d.send_delete_all(kTunmgrd), 0);
    EXPECT_EQ(d.handle(MessageType::Resume, kClient, id, {}, nullptr, nullptr), kStatusSuccess);
    EXPECT_FALSE(psa->suspended);
    EXPECT_EQ(d.handle(MessageType::Disconnect, kClient, 0, names("me", "lan"), nullptr, nullptr),
              kStatusSuccess);
    EXPECT_TRUE(psa->suspended);
    ASSERT_EQ(d.send_delete_all(kTunmgrd), 0);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
        {add, id}, {drop, id}, {vpnapi::type_value(MessageType::DeleteAll), 0},
        {add, id}, {drop, id}, {vpnapi::type_value(MessageType::DeleteAll), 0}};
    EXPECT_EQ(tunnel_daemon.got(), expected);
}

// However a tunnel leaves the daemon (a revert, the cluster's resend and revert), its template
// takes the settings' thresholds and an instance the ownership its record holds now; what a
// suspended record or one that no node owns sends reaches only the console. The cluster's revert
// leaves a template, which its resend has just sent, as it is.
TEST_F(Requests, EveryWayOutGivesThresholdsAndKeepsSuspendedTunnelsFromTheTunnelDaemon) {
    std::vector<std::pair<std::string, vpn::Tunnel>> out;
    TunnelSink sink;
    sink.push = [&](std::uint32_t, const vpn::Tunnel& t) {
        out.emplace_back("tunmgrd", t);
        return true;
    };
    sink.show = [&](std::uint32_t, const vpn::Tunnel& t) { out.emplace_back("console", t); };
    sink.drop = [](std::uint32_t) {};
    Daemon d{sink, local_host()};
    d.config_dir = dir.string();
    d.state = DaemonState::Running;
    std::ofstream(dir / "vpnpolicy.cf") << "VPNPOL vpn TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 ENC_ALG 3DES "
                                           "LIFE_TIMEOUT 60 VOLUME_TIMEOUT 1000\n";
    d.settings.lifetime_threshold = 5;
    d.settings.bytecount_threshold = 50;
    ASSERT_EQ(d.reload(), 0);
    const auto psa = d.sa.psas().at(0);
    const auto isa = d.sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, true);
    ASSERT_TRUE(isa);
    const auto actions = d.cluster_actions();
    auto went = [&] {
        actions.resend(*psa);
        actions.revert(psa, isa);
        std::vector<std::string> to;
        for (const auto& [where, t] : out) {
            to.push_back(where);
            EXPECT_EQ(t.record.hard_lifetime_minutes.get(), 60u);
            EXPECT_EQ(t.record.soft_lifetime_minutes.get(), 55u);
            EXPECT_EQ(t.record.soft_volume_kb.get(), 500u);
        }
        out.clear();
        return to;
    };
    EXPECT_EQ(went(), (std::vector<std::string>{"console", "tunmgrd"}));
    psa->suspended = true;
    EXPECT_EQ(went(), (std::vector<std::string>{"console"}));
    psa->suspended = false;

    // The cluster moved an instance to node index 1 after it was built, then to no node.
    auto instance = make_template(*psa, tunnel_options(d.settings));
    instance.record.flags = instance.record.flags.get() & ~tunflag::Template;
    psa->instance = std::make_shared<vpn::Tunnel>(instance);
    psa->owned_here = 0;
    psa->node_index = 1;
    actions.resend(*psa);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].first, "tunmgrd");
    EXPECT_EQ(out[1].second.record.owner.get(), 1u);
    EXPECT_EQ(out[1].second.record.flags.get() & (tunflag::OwnedHere | tunflag::Template), 0u);
    out.clear();
    psa->node_index = kNoNodeIndex;
    actions.resend(*psa);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "console");

    // Sent again, an instance goes back to its template under a new id.
    out.clear();
    psa->node_index = 1;
    actions.revert(psa, isa);
    EXPECT_FALSE(psa->instance);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].second.record.flags.get() & tunflag::Template);
}

// Before the tunnel daemon has taken the start-up notice nothing goes to it, neither a template of
// a reload nor a hand-off: the notice sends every record. Afterwards a tunnel that it does not take
// is tried five times, 1, 2, 4 and 8 seconds apart, and the console hears of it once; on a cluster
// node once. A tunnel that the gateway suspended is not sent.
TEST_F(Requests, TheTunnelDaemonGetsNothingBeforeTheStartUpNoticeAndABusyOneFiveTries) {
    int pushes = 0, added = 0, shown = 0;
    TunnelSink sink;
    sink.add = [&](const PsaRecord&) { return ++added, true; };
    sink.push = [&](std::uint32_t, const vpn::Tunnel&) { return ++pushes, false; };
    sink.show = [&](std::uint32_t, const vpn::Tunnel&) { ++shown; };
    sink.drop = [](std::uint32_t) {};
    Daemon d{sink, local_host()};
    d.config_dir = dir.string();
    std::vector<std::chrono::seconds> pauses;
    d.add_retry_pause = [&](std::chrono::seconds s) { pauses.push_back(s); };
    ASSERT_EQ(d.reload(), 0);
    EXPECT_EQ(added, 0);
    const auto psa = d.sa.psas().at(0);
    EXPECT_TRUE(d.hand_off(*psa));
    EXPECT_EQ(pushes, 0);

    d.state = DaemonState::Running;
    EXPECT_FALSE(d.hand_off(*psa));
    EXPECT_EQ(pushes, 5);
    EXPECT_EQ(shown, 1);
    using std::chrono::seconds;
    EXPECT_EQ(pauses, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8)}));

    pushes = 0;
    psa->do_not_send = true;
    EXPECT_TRUE(d.hand_off(*psa));
    EXPECT_EQ(pushes, 0);
    psa->do_not_send = false;

    cluster().local_state = kNodeUp;
    EXPECT_FALSE(d.hand_off(*psa));
    cluster_reset();
    EXPECT_EQ(pushes, 1);
}

// At a debug level every Add and Delete of the SA database names its tunnel, as the hand-offs do;
// an Add held back until the start-up notice names none.
TEST_F(Requests, TheRecordsAddsAndDeletesNameTheirTunnelsAtADebugLevel) {
    daemon.debug = 1;
    const auto count = [this](msg::Id id) { return std::ranges::count(reports, id.value); };
    ASSERT_EQ(daemon.reload(), 0);
    EXPECT_EQ(count(msg::event::IkeTunnelAddNotice), 1);
    reports.clear();
    daemon.state = DaemonState::Waiting;
    daemon.policy.flush();
    EXPECT_EQ(count(msg::event::IkeTunnelDeleteNotice), 1);
    ASSERT_EQ(daemon.reload(), 0);
    EXPECT_EQ(count(msg::event::IkeTunnelAddNotice), 0);
    daemon.state = DaemonState::Running;
    daemon.debug = 0;
    daemon.sa.clear();
    EXPECT_EQ(count(msg::event::IkeTunnelDeleteNotice), 1) << "none at level 0";
}

// A console that missed the Add of one tunnel is not asked again for a pause, which its next
// Startup ends; it then hears of every tunnel, and only the Deletes of those it missed are not sent.
TEST_F(Requests, AConsoleThatMissedOneTunnelHearsOfTheOthers) {
    std::atomic<bool> console_listens{false};
    Daemon d{tunnel_daemon_sink(&console_listens), local_host()};
    d.config_dir = dir.string();
    d.state = DaemonState::Running;
    ASSERT_EQ(d.reload(), 0);
    console_listens = true;  // the console's Startup
    const auto psa = d.sa.psas().at(0);
    psa->suspended = true;  // to the console alone
    const std::uint32_t missed = psa->tunnel_id;
    {
        // A console that takes the connection and closes it unanswered.
        auto listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 4);
        const auto port = ntohs(platform::local_endpoint(listener.get())->port);
        vpnapi::vpncomm_reset(kOwnId);
        vpnapi::channel().config_number = [port](std::string_view key) -> std::optional<int> {
            return key == "mobile.port" ? std::optional<int>(port) : std::nullopt;
        };
        vpnapi::vpncomm_init_ports();
        std::thread closing([&] {
            if (platform::wait_readable(listener.get(), std::chrono::seconds(10)) !=
                platform::Readiness::Ready)
                return;
            auto conn = platform::accept_connection(listener.get());
            std::array<std::uint8_t, 4096> request{};
            if (conn &&
                platform::wait_readable(conn.get(), std::chrono::seconds(5)) == platform::Readiness::Ready)
                platform::receive_some(conn.get(), request);
        });
        EXPECT_TRUE(d.hand_off(*psa));
        closing.join();
    }
    FakeConsole both("mobile.port", "tunmgrd.port");  // the tunnel daemon takes the Deletes
    d.sa.retune(psa, d.sa.new_tunnel_id());
    const std::uint32_t paused = psa->tunnel_id;
    EXPECT_TRUE(d.hand_off(*psa));  // within the pause: not sent
    d.tunnels.console_started();    // the console's next Startup ends the pause
    d.sa.retune(psa, d.sa.new_tunnel_id());
    const std::uint32_t heard = psa->tunnel_id;
    EXPECT_TRUE(d.hand_off(*psa));
    d.tunnels.drop(missed);
    d.tunnels.drop(heard);
    const auto add = vpnapi::type_value(MessageType::Add), drop = vpnapi::type_value(MessageType::Delete);
    const auto got = both.got();
    EXPECT_EQ(std::ranges::count(got, std::pair{add, heard}), 1);
    EXPECT_EQ(std::ranges::count(got, std::pair{add, paused}), 0);
    EXPECT_EQ(std::ranges::count(got, std::pair{drop, missed}), 1) << "to the tunnel daemon alone";
    EXPECT_EQ(std::ranges::count(got, std::pair{drop, heard}), 2);
}

// A Delete that the console did not take, or that fell in the pause after one it did not take,
// follows the next notice that it takes: it does not go on showing a tunnel that has gone.
TEST_F(Requests, AConsoleThatMissedADeleteHearsItWhenItIsBack) {
    std::atomic<bool> console_listens{true};
    const TunnelSink sink = tunnel_daemon_sink(&console_listens);
    ASSERT_EQ(daemon.reload(), 0);
    const vpn::Tunnel t = record_tunnel(*daemon.sa.psas().at(0), nullptr);
    const auto add = vpnapi::type_value(MessageType::Add), drop = vpnapi::type_value(MessageType::Delete);
    {
        FakeConsole console;
        sink.show(7, t);
        sink.show(11, t);
        ASSERT_EQ(console.got().size(), 2u);
    }
    {
        FakeConsole gone("mobile.port", "tunmgrd.port", false);
        sink.drop(7);   // not taken: the pause begins
        sink.drop(11);  // within the pause
    }
    FakeConsole back("mobile.port", "tunmgrd.port");
    sink.show(12, t);  // still within the pause
    sink.console_started();
    sink.show(13, t);
    sink.drop(12);  // one that the console never heard of goes to the tunnel daemon alone
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
        {add, 13}, {drop, 7}, {drop, 11}, {drop, 12}};
    EXPECT_EQ(back.got(), expected);
}

// The Deletes that a console is owed follow a few at a time, so that the notice that carries them
// does not hold its caller for long; a Delete of all clears what it was owed, and a tunnel whose
// Add it missed is then shown there again, so its Delete reaches it.
TEST_F(Requests, TheDeletesOwedToAConsoleFollowInBatchesUntilItIsEmptied) {
    std::atomic<bool> console_listens{true};
    const TunnelSink sink = tunnel_daemon_sink(&console_listens);
    ASSERT_EQ(daemon.reload(), 0);
    const vpn::Tunnel t = record_tunnel(*daemon.sa.psas().at(0), nullptr);
    const auto add = vpnapi::type_value(MessageType::Add), drop = vpnapi::type_value(MessageType::Delete);
    using Got = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    {
        FakeConsole gone("mobile.port", "tunmgrd.port", false);
        for (std::uint32_t id = 21; id <= 26; ++id)
            sink.drop(id);  // the first is not taken, the others fall in the pause
    }
    {
        FakeConsole back;
        sink.console_started();
        sink.show(13, t);
        sink.show(14, t);
        EXPECT_EQ(back.got(), (Got{{add, 13},
                                   {drop, 21},
                                   {drop, 22},
                                   {drop, 23},
                                   {drop, 24},
                                   {add, 14},
                                   {drop, 25},
                                   {drop, 26}}));
    }
    {
        FakeConsole gone("mobile.port", "tunmgrd.port", false);
        sink.show(5, t);  // not taken
        sink.drop(9);     // within the pause
    }
    FakeConsole emptied("mobile.port", "tunmgrd.port");
    sink.console_emptied();  // then 5 is sent to it again, outside the marks
    sink.show(15, t);
    sink.drop(5);
    EXPECT_EQ(emptied.got(), (Got{{add, 15}, {drop, 5}, {drop, 5}})) << "the console and the tunnel daemon";
}

// A dispatcher whose host has the addresses that `addresses` holds at each look; no worker starts.
std::unique_ptr<Dispatcher> dispatcher_on(const std::vector<std::uint32_t>& addresses) {
    return std::make_unique<Dispatcher>(
        4, testing::stand_in_dispatcher_host([&addresses] { return std::optional(addresses); }));
}

// A host that starts with only its loopback address has no IKE socket; the driver is asked to let
// the sockets' port through once an address comes and they open, and not again for the same port.
TEST_F(Requests, PortControlOpensWhenTheFirstAddressComes) {
    std::vector<std::uint32_t> addresses{0x7F000001};
    std::vector<std::uint16_t> opened;
    daemon.port_control = [&](std::uint16_t port) { return opened.push_back(port), 0; };
    daemon.dispatcher = dispatcher_on(addresses);
    EXPECT_EQ(daemon.open_sockets(false), 0);
    EXPECT_TRUE(opened.empty()) << "no socket yet";
    addresses = {0x7F000002};
    EXPECT_EQ(ask(MessageType::AdapterChanges, kTunmgrd), std::nullopt);
    ASSERT_NE(daemon.dispatcher->port(), 0);
    EXPECT_EQ(opened, std::vector<std::uint16_t>{daemon.dispatcher->port()});
    EXPECT_EQ(ask(MessageType::Reconfig, kTunmgrd), std::nullopt);
    EXPECT_EQ(opened.size(), 1u);
    // A later set-up binds the same port: nothing is left open that the sockets do not use.
    const std::uint16_t port = daemon.dispatcher->port();
    addresses = {0x7F000002, 0x7F000005};
    EXPECT_EQ(ask(MessageType::AdapterChanges, kTunmgrd), std::nullopt);
    EXPECT_EQ(daemon.dispatcher->port(), port);
    EXPECT_EQ(opened.size(), 1u);

    // At start-up a driver that refuses the port ends the start: the port, then the dispatcher.
    daemon.port_control_open = 0;
    daemon.port_control = [](std::uint16_t) { return -1; };
    reports.clear();
    EXPECT_FALSE(daemon.port_control_at_start());
    EXPECT_EQ(reports, (std::vector<std::uint32_t>{msg::event::IkePortControlFailed.value,
                                                   msg::event::IkeDispatcherFailed.value}));
}

// When an address leaves the host, the tunnel daemon's AdapterChanges rebuilds the sockets without
// it and the reload drops the policy files' records that use it; they come back with the address.
TEST_F(Requests, TheRecordsOfAnAddressThatLeftTheHostGoUntilItComesBack) {
    constexpr std::uint32_t kStays = 0x7F000002, kLeaves = 0x7F000004;  // 127.0.0.2 and .4
    std::vector<std::uint32_t> addresses{kStays, kLeaves};
    std::vector<std::uint32_t> added, removed;
    PolicyHost host = local_host();
    host.is_local = [&](std::uint32_t a) { return std::ranges::find(addresses, a) != addresses.end(); };
    Daemon d{TunnelSink{[&](const PsaRecord& p) {
                            added.push_back(p.tunnel_id);
                            return true;
                        },
                        [&](const PsaRecord& p) { removed.push_back(p.tunnel_id); }, nullptr, nullptr},
             host};
    d.config_dir = dir.string();
    d.state = DaemonState::Running;
    std::ofstream(dir / "netent.cf")
        << "SG local IP 127.0.0.4 ENABLE_IKE 1 PHASE1_ID 127.0.0.4\n"
           "SG gw IP 192.0.2.9 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD RSA_SIG\n"
           "HOST me IP 127.0.0.4\nSUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n";
    d.dispatcher = dispatcher_on(addresses);
    std::uint16_t port = 0;
    ASSERT_EQ(d.dispatcher->open_sockets(false, port), 0);
    ASSERT_EQ(d.reload(), 0);
    ASSERT_EQ(d.sa.psas().size(), 1u);
    const std::uint32_t id = d.sa.psas()[0]->tunnel_id;

    addresses = {kStays};
    EXPECT_EQ(d.handle(
                  MessageType::AdapterChanges, kTunmgrd, 0, {}, [](std::uint8_t) {}, nullptr),
              std::nullopt);
    EXPECT_TRUE(d.dispatcher->address_disappeared(kLeaves));
    EXPECT_TRUE(d.sa.psas().empty());
    EXPECT_TRUE(d.sa.isas().empty());
    EXPECT_NE(std::ranges::find(removed, id), removed.end());

    addresses = {kStays, kLeaves};
    EXPECT_EQ(d.handle(
                  MessageType::AdapterChanges, kTunmgrd, 0, {}, [](std::uint8_t) {}, nullptr),
              std::nullopt);
    EXPECT_FALSE(d.dispatcher->address_disappeared(kLeaves));
    ASSERT_EQ(d.sa.psas().size(), 1u);
    EXPECT_EQ(d.sa.psas()[0]->local_gw, kLeaves);
    EXPECT_EQ(added.back(), d.sa.psas()[0]->tunnel_id);
}

// A request as the message channel hands it to the daemon: the far end is the requester's.
struct Delivered {
    vpnapi::ConnHandle conn;
    platform::UniqueFd requester;
};

Delivered deliver(MessageType type, std::uint32_t from) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Delivered d{vpnapi::vpncomm_alloc(), platform::UniqueFd(ends[1])};
    d.conn->socket = platform::UniqueFd(ends[0]);
    d.conn->peer = from;
    std::vector<std::uint8_t> message{'V'};
    for (const std::uint32_t w :
         {static_cast<std::uint32_t>(vpnapi::kHeaderSize), vpnapi::type_value(type), from, kOwnId, 0u})
        for (int b = 0; b < 4; ++b)
            message.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    platform::send_all(d.requester.get(), message);
    return d;
}

// The status of the answer that came on the requester's end; nothing when it closed without one.
std::optional<std::uint8_t> answer_on(int requester, MessageType request) {
    std::vector<std::uint8_t> in;
    std::array<std::uint8_t, 64> piece{};
    while (in.size() < vpnapi::kResponseSize &&
           platform::wait_readable(requester, std::chrono::seconds(5)) == platform::Readiness::Ready) {
        const long n = platform::receive_some(requester, piece);
        if (n <= 0)
            break;
        in.insert(in.end(), piece.begin(), piece.begin() + n);
    }
    constexpr std::size_t kTypeAt = 5;
    if (in.size() < vpnapi::kResponseSize)
        return std::nullopt;
    EXPECT_EQ(in[kTypeAt], vpnapi::type_value(vpnapi::response_type(request)));
    return in[vpnapi::kHeaderSize];
}

// Every request first waits until the tunnel daemon has taken the start-up notice, and all but a
// Rekey then wait for the running exchanges to end, holding the gateways' new exchanges out
// meanwhile. The tunnel daemon's Reload, which is what sends the notice again, is served at once.
TEST_F(Requests, ARequestWaitsForTheStartUpNoticeAndTheExchangesButTheTunnelDaemonsReload) {
    FakeConsole tunnel_daemon("tunmgrd.port");
    ASSERT_EQ(daemon.reload(), 0);
    daemon.debug = 1;
    daemon.notice_retrying = true;  // the start-up still tries the notice
    int pauses = 0;
    bool held_out = false;
    daemon.request_pause = [&](std::chrono::seconds, const std::function<bool()>&) {
        ++pauses;
        held_out = held_out || daemon.serving;
        daemon.state = DaemonState::Running;
        daemon.workers = 0;
    };
    struct Case {
        const char* name;
        MessageType type;
        std::uint32_t from;
        DaemonState state;
        int pauses;
        bool held_out;
        std::optional<std::uint8_t> status;
    };
    const Case cases[] = {
        {"the tunnel daemon's Reload", MessageType::Reload, kTunmgrd, DaemonState::Waiting, 0, false,
         kStatusSuccess},
        {"a Dump before the notice", MessageType::Dump, kTunmgrd, DaemonState::Waiting, 1, false,
         kStatusSuccess},
        {"the console's DownloadTunnels", MessageType::DownloadTunnels, kClient, DaemonState::Running, 1,
         true, kStatusNotStarted},
        {"a Rekey of no known tunnel", MessageType::Rekey, kTunmgrd, DaemonState::Running, 0, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.state = c.state;
        daemon.workers = 1;  // an exchange runs
        pauses = 0;
        held_out = false;
        reports.clear();
        auto request = deliver(c.type, c.from);
        daemon.serve(std::move(request.conn));
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(held_out, c.held_out);
        EXPECT_FALSE(daemon.serving);
        EXPECT_EQ(answer_on(request.requester.get(), c.type), c.status);
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeRequestReceived.value), 1);
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeRequestWaits.value),
                  c.state == DaemonState::Waiting ? c.pauses : 0);
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeRefusedBeforeStartup.value),
                  c.status == kStatusNotStarted ? 1 : 0);
        daemon.workers = 0;
    }
    // The Reload sent the notice again.
    EXPECT_EQ(
        std::ranges::count(tunnel_daemon.got(), std::pair{vpnapi::type_value(MessageType::DeleteAll), 0u}),
        1);

    // A notice that is never taken: the request is refused after its limit, so that the tunnel
    // daemon's Reload, which waits behind it, is served in time.
    daemon.request_pause = [&](std::chrono::seconds, const std::function<bool()>&) { ++pauses; };
    daemon.state = DaemonState::Waiting;
    pauses = 0;
    reports.clear();
    auto stuck = deliver(MessageType::Dump, kTunmgrd);
    daemon.serve(std::move(stuck.conn));
    EXPECT_EQ(pauses, 15);
    EXPECT_EQ(answer_on(stuck.requester.get(), MessageType::Dump), kStatusFailure);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeRequestNotReady.value), 1);
    EXPECT_FALSE(daemon.serving);

    // Once the start-up's tries are over, a request sends the notice itself: taken, the request is
    // served; not taken, it is refused at once.
    daemon.notice_retrying = false;
    daemon.tunnels.push = [](std::uint32_t, const vpn::Tunnel&) { return true; };
    pauses = 0;
    auto late = deliver(MessageType::Dump, kTunmgrd);
    daemon.serve(std::move(late.conn));
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(answer_on(late.requester.get(), MessageType::Dump), kStatusSuccess);
    EXPECT_EQ(daemon.state, DaemonState::Running);
    EXPECT_EQ(
        std::ranges::count(tunnel_daemon.got(), std::pair{vpnapi::type_value(MessageType::DeleteAll), 0u}),
        2);

    FakeConsole gone("tunmgrd.port", {}, false);
    daemon.state = DaemonState::Waiting;
    reports.clear();
    auto refused = deliver(MessageType::Dump, kTunmgrd);
    daemon.serve(std::move(refused.conn));
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(answer_on(refused.requester.get(), MessageType::Dump), kStatusFailure);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeDeleteAllFailed.value), 1);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeRequestNotReady.value), 1);
}

// The pauses themselves end as soon as what the request waits for holds: the last worker's end,
// or the tunnel daemon's answer to the start-up notice, not the end of a step of seconds.
TEST_F(Requests, ARequestsPauseEndsWhenTheLastWorkerEnds) {
    ASSERT_TRUE(daemon.launch([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }));
    const auto started = std::chrono::steady_clock::now();
    daemon.request_pause(std::chrono::seconds(5), [this] { return daemon.workers == 0; });
    EXPECT_EQ(daemon.workers, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// The lines follow the table's key (gateways, then networks), not the order the tunnels came in.
TEST_F(Requests, ThePeerRecoveryFileListsTunnelsInTheOrderOfTheirTable) {
    daemon.recovery_file = (dir / "isakmp_sa_active.pr").string();
    std::ofstream(dir / "netent.cf", std::ios::app) << "SUBNET near IP 10.9.0.0 SUBNETMASK 255.255.0.0\n";
    std::ofstream(dir / "vpnsp.cf", std::ios::app)
        << "SP_HANDLE 2 SP_NAME sp2 VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
           "REM_ENT_TYPE SUBNET REM_ENT_NAME near LOC_SG local REM_SG gw\n";
    ASSERT_EQ(daemon.reload(), 0);
    auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 2u);
    ASSERT_EQ(psas[0]->remote_net, 0xac100000u) << "the first tunnel id is the later key";
    for (auto& psa : psas)
        psa->instance = std::make_shared<vpn::Tunnel>();
    daemon.peer_recovery_write();
    std::ifstream in(daemon.recovery_file);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_NE(first.find(" R_IP=10.9.0.0 "), std::string::npos) << first;
    EXPECT_NE(second.find(" R_IP=172.16.0.0 "), std::string::npos) << second;
}

TEST_F(Requests, ThePeerRecoveryFileListsNegotiatedTunnelsAndSkipsBadLines) {
    daemon.recovery_file = (dir / "isakmp_sa_active.pr").string();
    ASSERT_EQ(daemon.reload(), 0);
    auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 1u);
    daemon.peer_recovery_write();
    EXPECT_EQ(daemon.peer_recovery_load(), 0) << "a template is not listed";
    psas[0]->instance = std::make_shared<vpn::Tunnel>();
    psas[0]->initiated_here = true;
    daemon.peer_recovery_write();
    std::ifstream in(daemon.recovery_file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line,
              "R_SG_IP=192.0.2.9 R_IP=172.16.0.0 R_MASK=255.255.0.0 L_SG_IP=10.0.0.1 L_IP=10.0.0.1 "
              "L_MASK=255.255.255.255 L_SG_INITIATED?=1");
    std::ofstream(daemon.recovery_file, std::ios::app)
        << "R_SG_IP=1.2.3.4 R_IP=1.2.3.0 R_MASK=255.255.255.0 L_SG_IP=5.6.7.8 L_IP=5.6.7.8 L_MASK=0.0.0.0\n";
    reports.clear();
    EXPECT_EQ(daemon.peer_recovery_load(), 1);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeRecoveryLineBad.value), 1);
    // A file that cannot be opened loads nothing, and so does what is no regular file, which is
    // also named; one that cannot be read is a failure.
    std::filesystem::remove(daemon.recovery_file);
    EXPECT_EQ(daemon.peer_recovery_load(), 0);
    std::filesystem::create_directory(daemon.recovery_file);
    reports.clear();
    EXPECT_EQ(daemon.peer_recovery_load(), 0);
    EXPECT_EQ(reports, std::vector<std::uint32_t>{msg::event::GroupFileRefused.value});
    // A regular file by its status whose first page gives EIO: the memory map has nothing there.
    daemon.recovery_file = "/proc/self/mem";
    EXPECT_EQ(daemon.peer_recovery_load(), -1);
    // At start-up that is reported, and the start goes on.
    reports.clear();
    daemon.read_peer_recovery();
    EXPECT_EQ(reports, std::vector<std::uint32_t>{msg::event::IkeRecoveryReadFailed.value});
}

}  // namespace
}  // namespace korvell::ikehostd

namespace korvell::ikehostd {
namespace {

constexpr std::uint32_t kDispatcherAddress = 0x7F000002;  // 127.0.0.2, host order
constexpr std::uint32_t kGatewayAddress = 0x7F000003;

// The kit in the gateway's role on the loopback socket: it accepts every identity and answers
// each offer with its first choice.
struct KitGateway {
    kmp::Session* session = nullptr;
    kmp::PeerContext* context = nullptr;
    kmp::Identity local{}, remote{};
    // While serving: what the kit made of the last datagram (the SPIs of a Delete).
    kmp::NegotiatedList* negotiated = nullptr;
    bool drop_answer = false;  // set by a step: its datagram is lost before the kit answers
    kmp::Exchange exchange{};  // the exchange of the last datagram

    static void identity(kmp::Identity& id, const Identity& from) {
        kmp::IKMPAllocateBuffer(&id.data);
        id.type = from.type;
        kmp::IKMPCopyBuffer(id.data, from.data.data(), static_cast<std::uint32_t>(from.data.size()));
    }
    // The types of the notifications of the last datagram.
    std::vector<std::uint16_t> notify_types() const {
        std::vector<std::uint16_t> types;
        std::uint32_t count = 0;
        if (kmp::failed(kmp::IKMPGetNumberOfNotifyPayloads(context, &count)))
            return types;
        for (std::uint32_t i = 0; i < count; ++i) {
            kmp::Buffer* b = nullptr;
            kmp::IKMPAllocateBuffer(&b);
            if (!kmp::failed(kmp::IKMPGetNotifyPayload(context, i, b)) && kmp::IKMPBufferLength(b) >= 12)
                types.push_back(
                    static_cast<std::uint16_t>(kmp::IKMPBufferData(b)[10] << 8 | kmp::IKMPBufferData(b)[11]));
            kmp::IKMPReleaseBuffer(&b);
        }
        return types;
    }
    // The Delete of the ISAKMP SA that the last datagram came under, which the kit then forgets.
    std::vector<std::uint8_t> isakmp_delete() const {
        std::array<std::uint8_t, 16> cookies{};
        std::ranges::copy(exchange.initiator_cookie, cookies.begin());
        std::ranges::copy(exchange.responder_cookie, cookies.begin() + exchange.initiator_cookie.size());
        kmp::ProposalList* list = nullptr;
        kmp::TransformList* transforms = nullptr;
        kmp::Buffer* b = nullptr;
        kmp::IKMPCreateRequestProposalList(&list);
        kmp::IKMPCreateTransformList(&transforms);
        kmp::IKMPAllocateBuffer(&b);
        std::vector<std::uint8_t> bytes;
        if (!kmp::failed(kmp::IKMPAddProposalToRequestList(list, kmp::protocol::Isakmp, cookies.data(),
                                                           cookies.size(), 1, transforms)) &&
            !kmp::failed(kmp::IKMPDeleteSAs(context, list, b)))
            bytes.assign(kmp::IKMPBufferData(b), kmp::IKMPBufferData(b) + kmp::IKMPBufferLength(b));
        kmp::IKMPReleaseBuffer(&b);
        kmp::IKMPReleaseTransformList(&transforms);
        kmp::IKMPReleaseRequestProposalList(&list);
        return bytes;
    }
    // Logs in with `profile`; the identities are those that the daemon's record expects and sends.
    bool open(const std::string& profile, const IsaRecord& isa) {
        if (kmp::failed(kmp::IKMPLogin(&session, profile, "secret", "", 1, 0xEFFFFFFF, 0)))
            return false;
        identity(local, isa.remote_id);
        identity(remote, isa.local_id);
        return !kmp::failed(kmp::IKMPCreatePeerCxt(&context, session, &local, &remote, "", "",
                                                   kmp::accept_any_identity, kmp::answer_first_choice));
    }
    using Send = std::function<void(std::span<const std::uint8_t>)>;
    // What the gateway makes of one datagram: the kit's status and answer, which goes after `step`
    // has seen it; `step` may send something of its own first, and ends the serving with false.
    using Step = std::function<bool(kmp::Status, std::span<const std::uint8_t> answer, const Send&)>;
    // Serves the datagrams that come to `fd` until `step` ends it or none comes for `quiet` seconds.
    void serve(int fd, const Step& step, long quiet = 3) {
        timeval wait{quiet, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        kmp::Buffer* packet = nullptr;
        kmp::IKMPAllocateBuffer(&packet);
        kmp::IKMPCreateNegProposalList(&negotiated);
        std::array<std::uint8_t, 2048> datagram{};
        for (bool more = true; more;) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const auto n = ::recvfrom(fd, datagram.data(), datagram.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0)
                break;
            kmp::IKMPCopyBuffer(packet, datagram.data(), static_cast<std::uint32_t>(n));
            kmp::Status status{};
            exchange = {};
            kmp::IKMPReceive(context, packet, negotiated, &status, &exchange);
            const Send send = [&](std::span<const std::uint8_t> bytes) {
                ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
            };
            const std::vector<std::uint8_t> answer(
                kmp::IKMPBufferData(packet), kmp::IKMPBufferData(packet) + kmp::IKMPBufferLength(packet));
            more = step(status, answer, send);
            if (!answer.empty() && !std::exchange(drop_answer, false))
                send(answer);
        }
        kmp::IKMPReleaseNegProposalList(&negotiated);
        kmp::IKMPReleaseBuffer(&packet);
    }
    ~KitGateway() {
        kmp::IKMPReleasePeerCxt(session, &context);
        kmp::IKMPLogout(&session);
        kmp::IKMPReleaseBuffer(&local.data);
        kmp::IKMPReleaseBuffer(&remote.data);
    }
};

// The SPIs of the ESP SAs that a Delete, which the gateway has just taken, names.
std::vector<std::uint32_t> esp_deletes(const KitGateway& gw, kmp::Status status) {
    std::vector<std::uint32_t> spis;
    std::uint32_t count = 0;
    if (status != kmp::Status::ProtocolDelete || kmp::failed(kmp::IKMPGetNegListCount(gw.negotiated, &count)))
        return spis;
    for (std::uint32_t i = 0; i < count; ++i) {
        kmp::NegotiatedItem item;
        if (!kmp::failed(kmp::IKMPGetNegListItem(gw.negotiated, i, &item)) &&
            item.protocol == kmp::protocol::Esp)
            spis.push_back(ntohl(item.spi));
    }
    return spis;
}

// A gateway socket on 127.0.0.3 and the daemon's dispatcher on 127.0.0.2, with one send per message.
struct Loopback : Requests {
    platform::UniqueFd gateway;

    // The dispatcher's host: this system has the dispatcher's loopback address, and an Exit or
    // Cancel of the daemon's ends the waits.
    DispatcherHost loopback_host() {
        DispatcherHost host = testing::stand_in_dispatcher_host(
            [] { return std::optional(std::vector<std::uint32_t>{kDispatcherAddress}); });
        host.aborted = [this] { return daemon.abort.load(); };
        return host;
    }

    void gateway_on_loopback(int timeout_s) {
        gateway = platform::udp_bind({htonl(kGatewayAddress), 0});
        ASSERT_TRUE(gateway);
        const auto gateway_end = platform::local_endpoint(gateway.get());
        ASSERT_TRUE(gateway_end);
        std::ofstream(dir / "netent.cf")
            << "SG local IP 10.0.0.1 ENABLE_IKE 1 PHASE1_ID 10.0.0.1\n"
               "SG gw IP 127.0.0.3 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD RSA_SIG\n"
               "HOST me IP 10.0.0.1\nSUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n";
        ASSERT_EQ(daemon.reload(), 0);
        daemon.settings.isakmp_port = ntohs(gateway_end->port);
        daemon.settings.timeout = timeout_s;
        daemon.settings.retransmissions = 1;
        DispatcherHost host = loopback_host();
        host.sleep = [this](std::chrono::milliseconds d) {
            if (d >= std::chrono::seconds(1))
                ++seconds_slept;
        };
        daemon.dispatcher = std::make_unique<Dispatcher>(4, std::move(host));
        std::uint16_t port = 0;
        ASSERT_EQ(daemon.dispatcher->open_sockets(false, port), 0);
    }
    // The kit logged in with a profile of its own, so that negotiations can start.
    void kit_on() {
        pki.emplace();
        fs::rename(pki->profile(dir, "client"), dir / "isakmp.epf");
        std::ofstream(dir / "isakmp.ini") << "\n";
        daemon.kit.start("secret");
        ASSERT_EQ(daemon.kit.state.load(), KitState::On);
    }
    std::optional<kmp::Pki> pki;
    std::atomic<int> seconds_slept{0};  // the dispatcher's waits between attempts
    // The RekeyTemplate body that traffic on a template of the record's pair gives.
    static std::vector<std::uint8_t> template_body(const PsaRecord& psa) {
        std::vector<std::uint8_t> body(vpnapi::kRekeyTemplateBody);
        constexpr std::size_t kLocalAt = 8;
        for (std::size_t b = 0; b < 4; ++b) {
            body[b] = static_cast<std::uint8_t>(psa.remote_gw >> (8 * b));
            body[kLocalAt + b] = static_cast<std::uint8_t>(psa.local_gw >> (8 * b));
        }
        return body;
    }
    // The console's Rekey of `psa`, answered once its negotiation keyed the tunnel.
    void keyed_by_console(const PsaRecord& psa) {
        daemon.started = true;
        std::optional<std::uint8_t> answered;
        daemon.handle(MessageType::Rekey, kClient, psa.tunnel_id, {}, nullptr,
                      [&answered] { return Daemon::Answer([&answered](std::uint8_t s) { answered = s; }); });
        ASSERT_TRUE(until_idle());
        ASSERT_EQ(answered, kStatusSuccess);
        ASSERT_TRUE(psa.instance);
    }
    // Waits up to 30 seconds for `done`.
    static bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    bool until_idle() {
        return until([this] { return daemon.workers.load() == 0; });
    }
};

// A Loopback whose gateway is the real kit: the kit on, the gateway on loopback, the record pair
// of the one tunnel, whose hand-offs the tunnel daemon takes, and a gateway of the kit that
// accepts the record's identities.
struct KitLoopback : Loopback {
    std::shared_ptr<PsaRecord> psa;
    std::shared_ptr<IsaRecord> isa;
    std::optional<KitGateway> gw;

    void SetUp() override {
        Loopback::SetUp();
        ASSERT_NO_FATAL_FAILURE(kit_on());
        ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(2));
        daemon.tunnels.push = [](std::uint32_t, const vpn::Tunnel&) { return true; };
        psa = daemon.sa.psas().at(0);
        isa = daemon.sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, true);
        ASSERT_TRUE(isa);
        ASSERT_NO_FATAL_FAILURE(new_gateway());
    }
    // A gateway of its own, which begins with no SA.
    void new_gateway() {
        gw.emplace();
        ASSERT_TRUE(
            gw->open(pki->profile(dir, "gateway", 0, nullptr, {{NID_subject_alt_name, "DNS:gw"}}), *isa));
    }
    // The gateway serving on a thread of its own until `step` ends it or it hears nothing for
    // `quiet` seconds. The caller holds the thread after what `step` uses, so that the thread is
    // joined first however the test ends.
    std::jthread serving(KitGateway::Step step, long quiet = 3) {
        return std::jthread([this, step = std::move(step), quiet] { gw->serve(gateway.get(), step, quiet); });
    }
};

// NAT keep-alives keep the pace that the timer read when it started, whatever a Reconfig reads
// later; one waits for a running exchange with the gateway, as every exchange of ours does.
TEST_F(Loopback, NatKeepAlivesKeepTheTimersPaceAndWaitForTheGatewaysSlot) {
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));
    auto isa = daemon.sa.isas().at(0);
    isa->nat_state = kNatBehind;
    isa->phase1_done = 1;
    isa->remote_port = daemon.settings.isakmp_port;
    daemon.state = DaemonState::Running;
    daemon.settings.keep_nat_alive_interval = 7;
    // The keep-alive is out once the tick is over: the slot is released only after its send.
    auto received = [&] {
        std::array<std::uint8_t, 8> b{};
        const auto n = ::recv(gateway.get(), b.data(), b.size(), MSG_DONTWAIT);
        return n == 1 && b[0] == kNatKeepAlive;
    };
    daemon.timer_tick(7);
    EXPECT_FALSE(received());
    daemon.timer_tick(30);
    EXPECT_TRUE(received());

    const int busy = daemon.dispatcher->open_slot(isa->remote_address, isa->remote_port);
    ASSERT_GE(busy, 0);
    seconds_slept = 0;
    daemon.timer_tick(60);
    EXPECT_EQ(seconds_slept, 23);  // 24 attempts, a second apart
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeKeepAliveNoSlot.value), 1);
    EXPECT_FALSE(received());
    daemon.dispatcher->release(busy, true);
    daemon.state = DaemonState::Waiting;
    daemon.timer_tick(90);
    EXPECT_FALSE(received());
}

// The tunnel daemon's QueryPeer sends the maker's gateway a bare ISAKMP header of exchange type 6
// under the ISAKMP SA's cookies; any answer ends the probe. Another gateway gets nothing.
TEST_F(Loopback, QueryPeerProbesOnlyTheMakersGateway) {
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(5));
    auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 1u);
    auto isa = daemon.sa.find_isa(psas[0]->local_gw, psas[0]->remote_gw, psas[0]->remote_port, true);
    ASSERT_TRUE(isa);
    isa->gateway_kind = kGatewayMaker;
    isa->exchange.initiator_cookie = {1, 2, 3, 4, 5, 6, 7, 8};
    isa->exchange.responder_cookie = {9, 10, 11, 12, 13, 14, 15, 16};

    EXPECT_EQ(daemon.handle(MessageType::QueryPeer, kTunmgrd, psas[0]->tunnel_id, {}, nullptr, nullptr),
              std::nullopt);
    timeval wait{5, 0};
    ::setsockopt(gateway.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<std::uint8_t, 64> probe{};
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const auto got = ::recvfrom(gateway.get(), probe.data(), probe.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_size);
    const std::array<std::uint8_t, 28> expected{1,  2,  3, 4,    5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                15, 16, 0, 0x10, 6, 0, 0, 0, 0, 0,  0,  0,  0,  28};
    ASSERT_EQ(got, 28);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), probe.begin()));
    ::sendto(gateway.get(), probe.data(), 28, 0, reinterpret_cast<sockaddr*>(&from), from_size);
    ASSERT_TRUE(until_idle());
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeProbeFailed.value), 0);

    isa->gateway_kind = 0;
    EXPECT_EQ(daemon.handle(MessageType::QueryPeer, kTunmgrd, psas[0]->tunnel_id, {}, nullptr, nullptr),
              std::nullopt);
    ASSERT_TRUE(until_idle());
    EXPECT_LT(::recv(gateway.get(), probe.data(), probe.size(), MSG_DONTWAIT), 0)
        << "only the maker's gateway";
}

// Traffic to another tunnel of the pair asks to negotiate the pair's templates: a suspended one
// waits for its Resume.
TEST_F(Loopback, TrafficOfThePairLeavesASuspendedTunnelAlone) {
    ASSERT_NO_FATAL_FAILURE(kit_on());
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));
    const auto psa = daemon.sa.psas().at(0);
    const auto body = template_body(*psa);
    psa->suspended = true;
    EXPECT_EQ(daemon.handle(MessageType::RekeyTemplate, kTunmgrd, 0, body, nullptr, nullptr), std::nullopt);
    ASSERT_TRUE(until_idle());
    EXPECT_FALSE(psa->negotiating);
    psa->suspended = false;
    EXPECT_EQ(daemon.handle(MessageType::RekeyTemplate, kTunmgrd, 0, body, nullptr, nullptr), std::nullopt);
    timeval wait{5, 0};
    ::setsockopt(gateway.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<std::uint8_t, 2048> datagram{};
    EXPECT_GT(::recv(gateway.get(), datagram.data(), datagram.size(), 0), 0) << "the tunnel is negotiated";
    ASSERT_TRUE(until_idle());
}

// Traffic on the templates toward one gateway: one worker negotiates them one after the other, so
// none gives up waiting for the peer's slot while another's exchange runs.
TEST_F(Loopback, TheTemplatesOfAGatewayAreNegotiatedInTurnByOneWorker) {
    ASSERT_NO_FATAL_FAILURE(kit_on());
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));  // a gateway that never answers
    std::ofstream(dir / "netent.cf")
        << "SG local IP 10.0.0.1 ENABLE_IKE 1 PHASE1_ID 10.0.0.1\n"
           "SG gw IP 127.0.0.3 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD RSA_SIG\n"
           "HOST me IP 10.0.0.1\nSUBNET lan1 IP 172.16.0.0 SUBNETMASK 255.255.0.0\n"
           "SUBNET lan2 IP 172.17.0.0 SUBNETMASK 255.255.0.0\n"
           "SUBNET lan3 IP 172.18.0.0 SUBNETMASK 255.255.0.0\n";
    std::ofstream policies(dir / "vpnsp.cf");
    for (int n = 1; n <= 3; ++n)
        policies << "SP_HANDLE " << n << " SP_NAME sp" << n
                 << " VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me REM_ENT_TYPE SUBNET "
                    "REM_ENT_NAME lan"
                 << n << " LOC_SG local REM_SG gw\n";
    policies.close();
    ASSERT_EQ(daemon.reload(), 0);
    const auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 3u);
    const auto body = template_body(*psas[0]);
    reports.clear();
    EXPECT_EQ(daemon.handle(MessageType::RekeyTemplate, kTunmgrd, 0, body, nullptr, nullptr), std::nullopt);
    // Traffic goes on asking meanwhile: it starts nothing more. (Its worker finds every template
    // claimed and ends at once; the count is read once it has, the datagrams wait in the socket.)
    EXPECT_EQ(daemon.handle(MessageType::RekeyTemplate, kTunmgrd, 0, body, nullptr, nullptr), std::nullopt);
    for (int i = 0; i < 200 && daemon.workers.load() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Each phase 1 has cookies of its own; the gateway sees one exchange end before the next begins.
    timeval wait{3, 0};
    ::setsockopt(gateway.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<std::array<std::uint8_t, 8>> exchanges;
    std::array<std::uint8_t, 2048> datagram{};
    int most_workers = 0;
    for (;;) {
        const auto n = ::recv(gateway.get(), datagram.data(), datagram.size(), 0);
        most_workers = std::max(most_workers, daemon.workers.load());
        if (n <= 0)
            break;
        ASSERT_GE(n, 8);
        std::array<std::uint8_t, 8> cookie{};
        std::copy_n(datagram.begin(), 8, cookie.begin());
        if (exchanges.empty() || exchanges.back() != cookie) {
            EXPECT_EQ(std::ranges::count(exchanges, cookie), 0) << "exchanges interleave";
            exchanges.push_back(cookie);
        }
    }
    ASSERT_TRUE(until_idle());
    EXPECT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(most_workers, 1);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeNoSlotForPeer.value), 0) << "one gave up";
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkePhase1Failed.value), 3);
    for (const auto& psa : daemon.sa.psas())
        EXPECT_FALSE(psa->negotiating);
}

// An initiation whose worker cannot start is answered by nobody, leaves no worker counted (so
// that the requests after it do not wait for one) and no slot taken, and is reported by its own
// event: a rekey or a probe at a debug level, a download likewise, traffic on a template always.
TEST_F(Loopback, AnInitiationWithoutAWorkerIsDroppedAndReportedByItsOwnEvent) {
    namespace event = msg::event;
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));
    const auto psa = daemon.sa.psas().at(0);
    daemon.spawn = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    daemon.started = true;
    const auto pair = template_body(*psa);
    struct Case {
        const char* name;
        MessageType type;
        std::uint32_t from;
        std::vector<std::uint8_t> body;
        msg::Id event;
        bool always;
    };
    const Case cases[] = {
        {"the console's rekey", MessageType::Rekey, kClient, {}, event::IkeRequestWorkerFailed, false},
        {"the tunnel daemon's rekey", MessageType::Rekey, kTunmgrd, {}, event::IkeRequestWorkerFailed, false},
        {"a probe", MessageType::QueryPeer, kTunmgrd, {}, event::IkeRequestWorkerFailed, false},
        {"a download", MessageType::DownloadTunnels, kClient, names("local", "gw"),
         event::IkeDownloadWorkerFailed, false},
        {"traffic on a template", MessageType::RekeyTemplate, kTunmgrd, pair, event::IkeWorkerStartFailed,
         true},
    };
    const msg::Id start_failures[] = {event::IkeRequestWorkerFailed, event::IkeDownloadWorkerFailed,
                                      event::IkeWorkerStartFailed};
    for (const Case& c : cases)
        for (const int debug : {0, 1}) {
            daemon.debug = debug;
            reports.clear();
            bool answered = false;
            EXPECT_EQ(
                daemon.handle(
                    c.type, c.from, psa->tunnel_id, c.body, [](std::uint8_t) {},
                    [&answered] { return Daemon::Answer([&answered](std::uint8_t) { answered = true; }); }),
                std::nullopt)
                << c.name;
            EXPECT_FALSE(answered) << c.name;
            EXPECT_EQ(daemon.workers.load(), 0) << c.name;
            EXPECT_FALSE(psa->negotiating) << c.name;
            for (const msg::Id id : start_failures)
                EXPECT_EQ(std::ranges::count(reports, id.value), id == c.event && (c.always || debug) ? 1 : 0)
                    << c.name << " at debug " << debug << ": " << id.value;
            const int slot = daemon.dispatcher->open_slot(kGatewayAddress, daemon.settings.isakmp_port, 1);
            EXPECT_GE(slot, 0) << c.name << ": no slot stays taken";
            daemon.dispatcher->release(slot, true);
        }
}

// The console's Rekey for which no slot of the gateway can be had negotiates nothing and is not
// answered: its kept connection closes.
TEST_F(Loopback, TheConsolesRekeyWithoutASlotIsNotAnswered) {
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));
    daemon.started = true;
    const auto psa = daemon.sa.psas().at(0);
    const int busy = daemon.dispatcher->open_slot(kGatewayAddress, daemon.settings.isakmp_port, 1);
    ASSERT_GE(busy, 0) << "an exchange with the gateway holds its slot";
    std::atomic<bool> answered{false};
    EXPECT_EQ(
        daemon.handle(MessageType::Rekey, kClient, psa->tunnel_id, {}, nullptr,
                      [&answered] { return Daemon::Answer([&answered](std::uint8_t) { answered = true; }); }),
        std::nullopt);
    ASSERT_TRUE(until_idle());
    EXPECT_FALSE(answered);
    EXPECT_FALSE(psa->negotiating);
    daemon.dispatcher->release(busy, true);
}

// A rekey of a tunnel of one connection whose phase 1 fails ends that connection's ISAKMP SA
// record, which no later exchange could use.
TEST_F(Loopback, AFailedPhase1FreesTheRecordOfAConnection) {
    std::ofstream(dir / "vpnsp.cf") << "";
    ASSERT_NO_FATAL_FAILURE(kit_on());
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));  // a gateway that never answers
    ASSERT_TRUE(daemon.sa.isas().empty());
    const auto local = daemon.policy.find_sg_by_name("local", false);
    const auto gw = daemon.policy.find_sg_by_name("gw", false);
    ASSERT_TRUE(local && gw && daemon.policy.universal);
    const auto isa =
        daemon.sa.create_isa_dynamic(*local, *gw, daemon.settings.isakmp_port, daemon.policy.universal);
    ASSERT_TRUE(isa);
    const auto psa = daemon.sa.create_psa_pushed(isa, daemon.policy.universal->vpn, 0xAC100000, 0xFFFF0000);
    ASSERT_TRUE(psa);
    EXPECT_EQ(daemon.handle(
                  MessageType::Rekey, kTunmgrd, psa->tunnel_id, {}, [](std::uint8_t) {}, nullptr),
              std::nullopt);
    ASSERT_TRUE(until_idle());
    EXPECT_FALSE(daemon.sa.find_isa(isa->local_address, isa->remote_address, isa->remote_port, true));
}

// The port chosen automatically for the IKE sockets is this host's own view in the NAT report,
// also once a Reconfig has read the setting (0) again: a gateway that sees that port sees no NAT.
TEST_F(Loopback, TheNatReportComparesThePortTheSocketsUse) {
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(5));
    ASSERT_EQ(daemon.settings.client_source_port.get(), 0);
    const std::uint16_t port = daemon.dispatcher->port();
    ASSERT_GE(port, kAutoPortFirst);
    auto isa = daemon.sa.isas().at(0);
    isa->phase1_done = 1;
    isa->gateway_kind = kGatewayMaker;
    request_nat_report(*isa);
    cfg::NatReport view{};
    view.local_address = isa->local_address;
    view.local_port = port;
    view.gateway_address = isa->remote_address;
    view.gateway_port = isa->remote_port;
    cfg::Builder reply(cfg::Kind::Reply, cfg::read_payload(isa->config->pending).payload->identifier);
    reply.variable(cfg::attr::NatReport, {reinterpret_cast<const std::uint8_t*>(&view), sizeof view});
    const auto payload = reply.finish();
    handle_config_payload(daemon, isa, payload, nullptr);
    EXPECT_EQ(isa->saved_status, config_status::NatDone);
    EXPECT_EQ(isa->nat_state, kNatNone);
}

// The console's Rekey is answered by its worker on the kept connection: the request returns at
// once, so that the console's Exit can be served, whose abort ends the exchange still waiting.
TEST_F(Loopback, TheConsolesRekeyIsAnsweredByItsWorkerAndExitEndsIt) {
    ASSERT_NO_FATAL_FAILURE(kit_on());
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(30));  // a gateway that never answers
    daemon.started = true;
    auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 1u);
    auto answered = std::make_shared<std::promise<std::uint8_t>>();
    auto outcome = answered->get_future();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.handle(MessageType::Rekey, kClient, psas[0]->tunnel_id, {}, nullptr,
                            [answered] {
                                return Daemon::Answer([answered](std::uint8_t s) { answered->set_value(s); });
                            }),
              std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    daemon.abort = true;
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), kStatusFailure);
    ASSERT_TRUE(until_idle());
    daemon.abort = false;
}

// Traffic began negotiating a tunnel just before the console's Rekey of it came: the console is
// answered with the outcome of that negotiation, once it ends, and no second one starts. (A second
// run would look for the record under the template's id, which the first run's harvest replaces.)
TEST_F(Loopback, TheConsolesRekeyOfATunnelBeingNegotiatedGetsThatNegotiationsOutcome) {
    ASSERT_NO_FATAL_FAILURE(kit_on());
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));  // a gateway that never answers
    daemon.started = true;
    const auto psa = daemon.sa.psas().at(0);
    timeval wait{0, 300000};
    ::setsockopt(gateway.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<std::uint8_t, 2048> datagram{};
    auto console_rekey = [&](std::uint32_t id) {
        auto answered = std::make_shared<std::promise<std::uint8_t>>();
        auto outcome = answered->get_future();
        EXPECT_EQ(
            daemon.handle(MessageType::Rekey, kClient, id, {}, nullptr,
                          [answered] {
                              return Daemon::Answer([answered](std::uint8_t s) { answered->set_value(s); });
                          }),
            std::nullopt);
        return outcome;
    };

    // Another worker negotiates and keys the tunnel under a new id.
    psa->negotiating = true;
    auto keyed = console_rekey(psa->tunnel_id);
    EXPECT_LT(::recv(gateway.get(), datagram.data(), datagram.size(), 0), 0) << "a second negotiation";
    EXPECT_EQ(keyed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    {
        std::lock_guard guard(daemon.state_machine_lock);
        daemon.sa.retune(psa, daemon.sa.new_tunnel_id());
        psa->instance = std::make_shared<vpn::Tunnel>();
    }
    psa->negotiating = false;
    ASSERT_EQ(keyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(keyed.get(), kStatusSuccess);
    ASSERT_TRUE(until_idle());

    // The tunnel daemon's Rekey of the template negotiates with a gateway that stays silent.
    psa->instance.reset();
    EXPECT_EQ(daemon.handle(
                  MessageType::Rekey, kTunmgrd, psa->tunnel_id, {}, [](std::uint8_t) {}, nullptr),
              std::nullopt);
    ASSERT_GT(::recv(gateway.get(), datagram.data(), datagram.size(), 0), 0);
    auto failed = console_rekey(psa->tunnel_id);
    EXPECT_EQ(failed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(psa->negotiating) << "the running negotiation keeps its claim";
    ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(failed.get(), kStatusFailure);
    ASSERT_TRUE(until_idle());
    EXPECT_FALSE(psa->negotiating);
}

// A rekey that the gateway answered, if only with junk, is tried three more times, each from a
// new phase 1 with our vendor payload, although the failed first one turned the tunnel back into its template
// under a new id; while it is tried again the tunnel counts as negotiating, so traffic starts no second run.
// A retry drops no ISAKMP SA: the phase 1 that would replace it deletes it once it is up.
TEST_F(Loopback, AFailedRekeyThatTheGatewayAnsweredIsTriedThreeTimesMore) {
    ASSERT_NO_FATAL_FAILURE(kit_on());
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));
    auto psas = daemon.sa.psas();
    ASSERT_EQ(psas.size(), 1u);
    const auto psa = psas[0];
    psa->instance = std::make_shared<vpn::Tunnel>();
    const std::uint32_t instance_id = psa->tunnel_id;
    std::atomic<int> forgotten{0};
    daemon.unregister_isa = [&](const IsaRecord&) { ++forgotten; };

    constexpr std::size_t kHeader = 28, kExchangeType = 18;
    constexpr std::uint8_t kMainMode = 2;
    std::vector<std::array<std::uint8_t, 8>> cookies;  // of each main mode begun
    std::vector<bool> negotiating_then;
    daemon.vendor_text = "Tervane Mobile Velamax Client [V8.0]";
    std::vector<bool> vendor_sent;  // each main mode begins with our vendor payload
    std::jthread answering([&] {
        timeval wait{3, 0};
        ::setsockopt(gateway.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::array<std::uint8_t, 2048> datagram{};
        for (;;) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const auto n = ::recvfrom(gateway.get(), datagram.data(), datagram.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 0)
                return;
            if (static_cast<std::size_t>(n) >= kHeader && datagram[kExchangeType] == kMainMode) {
                std::array<std::uint8_t, 8> c{};
                std::copy_n(datagram.begin(), c.size(), c.begin());
                if (std::ranges::find(cookies, c) == cookies.end()) {
                    cookies.push_back(c);
                    negotiating_then.push_back(psa->negotiating);
                    const std::span<const std::uint8_t> bytes(datagram.data(), static_cast<std::size_t>(n));
                    vendor_sent.push_back(!std::ranges::search(bytes, daemon.vendor_text).empty());
                }
            }
            const std::array<std::uint8_t, 40> junk{0xAB, 0xAB, 0xAB};
            ::sendto(gateway.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    });
    EXPECT_EQ(daemon.handle(
                  MessageType::Rekey, kTunmgrd, instance_id, {}, [](std::uint8_t) {}, nullptr),
              std::nullopt);
    ASSERT_TRUE(until_idle());
    answering.join();  // the gateway's reads end after three quiet seconds
    EXPECT_EQ(cookies.size(), 4u);
    EXPECT_EQ(vendor_sent, std::vector<bool>(4, true));
    EXPECT_EQ(forgotten.load(), 0);
    EXPECT_TRUE(std::ranges::all_of(negotiating_then, [](bool b) { return b; }));
    EXPECT_FALSE(psa->negotiating);
    EXPECT_FALSE(psa->instance) << "the tunnel stays its template";
    EXPECT_NE(psa->tunnel_id, instance_id);
}

// A connection as DownloadTunnels leaves it, with its pushed tunnel keyed by the console's Rekey
// against a gateway of the real kit: the record of the connection, the maker's gateway.
struct Connection : KitLoopback {
    std::vector<kmp::Status> after_keying;  // what the gateway took after the quick mode

    void SetUp() override {
        KitLoopback::SetUp();
        if (HasFatalFailure())
            return;
        // The gateway's pushed tunnel in the place of the policy files' template of the pair.
        const auto from_files = psa;
        psa = daemon.sa.create_psa_pushed(isa, std::make_shared<VpnPolicy>(*from_files->vpn),
                                          from_files->remote_net, from_files->remote_mask);
        ASSERT_TRUE(psa);
        daemon.sa.delete_psa(from_files);
    }
    // The gateway serves on `answering`, after the keying through `step` (false ends it), or
    // until it hears nothing for a while.
    void connect(std::jthread& answering, std::function<bool(kmp::Status)> step) {
        answering = serving([this, keyed = false, step = std::move(step)](kmp::Status status, auto,
                                                                          const KitGateway::Send&) mutable {
            if (!keyed) {
                keyed = status == kmp::Status::QuickDoneResponder;
                return true;
            }
            after_keying.push_back(status);
            return step(status);
        });
        ASSERT_NO_FATAL_FAILURE(keyed_by_console(*psa));
        isa->made_for_download = true;
        isa->gateway_kind = kGatewayMaker;
    }
    // No record is left in any of the tables.
    void expect_no_records() {
        EXPECT_TRUE(daemon.sa.psas().empty());
        EXPECT_TRUE(daemon.sa.psas_by_key().empty());
        EXPECT_TRUE(daemon.sa.isas().empty());
    }
};

// What the gateway sends in the middle of the quick mode of an exchange begun here, before its
// answer: an informational notification (of the ISAKMP SA or of the protocol SA), or a repeat of
// its last phase-1 message. None of them ends the exchange: the tunnel comes up with the answer,
// also when our first quick-mode message was lost and only its resend is answered.
TEST_F(KitLoopback, ANotifyOrARepeatInTheMiddleOfAQuickModeIsNoEndOfIt) {
    daemon.settings.retransmissions = 3;
    daemon.debug = 1;
    constexpr std::uint16_t kResponderLifetime = 24576;
    struct Case {
        const char* name;
        std::optional<std::uint8_t> notify_protocol;  // none: the repeat
        bool first_copy_lost = false;
    };
    const Case cases[] = {{"a notify of the protocol SA", kmp::protocol::Esp},
                          {"a notify of the ISAKMP SA", kmp::protocol::Isakmp},
                          {"a repeat of the last phase-1 message", std::nullopt},
                          {"a notify while the answer to our message was lost", kmp::protocol::Esp, true}};
    for (const Case& c : cases) {
        isa->phase1_done = 0;  // each case from a phase 1 of its own, with a gateway of its own
        ASSERT_NO_FATAL_FAILURE(new_gateway()) << c.name;
        std::atomic<bool> interjected{false};
        std::vector<std::uint8_t> last_phase1;
        std::jthread answering = serving(
            [&](kmp::Status status, auto answer, const KitGateway::Send& send) {
                if (status == kmp::Status::Phase1Continue || status == kmp::Status::Phase1DoneResponder)
                    if (!answer.empty())
                        last_phase1.assign(answer.begin(), answer.end());
                if (status == kmp::Status::QuickContinue && !interjected.exchange(true)) {
                    if (c.notify_protocol) {
                        kmp::Buffer* notify = nullptr;
                        kmp::IKMPAllocateBuffer(&notify);
                        kmp::IKMPMakeNotify(gw->context, 1, 1, *c.notify_protocol, nullptr, nullptr,
                                            kResponderLifetime, 0, notify);
                        send({kmp::IKMPBufferData(notify), kmp::IKMPBufferLength(notify)});
                        kmp::IKMPReleaseBuffer(&notify);
                    } else {
                        send(last_phase1);
                    }
                    gw->drop_answer = c.first_copy_lost;
                    // The answer comes a little later: an exchange that ended at the interjection
                    // would have let its slot go by then, and nobody takes the answer.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                return status != kmp::Status::QuickDoneResponder;
            },
            6);  // a resend comes after the wait for the answer and a pause
        reports.clear();
        daemon.started = true;
        std::optional<std::uint8_t> answered;
        EXPECT_EQ(daemon.handle(
                      MessageType::Rekey, kClient, psa->tunnel_id, {}, nullptr,
                      [&answered] { return Daemon::Answer([&answered](std::uint8_t s) { answered = s; }); }),
                  std::nullopt)
            << c.name;
        answering.join();
        ASSERT_TRUE(until_idle()) << c.name;
        EXPECT_TRUE(interjected) << c.name;
        EXPECT_EQ(answered, kStatusSuccess) << c.name;
        EXPECT_TRUE(psa->instance) << c.name << ": the tunnel is up";
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeTunnelUp.value), 1) << c.name;
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkePhase1Done.value), 1)
            << c.name << ": in the first exchange, not a retry";
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeNotifyReceived.value), c.notify_protocol ? 1 : 0)
            << c.name;
    }
}

// The gateway deletes the ISAKMP SA that our quick mode went under, as its terminate does after a
// tunnel's Delete, and leaves the quick mode unanswered: the request goes on at once with a new
// phase 1 and keys the tunnel, with no failure reported and no wait for the answer that cannot come.
TEST_F(KitLoopback, TheGatewaysDeleteOfTheIsakmpSaUnderAQuickModeBringsANewPhase1AtOnce) {
    constexpr int kTimeout = 6;
    daemon.settings.timeout = kTimeout;
    std::atomic<bool> deleted{false};
    std::jthread answering = serving([&](kmp::Status status, auto, const KitGateway::Send& send) {
        if (status == kmp::Status::QuickContinue && !deleted.exchange(true)) {
            const auto bytes = gw->isakmp_delete();
            EXPECT_FALSE(bytes.empty());
            gw->drop_answer = true;
            send(bytes);
        }
        return status != kmp::Status::QuickDoneResponder;
    });
    reports.clear();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(keyed_by_console(*psa));
    const auto took = std::chrono::steady_clock::now() - start;
    answering.join();
    EXPECT_TRUE(deleted);
    EXPECT_LT(took, std::chrono::seconds(kTimeout)) << "no read waited for the lost answer";
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeIsakmpSaDeleted.value), 1);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkePhase1Done.value), 2);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkePhase1Failed.value), 0);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeQuickModeFailed.value), 0);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeTunnelUp.value), 1);
}

// What the gateway tells this host outside an exchange of ours: one notification in an
// informational message under the keyed tunnel's ISAKMP SA, sent `times` in a row.
struct GatewayNotice {
    const char* name;
    std::uint16_t type;
    std::size_t spi_size;
    bool connection = false;  // the records were made for one connection (pushed)
    int times = 1;
    // What follows
    std::uint32_t event;
    bool reverted;         // the keyed tunnel left the tunnel daemon and its record is a template
    bool template_handed;  // the template went to the tunnel daemon
    bool do_not_send;
    bool freed;  // the tunnel's record and the gateway's are gone
};

// The gateway's notifications come to the records of the address they came to, which here is
// the dispatcher's own; each datagram that opens a slot starts a worker.
struct GatewayNotices : KitLoopback, ::testing::WithParamInterface<GatewayNotice> {
    std::mutex lock;
    std::vector<std::uint32_t> pushed, dropped;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(KitLoopback::SetUp());
        daemon.policy.host.is_local = [](std::uint32_t a) { return a == kDispatcherAddress; };
        std::ofstream(dir / "netent.cf")
            << "SG local IP 127.0.0.2 ENABLE_IKE 1 PHASE1_ID 127.0.0.2\n"
               "SG gw IP 127.0.0.3 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD RSA_SIG\n"
               "HOST me IP 10.0.0.1\nSUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n";
        if (GetParam().connection)
            std::ofstream(dir / "vpnsp.cf") << "";
        ASSERT_EQ(daemon.reload(), 0);
        if (GetParam().connection) {
            const auto local = daemon.policy.find_sg_by_name("local", false);
            const auto remote = daemon.policy.find_sg_by_name("gw", false);
            ASSERT_TRUE(local && remote && daemon.policy.universal);
            isa = daemon.sa.create_isa_dynamic(*local, *remote, daemon.settings.isakmp_port,
                                               daemon.policy.universal);
            ASSERT_TRUE(isa);
            psa = daemon.sa.create_psa_pushed(isa, daemon.policy.universal->vpn, 0xAC100000, 0xFFFF0000);
        } else {
            psa = daemon.sa.psas().at(0);
            isa = daemon.sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, true);
        }
        ASSERT_TRUE(psa && isa);
        ASSERT_NO_FATAL_FAILURE(new_gateway());
        DispatcherHost host = loopback_host();
        host.start_worker = [this, started = started](int slot) {
            const bool ok = daemon.start_worker(Event::Datagram, 0, slot);
            ++*started;  // once the worker is counted
            return ok;
        };
        daemon.dispatcher = std::make_unique<Dispatcher>(4, std::move(host));
        ASSERT_EQ(daemon.dispatcher->open_sockets(false, port), 0);
        daemon.tunnels.push = [this](std::uint32_t id, const vpn::Tunnel&) {
            std::lock_guard guard(lock);
            pushed.push_back(id);
            return true;
        };
        daemon.tunnels.drop = [this](std::uint32_t id) {
            std::lock_guard guard(lock);
            dropped.push_back(id);
        };
    }
    // The notification under the gateway's ISAKMP SA, with an SPI of `spi_size` bytes.
    std::vector<std::uint8_t> notice(std::uint16_t type, std::size_t spi_size) const {
        const std::vector<std::uint8_t> spi_bytes(spi_size, 0x5A);
        kmp::Buffer* spi = nullptr;
        kmp::Buffer* b = nullptr;
        kmp::IKMPAllocateBuffer(&spi);
        kmp::IKMPAllocateBuffer(&b);
        kmp::IKMPCopyBuffer(spi, spi_bytes.data(), static_cast<std::uint32_t>(spi_bytes.size()));
        std::vector<std::uint8_t> bytes;
        if (!kmp::failed(kmp::IKMPMakeNotify(gw->context, 1, 1, kmp::protocol::Isakmp,
                                             spi_size ? spi : nullptr, nullptr, type, 0, b)))
            bytes.assign(kmp::IKMPBufferData(b), kmp::IKMPBufferData(b) + kmp::IKMPBufferLength(b));
        kmp::IKMPReleaseBuffer(&b);
        kmp::IKMPReleaseBuffer(&spi);
        return bytes;
    }
    std::uint16_t port = 0;  // the dispatcher's
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
};

// INITIAL_CONTACT sends the pair's tunnels back to their templates, unless its SPI is not the
// 16 cookie bytes; the maker's gateway's 32769 ends a connection with its records, and its 32770
// leaves templates that stay away from the tunnel daemon, also when the tunnel already was one.
TEST_P(GatewayNotices, TheGatewaysNotificationsTakeThePairsTunnelsBack) {
    const GatewayNotice& c = GetParam();
    std::jthread answering = serving([](kmp::Status status, auto, const KitGateway::Send&) {
        return status != kmp::Status::QuickDoneResponder;
    });
    ASSERT_NO_FATAL_FAILURE(keyed_by_console(*psa));
    answering.join();
    isa->gateway_kind = kGatewayMaker;  // as its vendor payload would say
    const std::uint32_t keyed = psa->tunnel_id;
    {
        std::lock_guard guard(lock);
        pushed.clear();
    }
    reports.clear();
    for (int i = 0; i < c.times; ++i) {
        const auto bytes = notice(c.type, c.spi_size);
        ASSERT_FALSE(bytes.empty());
        ASSERT_EQ(platform::send_to(gateway.get(), bytes, {htonl(kDispatcherAddress), htons(port)}),
                  static_cast<long>(bytes.size()));
        ASSERT_TRUE(until([&] { return started->load() == i + 1; }));
        ASSERT_TRUE(until_idle());
    }
    EXPECT_EQ(std::ranges::count(reports, c.event), c.times);
    std::lock_guard guard(lock);
    const auto has = [](const std::vector<std::uint32_t>& ids, std::uint32_t id) {
        return std::ranges::find(ids, id) != ids.end();
    };
    if (c.freed) {  // the record's Delete goes to the tunnel daemon with it
        EXPECT_TRUE(daemon.sa.psas().empty());
        EXPECT_TRUE(daemon.sa.isas().empty());
        EXPECT_EQ(isa->phase1_done, 0);
        return;
    }
    EXPECT_EQ(has(dropped, keyed), c.reverted) << "the keyed tunnel left the tunnel daemon";
    EXPECT_EQ(!psa->instance, c.reverted);
    EXPECT_EQ(has(pushed, psa->tunnel_id), c.template_handed);
    EXPECT_EQ(psa->do_not_send, c.do_not_send);
    EXPECT_FALSE(has(dropped, psa->tunnel_id)) << "the tunnel daemon keeps what it holds of the template";
    EXPECT_EQ(daemon.sa.psas().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, GatewayNotices,
    ::testing::Values(GatewayNotice{"InitialContact", 24578, 16, false, 1,
                                    msg::event::IkeInitialContact.value, true, true, false, false},
                      GatewayNotice{"InitialContactWithAnotherSpiSize", 24578, 8, false, 1,
                                    msg::event::IkeInitialContactInvalid.value, false, false, false, false},
                      GatewayNotice{"Disconnected", kNotifyMobileDisconnected, 0, true, 1,
                                    msg::event::IkeGatewayDisconnected.value, false, false, false, true},
                      GatewayNotice{"Suspended", kNotifyGatewaySuspended, 0, false, 1,
                                    msg::event::IkeGatewaySuspended.value, true, false, true, false},
                      GatewayNotice{"SuspendedTwice", kNotifyGatewaySuspended, 0, false, 2,
                                    msg::event::IkeGatewaySuspended.value, true, false, true, false}),
    [](const ::testing::TestParamInfo<GatewayNotice>& row) { return std::string(row.param.name); });

// The console's Disconnect of a connection that DownloadTunnels made: each keyed tunnel that the
// gateway pushed is deleted there, under the SPI that its quick mode made, however a refused
// offer since left the record; then the maker's gateway hears 32769 under the ISAKMP SA, which
// stays up for it.
TEST_F(Connection, ADisconnectedConnectionDeletesItsTunnelsAtTheGatewayAndThenSaysGoodbye) {
    std::vector<std::uint32_t> deleted;
    std::vector<std::uint16_t> notified;
    std::jthread answering;
    ASSERT_NO_FATAL_FAILURE(connect(answering, [&](kmp::Status status) {
        if (status == kmp::Status::ProtocolDelete)
            deleted = esp_deletes(*gw, status);
        if (status == kmp::Status::IsakmpNotify)
            notified = gw->notify_types();
        return status != kmp::Status::IsakmpNotify;
    }));
    const std::uint32_t spi = psa->peer_esp_spi;
    ASSERT_NE(spi, 0u);
    psa->esp_code = 0;  // a later offer of the gateway's that was refused cleared the codes
    psa->esp_spi = {};

    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("local", "gw")), kStatusSuccess);
    answering.join();
    EXPECT_EQ(deleted, std::vector<std::uint32_t>{spi});
    EXPECT_EQ(notified, std::vector<std::uint16_t>{kNotifyMobileDisconnected});
    EXPECT_EQ(after_keying,
              (std::vector<kmp::Status>{kmp::Status::ProtocolDelete, kmp::Status::IsakmpNotify}))
        << "the Delete, then the notice";
    expect_no_records();
}

// A Disconnect whose one try for the gateway's slot fails makes no more: its pushed tunnel goes
// here without a Delete, which takes no slot of its own, and the console's wait stays short.
TEST_F(Connection, ADisconnectWithoutTheGatewaysSlotTriesOnceAndDeletesNothingThere) {
    std::jthread answering;
    ASSERT_NO_FATAL_FAILURE(connect(answering, [](kmp::Status) { return true; }));
    // Another exchange with the gateway holds its slot.
    const int held = daemon.dispatcher->open_slot(kGatewayAddress, daemon.settings.isakmp_port, 1);
    ASSERT_GE(held, 0);
    seconds_slept = 0;

    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("local", "gw")), kStatusSuccess);
    EXPECT_EQ(seconds_slept, 0) << "no slot was waited for";
    daemon.dispatcher->release(held, true);
    answering.join();
    EXPECT_TRUE(after_keying.empty()) << "nothing reached the gateway";
    expect_no_records();
}

// A tunnel that no cluster node carries is announced to the maker's gateway as suspended: under a
// phase 1 of its own, the private notification 32770, and no quick mode.
TEST_F(KitLoopback, ATunnelThatNoNodeCarriesIsAnnouncedToTheMakersGatewayAsSuspended) {
    isa->gateway_kind = kGatewayMaker;  // as its vendor payload would say
    isa->gateway_major = kUdpEncapMajor;
    std::vector<kmp::Status> statuses;
    std::vector<std::uint16_t> notified;
    std::jthread answering = serving([&](kmp::Status status, auto, const KitGateway::Send&) {
        statuses.push_back(status);
        if (status == kmp::Status::IsakmpNotify)
            notified = gw->notify_types();
        return status != kmp::Status::IsakmpNotify;
    });
    const int slot = daemon.dispatcher->open_slot(kGatewayAddress, daemon.settings.isakmp_port, 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(daemon.state_machine(Event::Suspended, psa->tunnel_id, slot), 0);
    answering.join();
    EXPECT_EQ(notified, std::vector<std::uint16_t>{kNotifyGatewaySuspended});
    EXPECT_EQ(std::ranges::count(statuses, kmp::Status::Phase1DoneResponder), 1) << "a phase 1 of its own";
    EXPECT_EQ(std::ranges::count(statuses, kmp::Status::QuickContinue), 0) << "no quick mode";
    EXPECT_FALSE(psa->instance);
}

// A quick mode whose tunnel cannot be built leaves the record as it was. The gateway holds the
// new SAs and would move its traffic to them: it hears their Delete. Each try of the rekey is a
// quick mode of its own, with a Delete of its own.
TEST_F(KitLoopback, ATunnelThatCannotBeBuiltLeavesItsRecordAndItsSasGoAtTheGateway) {
    const std::uint32_t template_id = psa->tunnel_id;
    std::vector<std::uint32_t> unbuilt;  // the gateway's SPI of each quick mode's SA
    daemon.build_instance = [&unbuilt](const PsaRecord& p, const InstanceOptions&) {
        unbuilt.push_back(p.esp_spi[0]);
        return std::optional<vpn::Tunnel>();
    };
    std::vector<std::uint32_t> deleted;
    std::jthread answering = serving([&](kmp::Status status, auto, const KitGateway::Send&) {
        for (const std::uint32_t spi : esp_deletes(*gw, status))
            deleted.push_back(spi);
        return true;
    });
    daemon.started = true;
    std::optional<std::uint8_t> answered;
    daemon.handle(MessageType::Rekey, kClient, psa->tunnel_id, {}, nullptr,
                  [&answered] { return Daemon::Answer([&answered](std::uint8_t s) { answered = s; }); });
    ASSERT_TRUE(until_idle());
    answering.join();
    EXPECT_EQ(answered, kStatusFailure);
    EXPECT_EQ(unbuilt.size(), 4u) << "the first try and three more";
    EXPECT_EQ(deleted, unbuilt);
    EXPECT_FALSE(psa->instance);
    EXPECT_EQ(psa->tunnel_id, template_id);
    EXPECT_EQ(psa->esp_spi, (std::array<std::uint32_t, 2>{}));
    for (const std::uint32_t spi : unbuilt)
        EXPECT_FALSE(daemon.sa.find_psa_by_peerspi(kmp::protocol::Esp, spi));
    EXPECT_FALSE(psa->negotiating);
}

// Suspend reverts a keyed tunnel without a slot of the caller's: the Delete of its SA at the
// gateway goes through a slot of its own, which is free again afterwards.
TEST_F(KitLoopback, ASuspendedTunnelsSaIsDeletedThroughASlotOfItsOwn) {
    daemon.debug = 1;
    std::vector<std::uint32_t> deleted;
    std::jthread answering = serving([&](kmp::Status status, auto, const KitGateway::Send&) {
        deleted = esp_deletes(*gw, status);
        return deleted.empty();
    });
    daemon.started = true;
    std::optional<std::uint8_t> answered;
    daemon.handle(MessageType::Rekey, kClient, psa->tunnel_id, {}, nullptr,
                  [&answered] { return Daemon::Answer([&answered](std::uint8_t s) { answered = s; }); });
    ASSERT_TRUE(until_idle());
    ASSERT_EQ(answered, kStatusSuccess);
    ASSERT_TRUE(psa->instance);
    const std::uint32_t spi = psa->peer_esp_spi;
    ASSERT_NE(spi, 0u);

    reports.clear();
    EXPECT_EQ(daemon.handle(MessageType::Suspend, kClient, psa->tunnel_id, {}, nullptr, nullptr),
              kStatusSuccess);
    answering.join();
    EXPECT_EQ(deleted, std::vector<std::uint32_t>{spi});
    // At a debug level the hand-offs name the tunnels: the template's Add, the instance's Delete.
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeTunnelAddNotice.value), 1);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeTunnelDeleteNotice.value), 1);
    EXPECT_FALSE(psa->instance);
    EXPECT_TRUE(psa->suspended);
    const int slot = daemon.dispatcher->open_slot(kGatewayAddress, daemon.settings.isakmp_port, 1);
    EXPECT_GE(slot, 0) << "the Delete's slot is free again";
    if (slot >= 0)
        daemon.dispatcher->release(slot, true);
}

// An exchange that the gateway begins belongs to the record of the gateway pair: the address of
// this host that the datagram came to, and the gateway's. A record of the same gateway for
// another local address does not take it. The any-address socket knows no local address: there
// the gateway's record is taken while its records are all of one local address.
TEST_F(Loopback, AGatewaysExchangeIsTheRecordsOfTheAddressItCameTo) {
    ASSERT_NO_FATAL_FAILURE(gateway_on_loopback(1));
    // The record's local address is 10.0.0.1; the sockets have 127.0.0.2 and the any-address one.
    // This dispatcher starts a worker for each datagram that opens a slot.
    DispatcherHost host = loopback_host();
    const auto started = std::make_shared<std::atomic<int>>(0);  // counted once the worker is
    host.start_worker = [this, started](int slot) {
        const bool ok = daemon.start_worker(Event::Datagram, 0, slot);
        ++*started;
        return ok;
    };
    daemon.dispatcher = std::make_unique<Dispatcher>(4, std::move(host));
    std::uint16_t port = 0;
    ASSERT_EQ(daemon.dispatcher->open_sockets(false, port), 0);
    // The maker's probe: a bare ISAKMP header of exchange type 6, which a record would take silently.
    std::array<std::uint8_t, 28> probe{};
    probe[17] = 0x10;
    probe[18] = 6;
    probe[27] = 28;
    constexpr std::uint32_t kUnbound = 0x7F000004;  // reaches only the any-address socket
    struct Row {
        const char* what;
        std::uint32_t to;
        bool second_local;  // a record of the gateway for another local address too
        long unknown, several;
    };
    for (const Row& row : {Row{"a bound address of no record", kDispatcherAddress, false, 1, 0},
                           Row{"any-address socket, one local address", kUnbound, false, 0, 0},
                           Row{"any-address socket, two local addresses", kUnbound, true, 0, 1}}) {
        SCOPED_TRACE(row.what);
        if (row.second_local) {
            Gateway local, remote;
            local.address = 0x0a000002;
            remote.address = kGatewayAddress;
            ASSERT_TRUE(daemon.sa.create_isa_dynamic(local, remote, kIkePort, daemon.policy.universal));
        }
        reports.clear();
        const int before = started->load();
        ASSERT_EQ(platform::send_to(gateway.get(), probe, {htonl(row.to), htons(port)}), 28);
        ASSERT_TRUE(until([&] { return started->load() == before + 1; }));
        ASSERT_TRUE(until_idle());
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeUnknownPeer.value), row.unknown);
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkePeerLocalUnknown.value), row.several);
    }
}

// Disconnect takes the pair's tunnels down also when phase 1 is no longer marked done, as the
// revert of another tunnel of the pair leaves it: the keyed tunnel leaves the tunnel daemon, its
// SA is deleted at the gateway, and its template stays away from the tunnel daemon.
TEST_F(KitLoopback, DisconnectTakesAKeyedTunnelDownAlsoWhenPhase1IsNotMarkedDone) {
    std::mutex lock;
    std::vector<std::uint32_t> pushed, dropped;
    daemon.tunnels.push = [&](std::uint32_t id, const vpn::Tunnel&) {
        std::lock_guard guard(lock);
        pushed.push_back(id);
        return true;
    };
    daemon.tunnels.drop = [&](std::uint32_t id) {
        std::lock_guard guard(lock);
        dropped.push_back(id);
    };
    std::vector<std::uint32_t> deleted;
    std::jthread answering = serving([&](kmp::Status status, auto, const KitGateway::Send&) {
        if (status == kmp::Status::ProtocolDelete)
            deleted = esp_deletes(*gw, status);
        return status != kmp::Status::ProtocolDelete;
    });
    ASSERT_NO_FATAL_FAILURE(keyed_by_console(*psa));
    const std::uint32_t keyed = psa->tunnel_id, spi = psa->peer_esp_spi;
    isa->phase1_done = 0;

    EXPECT_EQ(ask(MessageType::Disconnect, kClient, names("me", "lan")), kStatusSuccess);
    answering.join();
    EXPECT_EQ(deleted, std::vector<std::uint32_t>{spi});
    EXPECT_TRUE(psa->suspended);
    EXPECT_FALSE(psa->instance);
    std::lock_guard guard(lock);
    EXPECT_NE(std::ranges::find(dropped, keyed), dropped.end());
    EXPECT_EQ(std::ranges::find(pushed, psa->tunnel_id), pushed.end()) << "the template stays away";
}

}  // namespace
}  // namespace korvell::ikehostd
