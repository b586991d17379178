#include <gtest/gtest.h>

#include <deque>

#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/proposals.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {
namespace {

using B = std::vector<std::uint8_t>;
namespace attr = cfg::attr;
namespace ua = cfg::user_auth;

// The console side as a script: the prompts it got, and the answers it gives in turn.
class ScriptedConsole final : public ConsoleLink {
  public:
    std::vector<B> got;
    std::deque<std::optional<std::string>> answers;  // nothing: no answer in time
    std::vector<std::array<std::uint8_t, cfg::kDownloadParamsSize>> params;

    Sent outcome = Sent::Yes;  // of every send

    Sent send_user_auth(ConfigData&, const std::vector<std::uint8_t>& body, int) override {
        if (outcome == Sent::Yes)
            got.push_back(body);
        return outcome;
    }
    Reply receive_user_auth(ConfigData&, int, std::vector<std::uint8_t>& body) override {
        if (answers.empty() || !answers.front()) {
            if (!answers.empty())
                answers.pop_front();
            return Reply::Nothing;
        }
        body = ua::encode({ua::Kind::Prompt, 0, "", *answers.front(), 0});
        answers.pop_front();
        return Reply::Answer;
    }
    void close(ConfigData&) override {}
    bool download_params(const std::array<std::uint8_t, cfg::kDownloadParamsSize>& body, int) override {
        params.push_back(body);
        return true;
    }

    ua::Header header(std::size_t i) const { return *wire::ByteReader(got.at(i)).read<ua::Header>(); }
    std::string text(std::size_t i) const {
        return {got.at(i).begin() + sizeof(ua::Header), got.at(i).end()};
    }
};

struct ConfigMode : ::testing::Test {
    Daemon daemon{TunnelSink{}, default_policy_host()};
    std::shared_ptr<ScriptedConsole> console = std::make_shared<ScriptedConsole>();
    std::shared_ptr<IsaRecord> isa = std::make_shared<IsaRecord>();
    kmp::Buffer* out = nullptr;
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> reports;
    vpn::ReportSink previous;

    void SetUp() override {
        daemon.console = console;
        isa->phase1_done = 1;
        isa->remote_address = 0xC0000201;
        kmp::IKMPAllocateBuffer(&out);
        previous = vpn::set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param> params) {
            std::vector<std::string> texts;
            for (const auto& p : params)
                if (p.type == static_cast<std::uint32_t>(user::ParamType::String))
                    texts.emplace_back(reinterpret_cast<const char*>(p.value));
            reports.emplace_back(id, texts);
        });
    }
    void TearDown() override {
        vpn::set_report_sink(previous);
        kmp::IKMPReleaseBuffer(&out);
    }
    // Hands a payload to the callback; the answer it left, read back.
    std::optional<cfg::Payload> receive(const cfg::Builder& b) {
        payload = b.finish();
        handle_config_payload(daemon, isa, payload, out);
        answer.assign(kmp::IKMPBufferData(out), kmp::IKMPBufferData(out) + kmp::IKMPBufferLength(out));
        if (answer.empty())
            return std::nullopt;
        return cfg::read_payload(answer).payload;
    }
    bool reported(std::uint32_t id) const {
        return std::any_of(reports.begin(), reports.end(), [&](const auto& r) { return r.first == id; });
    }
    B payload, answer;
};

TEST_F(ConfigMode, NameAndPasswordAskedTogetherArePromptedInTurnAndBothGoBack) {
    console->answers = {"alice", "wonderland"};
    daemon.debug = 5;
    cfg::Builder request(cfg::Kind::Request, 0x4242);
    request.basic(attr::XauthType, 32772);
    request.ask(attr::XauthUserName);
    request.ask(attr::XauthPassword);
    const auto reply = receive(request);
    ASSERT_EQ(console->got.size(), 2u);
    EXPECT_EQ(console->text(0), "Enter Username:");
    EXPECT_EQ(console->header(0).flags.get(), 0u);
    EXPECT_EQ(console->text(1), "Enter brastel Password:");
    EXPECT_EQ(console->header(1).flags.get(), ua::kPasswordFlags);
    EXPECT_EQ(std::string(console->header(1).method.data()), "brastel");
    EXPECT_EQ(console->header(1).gateway.get(), 0xC0000201u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, cfg::Kind::Reply);
    EXPECT_EQ(reply->identifier, 0x4242);
    EXPECT_EQ(reply->find(attr::XauthType)->value, 0);
    EXPECT_EQ(reply->find(attr::XauthUserName)->text(), "alice");
    EXPECT_EQ(reply->find(attr::XauthPassword)->text(), "wonderland");
    EXPECT_EQ(isa->saved_status, config_status::AnswerReady);
    EXPECT_EQ(isa->pending_event, kPendingXauth);
    // At the highest debug level the answers are counted, never written.
    EXPECT_TRUE(reported(msg::event::IkeXauthAnswered));
    for (const auto& [id, texts] : reports)
        for (const auto& t : texts)
            EXPECT_EQ(t.find("wonderland"), std::string::npos) << id;
}

