#include "mobile/vantaroute/requests.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "lib/libvpn/report.h"

namespace korvell::vantaroute {
namespace {

using testing::FakeTable;
using vpnapi::MessageType;

class Requests : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = vpn::set_report_sink(
            [this](std::uint32_t id, std::span<const user::qovl_param>) { reported_.push_back(id); });
    }
    void TearDown() override { vpn::set_report_sink(previous_); }
    Daemon daemon() {
        return Daemon(table_.system(), DnsSystem{[] { return std::string("/nonexistent/resolv.conf"); },
                                                 [](std::string_view) { return false; }});
    }
    static std::uint32_t type(MessageType t) { return vpnapi::type_value(t); }
    FakeTable table_;
    std::vector<std::uint32_t> reported_;
    vpn::ReportSink previous_;
};

TEST_F(Requests, EachTypeGetsItsResponseAndStatus) {
    auto d = daemon();
    const std::uint8_t add[24] = {1,   0,   0, 0, 3,   0, 0, 0, 10, 1, 0, 0,
                                  255, 255, 0, 0, 192, 0, 2, 9, 0,  0, 0, 0};
    auto served = serve_request(d, type(MessageType::Route), add, true);
    EXPECT_EQ(served.response, MessageType::RouteResponse);
    EXPECT_EQ(served.status, vpnapi::kStatusSuccess);
    EXPECT_EQ(table_.routes.size(), 1u);

    std::uint8_t bad[24] = {};
    bad[0] = 4;
    served = serve_request(d, type(MessageType::Route), bad, true);
    EXPECT_EQ(served.response, MessageType::RouteResponse);
    EXPECT_EQ(served.status, vpnapi::kStatusFailure) << "operation 4";

    served = serve_request(d, type(MessageType::Route), {}, false);
    EXPECT_EQ(served.status, vpnapi::kStatusFailure) << "no body";
    served = serve_request(d, type(MessageType::UpdateDns), {}, false);
    EXPECT_EQ(served.response, MessageType::UpdateDnsResponse);
    EXPECT_EQ(served.status, vpnapi::kStatusFailure) << "no body";

    served = serve_request(d, type(MessageType::AdapterChanges), {}, false);
    EXPECT_EQ(served.response, MessageType::AdapterChangesResponse);
    EXPECT_EQ(served.status, vpnapi::kStatusSuccess);

    reported_.clear();
    served = serve_request(d, type(MessageType::Add), {}, false);
    EXPECT_FALSE(served.response) << "an unknown request gets no reply";
    EXPECT_EQ(reported_, std::vector<std::uint32_t>{msg::event::CriticalText});
}

TEST_F(Requests, TheRouteCommandIsLoggedOnlyWhenDebugging) {
    auto d = daemon();
    const std::uint8_t del[24] = {2,   0,   0, 0, 1, 0, 0, 0, 10, 1, 0, 0,
                                  255, 255, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0};
    serve_request(d, type(MessageType::Route), del, true);
    EXPECT_TRUE(reported_.empty());
    d.debug = true;
    serve_request(d, type(MessageType::Route), del, true);
    EXPECT_EQ(reported_, std::vector<std::uint32_t>{msg::event::InfoText});
}

}  // namespace
}  // namespace korvell::vantaroute
