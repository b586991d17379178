// The library's parts that speak to others: the S/Key answer of extended authentication, the
// port-control file, the key-exchange daemon's policy files and the route requests.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "lib/libuser/daemon.h"
#include "lib/libvpn/report.h"
#include "lib/libvpnapi/channel.h"
#include "mobile/vantaapi/auth_engine.h"
#include "mobile/vantaapi/database.h"
#include "mobile/vantaapi/driver_link.h"
#include "mobile/vantaapi/library.h"
#include "mobile/vantaapi/policy_files.h"
#include "mobile/vantaapi/routing_link.h"
#include "mobile/vantaapi/trace.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/socket.h"

namespace korvell::vantaapi {
namespace {

namespace fs = std::filesystem;

// ---- the log's variable inserts ----------------------------------------------------------

std::string logged(unsigned code, ...) {
    va_list arguments;
    va_start(arguments, code);
    std::string text = format_arguments(code, arguments);
    va_end(arguments);
    return text;
}

TEST(VantaVLog, ReadsAnIntegerForEachIntegerSlotAndAStringForTheOthers) {
    EXPECT_EQ(logged(19, "Ethernet", 3), "The network adapter [Ethernet] (id 3) was not found.");
    EXPECT_EQ(logged(246, 1, 2), "Invalid file version: 1 != 2.");
    const char* none = nullptr;
    EXPECT_EQ(logged(19, none, -7), "The network adapter [] (id -7) was not found.");
}

// ---- S/Key --------------------------------------------------------------------------------

class Asker final : public VantaUser {
  public:
    unsigned VantaPrompt(const char* text, unsigned flags, char reply[kPromptReplySize]) override {
        asked = text != nullptr ? text : "";
        hidden = (flags & kPromptHidden) != 0;
        std::snprintf(reply, kPromptReplySize, "%s", answer.c_str());
        return rc::Success;
    }
    void VantaNotify(unsigned code, void*) override { notices.push_back(code); }
    std::string answer, asked;
    bool hidden = false;
    std::vector<unsigned> notices;
};

std::vector<std::uint8_t> question(const char* method, const std::string& text,
                                   std::uint16_t kind = user_auth::Question) {
    std::uint8_t fixed[user_auth::kData] = {};
    fixed[0] = static_cast<std::uint8_t>(kind);
    std::memcpy(fixed + user_auth::kMethod, method, std::strlen(method));
    fixed[user_auth::kLength] = static_cast<std::uint8_t>(text.size());
    const std::string whole = std::string(reinterpret_cast<const char*>(fixed), sizeof(fixed)) + text;
    return std::vector<std::uint8_t>(whole.begin(), whole.end());
}

std::string reply_text(const std::vector<std::uint8_t>& reply) {
    const std::size_t length = reply[user_auth::kLength] | (reply[user_auth::kLength + 1] << 8);
    return std::string(reinterpret_cast<const char*>(reply.data() + user_auth::kData), length);
}

// RFC 2289 appendix C (MD4), with the seed in small letters since this answer keeps its case.
struct SkeyCase {
    const char* challenge;
    const char* passphrase;
    const char* words;
};
constexpr SkeyCase kSkey[] = {
    {"S/Key 0 test", "This is a test.", "ROME MUG FRED SCAN LIVE LACE"},
    {"S/Key 1 test", "This is a test.", "CARD SAD MINI RYE COL KIN"},
    {"S/Key 99 test", "This is a test.", "NOTE OUT IBIS SINK NAVE MODE"},
    {"otp-md4 S/Key 0 alpha1", "AbCdEfGhIjK", "AWAY SEN ROOK SALT LICE MAP"},
    {"S/Key 99 correct ext", "OTP's are good", "TAG SLOW NOV MIN WOOL KENO"},
};

TEST(SkeyMethod, AnswersTheChallengeWithThePublishedWords) {
    AuthEngine engine;
    ASSERT_EQ(engine.start(), rc::Success);
    Asker user;
    std::uint32_t gateway = inet_addr("192.0.2.1");
    for (const auto& c : kSkey) {
        user.answer = c.passphrase;
        std::vector<std::uint8_t> reply;
        ASSERT_EQ(engine.dispatch(&user, gateway, nullptr, question("skey", c.challenge), reply),
                  rc::Continue)
            << c.challenge;
        EXPECT_EQ(reply_text(reply), c.words) << c.challenge;
        EXPECT_TRUE(user.hidden);
        std::vector<std::uint8_t> done;
        EXPECT_EQ(engine.dispatch(&user, gateway, nullptr, question("skey", "", user_auth::Success), done),
                  rc::Success);
    }
    // Saved credentials answer without asking; an expired count is refused.
    VantaSaveAuth saved;
    saved.VantaSetPasswd("This is a test.");
    user.asked.clear();
    std::vector<std::uint8_t> reply;
    ASSERT_EQ(engine.dispatch(&user, gateway, &saved, question("skey", "S/Key 0 test"), reply), rc::Continue);
    EXPECT_EQ(reply_text(reply), "ROME MUG FRED SCAN LIVE LACE");
    EXPECT_TRUE(user.asked.empty());
    EXPECT_EQ(engine.dispatch(&user, gateway, nullptr, question("skey", "S/Key -1 test"), reply),
              rc::SkeyExpired);
    EXPECT_EQ(engine.dispatch(&user, gateway + 1, nullptr, question("skey", "S/Key x"), reply),
              rc::SkeyBadChallenge);
}

TEST(AuthEngine, PasswordsComeFromSavedCredentialsAndAnEndWithoutSessionFails) {
    AuthEngine engine;
    ASSERT_EQ(engine.start(), rc::Success);
    Asker user;
    user.answer = "typed";
    VantaSaveAuth saved;
    saved.VantaSetPasswd("stored");
    auto body = question("gwpasswd", "Password:");
    body[user_auth::kFlags] = kPromptPassword;
    std::vector<std::uint8_t> reply;
    ASSERT_EQ(engine.dispatch(&user, 7, &saved, body, reply), rc::Continue);
    EXPECT_EQ(reply_text(reply), "stored");
    EXPECT_EQ(engine.dispatch(&user, 8, nullptr, question("gwpasswd", "", user_auth::Success), reply),
              rc::Failed);
    // The gateway's failure notice ends the session and leaves 771 as the last result.
    library().last_result = rc::Success;
    EXPECT_EQ(engine.dispatch(&user, 7, nullptr, question("gwpasswd", "", user_auth::Failure), reply),
              rc::Failed);
    EXPECT_EQ(library().last_result, rc::AuthFailedText);
    EXPECT_EQ(reply[0], user_auth::Failure);
    ASSERT_EQ(engine.dispatch(&user, 9, nullptr, question("securid", "Enter PASSCODE"), reply), rc::Continue);
    EXPECT_EQ(user.asked, "Please enter a new PIN:");
}

// One question to a method, in a session of its own: the reply's text, or the dispatch's code.
std::string answer(AuthEngine& engine, Asker& user, const char* method, const std::string& text,
                   VantaSaveAuth* saved = nullptr) {
    constexpr std::uint32_t kGateway = 0x0100000A;
    std::vector<std::uint8_t> reply;
    const unsigned result = engine.dispatch(&user, kGateway, saved, question(method, text), reply);
    std::vector<std::uint8_t> done;
    engine.dispatch(&user, kGateway, nullptr, question(method, "", user_auth::Success), done);
    return result == rc::Continue ? reply_text(reply) : "code " + std::to_string(result);
}

TEST(AuthEngine, ChallengeTokensAskHiddenWithTheirOwnTextsAndNeverUseSavedCredentials) {
    AuthEngine engine;
    ASSERT_EQ(engine.start(), rc::Success);
    Asker user;
    user.answer = "123456";
    struct Case {
        const char* text;
        const char* asked;
    };
    const Case cases[] = {
        {"Enter your PASSCODE:", "Enter your PASSCODE:"},
        {"Enter a new PIN having 4 to 8 digits:", "Please enter a new PIN:"},
        {"PIN: 8831 accepted", "PIN: 8831; press <ENTER> when done."},
        {"Press <Return> to generate a new PIN", "Please enter a new PIN:"},
        {"PIN rejected", "PIN rejected. Please try again."},
        {"Wait for the token code to change", "Log in with the new PIN when the code on your card changes."},
        {"Next tokencode:", "Next tokencode:"},
    };
    for (const auto& c : cases) {
        user.asked.clear();
        user.hidden = false;
        VantaSaveAuth saved;
        saved.VantaSetPasswd("stored");
        EXPECT_EQ(answer(engine, user, "securid", c.text, &saved), "123456") << c.text;
        EXPECT_EQ(user.asked, c.asked) << c.text;
        EXPECT_TRUE(user.hidden) << c.text;
        EXPECT_EQ(saved.password[0], '\0') << c.text;
    }
    // No word at all: nothing is asked and the reply is empty.
    user.asked = "untouched";
    EXPECT_EQ(answer(engine, user, "cryptocard", "   "), "");
    EXPECT_EQ(user.asked, "untouched");
}

// The token software's library: the stand-in built beside this test, found on the search path.
template <typename F>
F standin(const char* name) {
    void* library = dlopen("libbrastok32.so", RTLD_NOW | RTLD_NOLOAD);
    return library != nullptr ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

TEST(AuthEngine, TheTokenSoftwareLibraryIsLoadedAtRunTimeAndAnswersTheChallenge) {
    const fs::path home = fs::temp_directory_path() / ("vantaapi-token-" + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ASSERT_TRUE(
        platform::registry_set_string(platform::Hive::User, "BrastokSecur", "tokenpath", "/opt/token"));
    AuthEngine engine;
    ASSERT_EQ(engine.start(), rc::Success);
    const auto set = standin<void (*)(int, int, int)>("token_standin_set");
    const auto opens = standin<int (*)()>("token_standin_opens");
    const auto closes = standin<int (*)()>("token_standin_closes");
    const auto path = standin<const char* (*)()>("token_standin_path");
    ASSERT_TRUE(set != nullptr && opens != nullptr && closes != nullptr && path != nullptr)
        << "the library did not load it";
    Asker user;
    user.answer = "typed";

    // The library computes the response from the characters after "challenge: ", in small letters.
    EXPECT_EQ(answer(engine, user, "brastel", "Token Challenge: AbCd1234xyz"), "4321DCBA");
    EXPECT_STREQ(path(), "/opt/token");
    EXPECT_EQ(opens(), closes());
    EXPECT_TRUE(user.asked.empty());
    // Names and passwords are the user's, hidden; a text without a challenge gets the fixed reply.
    EXPECT_EQ(answer(engine, user, "quorlin", "ENTER PASSWORD:"), "typed");
    EXPECT_TRUE(user.hidden);
    EXPECT_EQ(answer(engine, user, "brastel", "Respond to 1234"), "00000000");
    // A token that must be read by hand is answered by the user, visibly.
    set(1, 1, 1);
    EXPECT_EQ(answer(engine, user, "brastel", "challenge: 11112222"), "typed");
    EXPECT_FALSE(user.hidden);
    EXPECT_EQ(user.asked, "challenge: 11112222");
    // A failed local logon falls back to the user and is tried again next time; a failed open
    // is for good.
    set(1, 0, 0);
    const int before = opens();
    EXPECT_EQ(answer(engine, user, "brastel", "challenge: 11112222"), "typed");
    set(0, 1, 0);
    EXPECT_EQ(answer(engine, user, "brastel", "challenge: 11112222"), "typed");
    EXPECT_EQ(opens(), before + 2);
    set(1, 1, 0);
    EXPECT_EQ(answer(engine, user, "brastel", "challenge: 11112222"), "typed");
    EXPECT_EQ(opens(), before + 2);
    fs::remove_all(home);
}

// ---- port control -------------------------------------------------------------------------

struct FakeDriver {
    std::map<std::string, std::vector<std::uint8_t>> values;
    std::map<std::string, std::vector<std::uint8_t>> descriptions;  // else the values describe
    std::vector<AdapterEntry> adapters;
    DriverAccess access() {
        DriverAccess a;
        a.open = [] { return true; };
        a.close = [] {};
        a.get = [this](const std::string& path) -> std::optional<std::vector<std::uint8_t>> {
            const auto it = values.find(path);
            if (it == values.end())
                return std::nullopt;
            return it->second;
        };
        a.describe = [this,
                      get = a.get](const std::string& path) -> std::optional<std::vector<std::uint8_t>> {
            const auto it = descriptions.find(path);
            return it != descriptions.end() ? std::optional(it->second) : get(path);
        };
        a.set = [this](const std::string& path, std::span<const std::uint8_t> value) {
            values[path].assign(value.begin(), value.end());
            return true;
        };
        a.port_control = [](std::uint8_t, std::uint16_t, std::uint32_t) { return true; };
        a.adapters = [this] { return adapters; };
        return a;
    }
    void text(const std::string& path, const std::string& value) {
        values[path].assign(value.begin(), value.end());
    }
};

TEST(PortControlFile, KeepsCommentsAndAddressesReadsIpPortsAndEndsWithTheType) {
    const fs::path dir = fs::temp_directory_path() / ("vantaapi-ports-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream old(dir / "portcontrol.cf");
        old << "# opened by the administrator\r\n"
            << "type wide-open\r\n"
            << "enable tcp http 192.0.2.0/24\r\n"
            << "\r\n"
            << "enable ip 50\r\n"
            << "enable udp 999\r\n";
    }
    FakeDriver driver;
    driver.values["Callout/Port_Control"] = {1};
    driver.values["Global/Allow_Packets_From_Recent_Hosts"] = {0};
    driver.text("PortControl/ip", "50=1");
    DriverLink link(driver.access());
    ASSERT_EQ(link.open(), rc::Success);
    VantaPortControl http{port_protocol::Tcp, 80}, ike{port_protocol::Udp, 500};
    ASSERT_EQ(link.add_port(http), rc::Success);
    ASSERT_EQ(link.add_port(ike), rc::Success);
    VantaPortControl bad{4, 1};
    EXPECT_EQ(link.add_port(bad), rc::BadProtocol);
    ASSERT_EQ(link.write_port_file(dir.string() + "/"), rc::Success);
    std::ifstream in(dir / "portcontrol.cf");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "# opened by the administrator\r\n"
              "enable tcp 80 192.0.2.0/24\r\n"
              "\r\n"
              "enable ip 50\r\n"
              "disable tcp 137\r\ndisable tcp 138\r\ndisable tcp 139\r\n"
              "disable udp 137\r\ndisable udp 138\r\ndisable udp 139\r\n"
              "enable udp 500\r\n"
              "type standard\r\n");
    EXPECT_FALSE(fs::exists(dir / "portcontrol.cf.new"));
    fs::remove_all(dir);
}

// A node as the driver lists and reads it: type letters and names, then the values in turn.
struct DriverNode {
    std::vector<std::uint8_t> names, values;
    template <typename T>
    DriverNode& row(char type, const char* name, T value) {
        names.push_back(static_cast<std::uint8_t>(type));
        names.insert(names.end(), name, name + std::strlen(name) + 1);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
        values.insert(values.end(), bytes, bytes + sizeof(value));
        return *this;
    }
    DriverNode& text(const char* name, const char* value) {
        names.push_back('S');
        names.insert(names.end(), name, name + std::strlen(name) + 1);
        values.insert(values.end(), value, value + std::strlen(value) + 1);
        return *this;
    }
    void put(FakeDriver& driver, const std::string& path) {
        names.push_back(0);
        driver.descriptions[path] = names;
        driver.values[path] = values;
    }
};

TEST(DriverStatistics, ReadEveryCounterByTheDriversNamesAndLessTheBaseline) {
    FakeDriver driver;
    driver.adapters = {{"eth0", 2, {inet_addr("192.0.2.2")}, {}}};
    DriverNode()
        .row<std::uint32_t>('I', "Interface Status", 0)
        .text("Addresses", " 192.0.2.2/24")
        .row<std::uint64_t>('Q', "Packets received", 7)
        .row<std::uint64_t>('Q', "Packets sent", 10)
        .row<std::uint64_t>('Q', "Bytes received", 1280)
        .row<std::uint64_t>('Q', "Bytes sent", 1534)
        .row<std::uint64_t>('Q', "Tunnel packets received", 5)
        .row<std::uint64_t>('Q', "Tunnel packets sent", 6)
        .row<std::uint64_t>('Q', "Tunnel bytes received", 600)
        .row<std::uint64_t>('Q', "TUNNEL BYTES SENT", 720)
        .row<std::uint8_t>('B', "Port Control Disabled", 0)
        .row<std::uint32_t>('I', "Hardware Media Type", 3)
        .put(driver, "Interface/192.0.2.2");
    DriverNode()
        .row<std::uint32_t>('I', "PacketsReassembled", 4)
        .row<std::uint32_t>('I', "PacketsDiscarded", 9)
        .put(driver, "Fragmentation");
    driver.values["Global/Firewall_Up"] = {1};
    DriverLink link(driver.access());
    ASSERT_EQ(link.open(), rc::Success);
    VantaAdapter adapter{};
    adapter.id = 2;
    VantaAdapterStatus status{};
    ASSERT_EQ(link.statistics(adapter, status), rc::Success);
    EXPECT_EQ(status.address, inet_addr("192.0.2.2"));
    EXPECT_EQ(status.hardwareMediaType, 3u);
    const std::uint64_t counters[] = {status.packetsReceived,       status.packetsSent,
                                      status.bytesReceived,         status.bytesSent,
                                      status.tunnelPacketsReceived, status.tunnelPacketsSent,
                                      status.tunnelBytesReceived,   status.tunnelBytesSent};
    EXPECT_THAT(counters, ::testing::ElementsAre(7, 10, 1280, 1534, 5, 6, 600, 720));
    ASSERT_EQ(link.clear_statistics(adapter), rc::Success);
    ASSERT_EQ(link.statistics(adapter, status), rc::Success);
    EXPECT_EQ(status.packetsReceived, 0u);
    EXPECT_EQ(status.tunnelBytesSent, 0u);

    VantaDriverStatistics statistics{};
    ASSERT_EQ(link.driver_statistics(statistics), rc::Success);
    EXPECT_EQ(statistics.PacketsReassembled, 4u);
    EXPECT_EQ(statistics.PacketsDiscarded, 9u);
    EXPECT_EQ(statistics.FirewallUp, 1u);
}

TEST(PortControlList, OrdersPortsByTheirNetworkOrderWord) {
    FakeDriver driver;
    DriverLink link(driver.access());
    ASSERT_EQ(link.open(), rc::Success);
    VantaPortControl one{port_protocol::Tcp, 1}, high{port_protocol::Tcp, 256};
    link.add_port(one);
    link.add_port(high);
    VantaPortControl walk{0, 0};
    ASSERT_EQ(link.next_port(walk), rc::Success);
    EXPECT_EQ(walk.port, 256u);
    EXPECT_EQ(link.set_port_type(static_cast<VantaPortControlType>(3)), rc::OutOfRange);
}

// ---- policy files -------------------------------------------------------------------------

TEST(PolicyFiles, WriteWhatTheDaemonMustProposeAndNumberEveryTunnel) {
    Database db;
    db.reset();
    VantaSecurityGateway g;
    std::strcpy(g.address, "192.0.2.1");
    std::strcpy(g.localPhase1Id, "client@lab");
    g.useCertificate = 1;
    std::strcpy(g.ike.name, "STRONG");
    ASSERT_EQ(db.add_gateway(g), rc::Success);
    VantaVpnPolicy ah;
    std::strcpy(ah.name, "AH ONLY");
    ah.auth = alg::Second;
    ah.enc = alg::None;
    ah.group = alg::None;
    ah.useAH = 1;
    ASSERT_EQ(db.add_vpn(ah), rc::Success);
    for (const char* network : {"198.51.100.0", "203.0.113.0", "203.0.113.128"}) {
        VantaSecureTunnel t;
        t.destination = inet_addr(network);
        t.mask = inet_addr("255.255.255.128");
        std::strcpy(t.gateway, "192.0.2.1");
        std::strcpy(t.vpn.name, "AH ONLY");
        ASSERT_EQ(db.add_tunnel(t), rc::Success);
    }
    db.tunnels[0].record.persistent = 0;  // pushed by the gateway: no security policy of ours
    PolicyContext context;
    context.locate = [](GatewayEntry& e) {
        e.local = inet_addr("192.0.2.2");
        e.adapter_index = 2;
    };
    context.adapter_name = [](std::uint32_t) { return std::string("eth0"); };
    context.seal = [](const char*) { return std::string("00"); };
    const PolicyTexts texts = policy_texts(db, context);
    EXPECT_NE(texts.netent.find("PHASE1_ID {192.0.2.1} AUTH_METHOD RSA_SIG\r\n"), std::string::npos)
        << texts.netent;
    EXPECT_NE(texts.netent.find("SG {LSg_192.0.2.1} IP {eth0} ENABLE_IKE 1 PHASE1_ID {client@lab}\r\n"),
              std::string::npos);
    EXPECT_NE(texts.vpnpolicy.find("{Vpn_AH ONLY} TYPE IPSEC_IKE MODE TUNNEL PROT_AH 1 PROT_ESP 0 "),
              std::string::npos)
        << texts.vpnpolicy;
    EXPECT_NE(texts.vpnpolicy.find("PFS 0 KE_TYPE <NONE>"), std::string::npos);
    EXPECT_NE(texts.ikephase1.find("IKEPOL {Ike_VERY STRONG}"), std::string::npos);
    EXPECT_EQ(texts.vpnsp.find("SP_HANDLE 1 "), std::string::npos);
    EXPECT_NE(texts.vpnsp.find("SP_HANDLE 2 SP_NAME {SP2}"), std::string::npos);
    EXPECT_NE(texts.vpnsp.find("SP_HANDLE 3 SP_NAME {SP3}"), std::string::npos);
}

// ---- routes -------------------------------------------------------------------------------

struct RouteLog {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;  // operation, destination
    int refuse_adds = 0;
};

RouteEntry route(const char* destination, const char* mask, const char* gateway, const char* interface,
                 bool vpn = true) {
    RouteEntry e;
    e.vpn_route = vpn;
    e.destination = inet_addr(destination);
    e.mask = inet_addr(mask);
    e.gateway = inet_addr(gateway);
    e.interface = inet_addr(interface);
    return e;
}

RoutingLink routing(RouteLog& log, std::vector<RouteEntry> table,
                    std::shared_ptr<std::vector<RouteEntry>> later = nullptr) {
    RoutingAccess access;
    // The first read sees the table; later reads see what the test has put into `later`.
    auto reads = std::make_shared<int>(0);
    access.read_table = [table, later, reads] {
        return std::optional((*reads)++ == 0 || later == nullptr ? table : *later);
    };
    access.send = [&log](const std::uint8_t(&body)[24]) {
        std::uint32_t operation = 0, destination = 0;
        std::memcpy(&operation, body, 4);
        std::memcpy(&destination, body + 8, 4);
        log.sent.emplace_back(operation, destination);
        if (operation == 1 && log.refuse_adds > 0) {
            --log.refuse_adds;
            return 1;
        }
        return 0;
    };
    return RoutingLink(access);
}

TEST(RoutingLink, PutsADisplacedRouteBackWhenTheTunnelRouteGoesOrIsRefused) {
    RouteLog log;
    RoutingLink link = routing(log, {route("192.0.2.0", "255.255.255.0", "192.0.2.2", "192.0.2.2"),
                                     route("198.51.100.0", "255.255.255.0", "192.0.2.254", "192.0.2.2")});
    ASSERT_EQ(link.read_table(), rc::Success);
    const std::uint32_t net = inet_addr("198.51.100.0"), mask = inet_addr("255.255.255.0");
    ASSERT_EQ(link.add_tunnel_route(net, mask, inet_addr("192.0.2.1")), rc::Success);
    EXPECT_EQ(link.displaced().size(), 1u);
    // The next hop is the gateway itself: it lies on an attached network.
    bool found = false;
    for (const auto& r : link.routes())
        if (r.destination == net && r.added_by_library) {
            found = true;
            EXPECT_EQ(r.gateway, inet_addr("192.0.2.1"));
        }
    EXPECT_TRUE(found);
    ASSERT_EQ(link.remove_tunnel_route(net, mask), rc::Success);
    EXPECT_TRUE(link.displaced().empty());
    EXPECT_EQ(log.sent.back(), (std::pair<std::uint32_t, std::uint32_t>{1, net}));

    // A refused add puts the system's route back at once, and removing then deletes nothing.
    log.sent.clear();
    log.refuse_adds = 1;
    EXPECT_EQ(link.add_tunnel_route(net, mask, inet_addr("192.0.2.1")), rc::RouteCommandFailed);
    EXPECT_TRUE(link.displaced().empty());
    ASSERT_EQ(log.sent.size(), 3u);  // delete the system route, add ours (refused), add it back
    EXPECT_EQ(log.sent[2].first, 1u);
    log.sent.clear();
    EXPECT_EQ(link.remove_tunnel_route(net, mask), rc::Success);
    EXPECT_TRUE(log.sent.empty());
}

TEST(RoutingLink, RemovingATunnelRouteLooksAtVpnRoutesAndTheBestEntrysOwnMark) {
    const std::uint32_t net = inet_addr("198.51.100.0"), mask = inet_addr("255.255.255.0");
    RouteEntry ours = route("198.51.100.0", "255.255.255.0", "192.0.2.1", "192.0.2.2");
    ours.metric = 5;
    RouteEntry system = route("198.51.100.0", "255.255.255.0", "192.0.2.254", "192.0.2.2");
    system.metric = 1;
    const RouteEntry attached = route("192.0.2.0", "255.255.255.0", "192.0.2.2", "192.0.2.2");
    struct Case {
        const char* what;
        std::vector<RouteEntry> after;  // the system table when the route is removed
        bool deleted;
    };
    const Case cases[] = {
        {"ours alone", {attached, ours}, true},
        {"a better system route of the same network", {attached, ours, system}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RouteLog log;
        auto later = std::make_shared<std::vector<RouteEntry>>(c.after);
        RoutingLink link = routing(log, {attached}, later);
        ASSERT_EQ(link.read_table(), rc::Success);
        ASSERT_EQ(link.add_tunnel_route(net, mask, inet_addr("192.0.2.1")), rc::Success);
        ASSERT_EQ(link.read_table(), rc::Success);
        log.sent.clear();
        EXPECT_EQ(link.remove_tunnel_route(net, mask), rc::Success);
        EXPECT_EQ(!log.sent.empty(), c.deleted);
    }

    // A route of ours on an interface outside the driver's adapters is left for stop.
    RouteLog log;
    RoutingLink link = routing(log, {route("192.0.2.0", "255.255.255.0", "192.0.2.2", "192.0.2.2", false)});
    ASSERT_EQ(link.read_table(), rc::Success);
    ASSERT_EQ(link.add_tunnel_route(net, mask, inet_addr("192.0.2.1")), rc::Success);
    log.sent.clear();
    EXPECT_EQ(link.remove_tunnel_route(net, mask), rc::Success);
    EXPECT_TRUE(log.sent.empty());
    link.stop();
    EXPECT_EQ(log.sent.size(), 1u);
}

TEST(RoutingLink, AHostTunnelToTheGatewayItselfNeedsNoRoute) {
    RouteLog log;
    RoutingLink link = routing(log, {route("0.0.0.0", "0.0.0.0", "192.0.2.254", "192.0.2.2")});
    ASSERT_EQ(link.read_table(), rc::Success);
    EXPECT_EQ(link.add_tunnel_route(inet_addr("192.0.2.1"), 0xFFFFFFFF, inet_addr("192.0.2.1")), rc::Success);
    EXPECT_TRUE(log.sent.empty());
    std::uint32_t local = 0;
    EXPECT_EQ(link.find_route(inet_addr("203.0.113.9"), nullptr, &local, nullptr, false), rc::Success);
    EXPECT_EQ(local, inet_addr("192.0.2.2"));
}

}  // namespace
}  // namespace korvell::vantaapi

namespace korvell::vantaapi {
namespace {

// ---- a command that hangs -----------------------------------------------------------------

// A daemon on a loopback port of its own that answers each request with the status it is given.
class AnsweringDaemon {
  public:
    explicit AnsweringDaemon(std::function<std::uint8_t(vpnapi::MessageType)> status)
        : listener_(platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 4)),
          status_(std::move(status)) {
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(bound.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringDaemon() {
        done_ = true;
        thread_.join();
    }
    std::vector<vpnapi::MessageType> seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    int port = 0;

  private:
    void serve() {
        const int fd = listener_.get();
        while (!done_) {
            const auto ready = platform::wait_any_readable(std::span(&fd, 1), std::chrono::milliseconds(50));
            if (!ready || !(*ready)[0])
                continue;
            auto conn = vpnapi::vpncomm_alloc();
            conn->socket = platform::accept_connection(fd);
            int received = vpnapi::kReceiveFailed;
            vpnapi::vpncomm_receive(conn.get(), 2, received);
            if (received != vpnapi::kMessage)
                continue;
            const auto type = static_cast<vpnapi::MessageType>(vpnapi::vpncomm_msg_type(conn.get()));
            {
                std::lock_guard guard(lock_);
                seen_.push_back(type);
            }
            const auto response = static_cast<vpnapi::MessageType>(static_cast<std::uint32_t>(type) + 1);
            vpnapi::vpncomm_respond(&conn, vpnapi::vpncomm_msg_sender(conn.get()), response,
                                    vpnapi::vpncomm_msg_tunnel_id(conn.get()), status_(type), 2, true);
        }
    }
    platform::UniqueFd listener_;
    std::function<std::uint8_t(vpnapi::MessageType)> status_;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::vector<vpnapi::MessageType> seen_;
    std::thread thread_;
};

class ServiceEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvell-service-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("VURIROZOD", root_.c_str(), 1);
        library().start_pause = std::chrono::milliseconds(1);
    }
    void TearDown() override {
        library().start_pause = std::chrono::milliseconds(1000);
        ::unsetenv("VURIROZOD");
        fs::remove_all(root_);
    }
    static std::optional<platform::NamedEvent> event(std::string_view name) {
        return platform::NamedEvent::create(name, platform::EventReset::Manual, false);
    }
    std::string root_;
};

TEST_F(ServiceEvents, StartingTheDaemonsTellsAMissingServiceFromDaemonsThatNeverBecameReady) {
    EXPECT_EQ(library().start_daemons(), rc::NoService);
    auto state = event(user::kStateEventName);
    auto toggle = event(user::kToggleEventName);
    ASSERT_TRUE(state && toggle);
    EXPECT_EQ(library().start_daemons(), rc::ServiceNotStarted);
    EXPECT_TRUE(toggle->is_set()) << "the service was asked to start its daemons";
    toggle->reset();
    state->set();
    EXPECT_EQ(library().start_daemons(), rc::Success);
    EXPECT_FALSE(toggle->is_set()) << "daemons that run are not started again";
}

TEST_F(ServiceEvents, AResynchronisationStartsTheDaemonsAgainBeforeItResends) {
    std::atomic<int> rekeys{0};
    AnsweringDaemon ikehostd([&](vpnapi::MessageType type) -> std::uint8_t {
        return type == vpnapi::MessageType::Rekey && rekeys++ == 0 ? 8 : 0;
    });
    AnsweringDaemon tunmgrd([](vpnapi::MessageType) -> std::uint8_t { return 0; });
    vpnapi::vpncomm_reset(vpnapi::id_value(vpnapi::DaemonId::Client));
    vpnapi::channel().config_number = [&](std::string_view key) -> std::optional<int> {
        if (key == "ikehostd.port")
            return ikehostd.port;
        if (key == "tunmgrd.port")
            return tunmgrd.port;
        return std::nullopt;
    };
    vpnapi::vpncomm_init_ports();
    auto& link = library().daemons;
    using vpnapi::MessageType;

    // No service to start them: no recovery, and the first status's mapping.
    EXPECT_EQ(link.rekey(7), rc::ServiceNotStarted);
    EXPECT_THAT(ikehostd.seen(), ::testing::ElementsAre(MessageType::Rekey));
    EXPECT_TRUE(tunmgrd.seen().empty());

    // The service starts them: the toggle is set, then both are brought in step and asked again.
    auto state = event(user::kStateEventName);
    auto toggle = event(user::kToggleEventName);
    auto tunmgrd_ready = event("TUNMGRDaemonEvent");
    auto ikehostd_ready = event("IKEHOSTDaemonEvent");
    ASSERT_TRUE(state && toggle && tunmgrd_ready && ikehostd_ready);
    rekeys = 0;
    EXPECT_EQ(link.rekey(7), rc::Success);
    EXPECT_TRUE(toggle->is_set());
    EXPECT_THAT(tunmgrd.seen(), ::testing::ElementsAre(MessageType::Reconfig));
    EXPECT_THAT(ikehostd.seen(),
                ::testing::ElementsAre(MessageType::Rekey, MessageType::Rekey, MessageType::Startup,
                                       MessageType::Reconfig, MessageType::Rekey));
}

TEST(DaemonLink, ACancelEndsACommandThatTheDaemonNeverAnswers) {
    // A key-exchange daemon that takes the request and never answers.
    platform::UniqueFd listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 4);
    ASSERT_TRUE(listener);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const int port = ntohs(bound.sin_port);
    vpnapi::vpncomm_reset(vpnapi::id_value(vpnapi::DaemonId::Client));
    vpnapi::channel().config_number = [port](std::string_view key) -> std::optional<int> {
        return key == "ikehostd.port" ? std::optional<int>(port) : std::nullopt;
    };
    vpnapi::vpncomm_init_ports();
    std::thread silent([&] {
        platform::UniqueFd taken = platform::accept_connection(listener.get());
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    auto& link = library().daemons;
    const auto started = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        link.request_cancel();
    });
    EXPECT_EQ(link.download_tunnels("192.0.2.1"), rc::UserCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    link.clear_cancel();
    canceller.join();
    silent.join();
}

// The texts the library traces while it lives.
class TracedTexts {
  public:
    TracedTexts()
        : previous_(vpn::set_report_sink([this](std::uint32_t, std::span<const user::qovl_param> params) {
              std::lock_guard guard(lock_);
              for (const auto& param : params)
                  if (param.type == static_cast<std::uint32_t>(user::ParamType::String) && param.value != 0)
                      texts_.emplace_back(reinterpret_cast<const char*>(param.value));
          })) {}
    ~TracedTexts() { vpn::set_report_sink(previous_); }
    // How often `code`'s text was traced, and forgets them all.
    std::size_t take(unsigned code) {
        std::lock_guard guard(lock_);
        const auto count =
            static_cast<std::size_t>(std::count(texts_.begin(), texts_.end(), VantaText(code)));
        texts_.clear();
        return count;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> texts_;
    vpn::ReportSink previous_;
};

// Status 1 to a Disconnect says the daemon knows neither entity, as before a gateway's first
// connect: the result still tells it, but the log does not call it a failed exchange. To any
// other command, and when no answer comes at all, it is one.
TEST(DaemonLink, ADisconnectOfNothingIsNotLoggedAsAFailureOfTheDaemon) {
    AnsweringDaemon ikehostd([](vpnapi::MessageType) -> std::uint8_t { return 1; });
    vpnapi::vpncomm_reset(vpnapi::id_value(vpnapi::DaemonId::Client));
    vpnapi::channel().config_number = [&](std::string_view key) -> std::optional<int> {
        return key == "ikehostd.port" ? std::optional<int>(ikehostd.port) : std::nullopt;
    };
    vpnapi::vpncomm_init_ports();
    auto& link = library().daemons;
    TracedTexts traced;

    EXPECT_EQ(link.disconnect("192.0.2.1"), rc::Failed);
    EXPECT_EQ(traced.take(rc::IsakmpFailed), 0u);
    EXPECT_EQ(link.download_tunnels("192.0.2.1"), rc::Failed);
    EXPECT_EQ(traced.take(rc::IsakmpFailed), 1u);
    EXPECT_THAT(ikehostd.seen(), ::testing::ElementsAre(vpnapi::MessageType::Disconnect,
                                                        vpnapi::MessageType::DownloadTunnels));

    // A daemon that takes the Disconnect and closes without an answer.
    platform::UniqueFd listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 4);
    ASSERT_TRUE(listener);
    const auto bound = platform::local_endpoint(listener.get());
    ASSERT_TRUE(bound);
    vpnapi::vpncomm_reset(vpnapi::id_value(vpnapi::DaemonId::Client));
    vpnapi::channel().config_number = [port =
                                           ntohs(bound->port)](std::string_view key) -> std::optional<int> {
        return key == "ikehostd.port" ? std::optional<int>(port) : std::nullopt;
    };
    vpnapi::vpncomm_init_ports();
    std::thread closing([&] { platform::UniqueFd taken = platform::accept_connection(listener.get()); });
    EXPECT_EQ(link.disconnect("192.0.2.1"), rc::Failed);
    closing.join();
    EXPECT_EQ(traced.take(rc::IsakmpFailed), 1u);
}

}  // namespace
}  // namespace korvell::vantaapi

namespace korvell::vantaapi {
namespace {

// ---- the idle timer -----------------------------------------------------------------------

struct Notices final : VantaUser {
    unsigned VantaPrompt(const char*, unsigned, char*) override { return rc::UserCanceled; }
    void VantaNotify(unsigned code, void*) override { codes.push_back(code); }
    std::vector<unsigned> codes;
};

TEST(IdleTimer, NotifiesAfterTheTimeoutInRealTimeAndOnlyWithAnEnabledTunnel) {
    Library lib;  // no driver: no adapter, so no traffic either
    Notices user;
    IdleTimer timer(lib);
    ASSERT_EQ(timer.start(&user, 0), rc::Success);
    timer.set(1, false);
    constexpr auto kTick = std::chrono::seconds(30);
    timer.tick(kTick);
    timer.tick(kTick);
    timer.tick(kTick);
    EXPECT_TRUE(user.codes.empty());  // no tunnel is enabled
    lib.database.enabled_tunnels = 1;
    timer.tick(kTick);
    timer.tick(kTick);
    EXPECT_TRUE(user.codes.empty());
    timer.tick(kTick);  // the third quiet tick: (3 x 30) - 30 = 60 seconds
    EXPECT_EQ(user.codes, std::vector<unsigned>{rc::IdleTimerFired});
    // A tick that lasted 240 seconds counts as 240, not as 30.
    user.codes.clear();
    timer.tick(std::chrono::seconds(240));
    EXPECT_EQ(user.codes, std::vector<unsigned>{rc::IdleTimerFired});
    timer.stop();
}

TEST(IdleTimer, AHangUpDisablesAtMostThirtyTwoTunnelsATickOverAllItsAdapters) {
    Database database;
    const std::uint32_t dial_a = inet_addr("10.1.0.2"), dial_b = inet_addr("10.2.0.2"),
                        lan = inet_addr("10.3.0.2");
    const std::pair<const char*, std::uint32_t> gateways[] = {
        {"gw-a", dial_a}, {"gw-b", dial_b}, {"gw-lan", lan}};
    for (const auto& [name, local] : gateways) {
        GatewayEntry g{};
        std::strncpy(g.record.address, name, sizeof g.record.address - 1);
        g.local = local;
        database.gateways.push_back(g);
        for (std::uint32_t i = 0; i < 20; ++i) {
            TunnelEntry t{};
            t.record.destination = htonl(0x0A000000 + i);
            t.record.mask = 0xFFFFFFFF;
            std::strncpy(t.record.gateway, name, sizeof t.record.gateway - 1);
            t.record.state = i == 0 ? tunnel_state::Disabled : tunnel_state::Enabled;
            database.tunnels.push_back(t);
        }
    }
    // 19 live tunnels on each of the two dial-up adapters: 38, of which one tick takes 32.
    const auto affected = hung_up_tunnels(database, {dial_a, dial_b});
    ASSERT_EQ(affected.size(), kDisableLimit);
    for (const auto& t : affected) {
        EXPECT_NE(std::string(t.gateway), "gw-lan");
        EXPECT_NE(t.state, tunnel_state::Disabled);
    }
    EXPECT_EQ(hung_up_tunnels(database, {dial_b}).size(), 19u);
}

struct CountedNotices final : VantaUser {
    unsigned VantaPrompt(const char*, unsigned, char*) override { return rc::UserCanceled; }
    void VantaNotify(unsigned code, void*) override {
        if (code == rc::IdleTimerFired)
            ++fired;
    }
    std::atomic<int> fired{0};
};

TEST(IdleTimer, ItsThreadCountsTicksOfTheSetLengthAsThirtySecondsEach) {
    Library lib;
    lib.database.enabled_tunnels = 1;
    CountedNotices user;
    IdleTimer timer(lib);
    timer.set(1, false);
    // Ticks of 20 ms: the minute's notice comes after three of them, well within a second.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(timer.start(&user, 0, std::chrono::milliseconds(20)), rc::Success);
    while (user.fired == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto took = std::chrono::steady_clock::now() - started;
    timer.stop();
    EXPECT_GE(user.fired, 1);
    EXPECT_GE(took, std::chrono::milliseconds(60));
    EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace korvell::vantaapi