TEST_F(ConfigMode, AnUnansweredPromptTellsTheConsoleAndSendsAnEmptyAnswer) {
    console->answers = {std::nullopt};
    cfg::Builder request(cfg::Kind::Request, 7);
    request.ask(attr::XauthUserName);
    request.ask(attr::XauthPassword);
    const auto reply = receive(request);
    ASSERT_EQ(console->got.size(), 2u);  // the prompt, then the failure notice
    EXPECT_EQ(console->header(1).kind.get(), static_cast<std::uint16_t>(ua::Kind::Failure));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->find(attr::XauthUserName)->bytes.empty());
    EXPECT_TRUE(reported(msg::event::IkeXauthUnanswered));
}

// A prompt that cannot reach the console says whether no connection could be had or the send on
// one failed, and the gateway gets an empty answer.
TEST_F(ConfigMode, APromptThatCannotBeSentSaysWhyAndSendsAnEmptyAnswer) {
    for (const auto& [outcome, event] :
         {std::pair{ConsoleLink::Sent::NoConnection, msg::event::IkeXauthNoConsole},
          std::pair{ConsoleLink::Sent::Failed, msg::event::IkeXauthSendFailed}}) {
        reports.clear();
        console->outcome = outcome;
        cfg::Builder request(cfg::Kind::Request, 9);
        request.ask(attr::XauthPassword);
        const auto reply = receive(request);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->find(attr::XauthPassword)->bytes.empty());
        EXPECT_TRUE(reported(event.value));
        EXPECT_EQ(
            reported(msg::event::IkeXauthNoConsole.value) + reported(msg::event::IkeXauthSendFailed.value),
            1);
    }
}

// Through the message channel: a prompt that finds no console (here its port is unknown; a
// refused connection ends the same way, after the send's wait) says so, not that a console
// dropped it, and the gateway gets an empty answer.
TEST_F(ConfigMode, APromptThatFindsNoConsoleOnTheChannelSaysSo) {
    daemon.console = channel_console();
    vpnapi::vpncomm_reset(kOwnId);
    cfg::Builder request(cfg::Kind::Request, 7);
    request.ask(attr::XauthUserName);
    const auto reply = receive(request);
    vpnapi::vpncomm_reset(kOwnId);
    EXPECT_TRUE(reported(msg::event::IkeXauthNoConsole.value));
    EXPECT_FALSE(reported(msg::event::IkeXauthSendFailed.value));
    EXPECT_FALSE(isa->config && isa->config->user_auth) << "no connection is kept";
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->find(attr::XauthUserName));
    EXPECT_TRUE(reply->find(attr::XauthUserName)->bytes.empty());
}

TEST_F(ConfigMode, TheGatewaysStatusEndsTheLogin) {
    struct Case {
        std::uint16_t value;
        ua::Kind told;
        std::uint32_t status;
    };
    for (const auto& c : {Case{1, ua::Kind::Success, config_status::XauthDone},
                          Case{0, ua::Kind::Failure, config_status::Failed}}) {
        console->got.clear();
        cfg::Builder set(cfg::Kind::Set, 9);
        set.basic(attr::XauthStatus, c.value);
        const auto ack = receive(set);
        ASSERT_EQ(console->got.size(), 1u);
        EXPECT_EQ(console->header(0).kind.get(), static_cast<std::uint16_t>(c.told));
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->kind, cfg::Kind::Ack);
        EXPECT_EQ(ack->identifier, 9);
        EXPECT_EQ(isa->saved_status, c.status);
    }
    // An outcome that cannot reach the console says so, not that a prompt went unsent.
    console->outcome = ConsoleLink::Sent::Failed;
    cfg::Builder set(cfg::Kind::Set, 10);
    set.basic(attr::XauthStatus, 1);
    ASSERT_TRUE(receive(set));
    EXPECT_TRUE(reported(msg::event::IkeXauthOutcomeUnsent.value));
    EXPECT_FALSE(reported(msg::event::IkeXauthSendFailed.value));
    EXPECT_EQ(isa->saved_status, config_status::XauthDone);
}

TEST_F(ConfigMode, SettingsAreHandedOnAndAListThatContinuesIsAskedAgain) {
    isa->gateway_kind = kGatewayMaker;
    request_settings(daemon, *isa, kAskTunnels | kAskFilters);
    const auto asked = cfg::read_payload(isa->config->pending).payload;
    ASSERT_TRUE(asked);
    for (const auto t : {attr::Ip4Dns, attr::Ip4Nbns, attr::GatewaySetting, attr::ConnectThreshold,
                         attr::Filters, attr::Tunnels})
        EXPECT_TRUE(asked->has(t)) << t;
    cfg::Builder reply(cfg::Kind::Reply, asked->identifier);
    reply.word(attr::Ip4Dns, 0x0A000035);
    reply.word(attr::Ip4Dns, 0x0A000036);
    reply.word(attr::Ip4Dns, 0x0A000037);  // a third replaces the second
    reply.word(attr::ConnectThreshold, 3);
    reply.basic(attr::More, attr::Tunnels);
    EXPECT_FALSE(receive(reply));
    ASSERT_EQ(console->params.size(), 1u);
    const auto& body = console->params[0];
    wire::ByteReader in(body.data(), body.size());
    std::vector<std::uint32_t> words;
    while (auto w = in.le_u32())
        words.push_back(*w);
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0x0A000035, 0x0A000037, 0, 0, 0, 3, 0, 0xC0000201}));
    // The next request asks for the tunnels only, under a new identifier.
    EXPECT_EQ(isa->saved_status, config_status::Continue);
    const auto again = cfg::read_payload(isa->config->pending).payload;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->attributes.size(), 1u);
    EXPECT_TRUE(again->has(attr::Tunnels));
    EXPECT_NE(again->identifier, asked->identifier);
}

// Filters that come in two answers, the first ending with "more follow", are all kept; only a
// filter of the gateway's earlier connection goes. A pushed tunnel names a filter of either batch.
TEST_F(ConfigMode, PushedFiltersThatContinueAreAddedToTheFirstBatch) {
    isa->gateway_kind = kGatewayMaker;
    auto old = std::make_shared<Filter>();
    old->owner = isa->remote_address;
    old->owner_number = 9;
    old->local_number = 200;
    daemon.policy.insert_filter(old);
    auto batch = [](std::initializer_list<std::uint16_t> numbers) {
        B bytes;
        for (const std::uint16_t n : numbers) {
            cfg::FilterEntry e{};
            e.action = 1;
            e.number = n;
            e.destination_high = 0xFFFF;
            bytes.resize(bytes.size() + sizeof e);
            wire::store(bytes, bytes.size() - sizeof e, e);
        }
        return bytes;
    };
    request_settings(daemon, *isa, kAskFilters);
    cfg::Builder first(cfg::Kind::Reply, cfg::read_payload(isa->config->pending).payload->identifier);
    first.variable(attr::Filters, batch({1, 2}));
    first.basic(attr::More, attr::Filters);
    receive(first);
    ASSERT_EQ(isa->saved_status, config_status::Continue);
    cfg::Builder second(cfg::Kind::Reply, cfg::read_payload(isa->config->pending).payload->identifier);
    second.variable(attr::Filters, batch({3}));
    receive(second);
    EXPECT_EQ(isa->saved_status, config_status::Done);
    for (const std::uint16_t n : {1, 2, 3})
        EXPECT_TRUE(daemon.policy.find_filter(isa->remote_address, n)) << n;
    EXPECT_FALSE(daemon.policy.find_filter(isa->remote_address, 9)) << "the earlier connection's filter";
}

TEST_F(ConfigMode, AnswersOfAnotherIdentifierAndBrokenPayloadsAreIgnored) {
    isa->gateway_kind = kGatewayMaker;
    request_settings(daemon, *isa, kAskTunnels);
    cfg::Builder stale(cfg::Kind::Reply, 999);
    stale.word(attr::Ip4Dns, 1);
    EXPECT_FALSE(receive(stale));
    EXPECT_TRUE(console->params.empty());
    EXPECT_TRUE(reported(msg::event::IkeConfigIdMismatch));
    payload = {0x00, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x08, 0x0A, 0x00};
    handle_config_payload(daemon, isa, payload, out);
    EXPECT_TRUE(reported(msg::event::IkeConfigOverrun));
    EXPECT_EQ(isa->saved_status, config_status::Failed);
}

TEST_F(ConfigMode, TheGatewaysViewOfThePortsTellsWhetherThisHostIsTranslated) {
    isa->gateway_kind = kGatewayMaker;
    isa->local_address = 0xC0000202;
    daemon.settings.client_source_port = 500;
    struct Case {
        std::uint32_t local_port, gateway_port, state;
    };
    for (const auto& c :
         {Case{500, 500, kNatNone}, Case{1500, 500, kNatBehind}, Case{500, 4500, kNatPeerTranslated}}) {
        request_nat_report(*isa);
        const auto id = cfg::read_payload(isa->config->pending).payload->identifier;
        cfg::NatReport view{};
        view.local_address = isa->local_address;
        view.local_port = c.local_port;
        view.gateway_address = isa->remote_address;
        view.gateway_port = c.gateway_port;
        cfg::Builder reply(cfg::Kind::Reply, id);
        reply.variable(attr::NatReport, {reinterpret_cast<const std::uint8_t*>(&view), sizeof(view)});
        receive(reply);
        EXPECT_EQ(isa->nat_state, c.state) << c.local_port << " " << c.gateway_port;
        EXPECT_EQ(isa->saved_status, config_status::NatDone);
    }
}

}  // namespace
}  // namespace korvell::ikehostd
