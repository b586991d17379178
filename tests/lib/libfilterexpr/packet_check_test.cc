// The packet classes of packet_check.cf: the first line whose expression accepts a packet names
// it, and a line without a name or with an expression that does not compile is reported and
// left out.
#include <gtest/gtest.h>

#include <vector>

#include "lib/libfilterexpr/filterexpr.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/test_install.h"

namespace korvell::filterexpr {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace test = user::test;

// Written out by hand: TCP 10.0.0.1:1234 -> 10.0.0.2 (port given), UDP 10.0.0.3:53 ->
// 10.0.0.1:5353, and an ARP request.
Bytes tcp_to(std::uint8_t port) {
    return {0x45, 0,    0, 40,   0, 1, 0, 0, 64, 6, 0, 0, 10,   0,    0,    1, 10, 0, 0, 2,
            0x04, 0xD2, 0, port, 0, 0, 0, 1, 0,  0, 0, 0, 0x50, 0x02, 0x20, 0, 0,  0, 0, 0};
}
const Bytes kUdp = {0x45, 0, 0,  28, 0, 2, 0, 0,  64,   17,   0, 0, 10, 0,
                    0,    3, 10, 0,  0, 1, 0, 53, 0x14, 0xE9, 0, 8, 0,  0};
const Bytes kArp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 9, 10, 0, 0, 9, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};

constexpr std::uint32_t kIp = 0x0800, kArpType = 0x0806;
constexpr std::size_t kRoom = 64;

const user::detail::report_arg* arg_of(const user::detail::runtime_report& report, msg::Id name) {
    for (const auto& arg : report.args)
        if (arg.name == name)
            return &arg;
    return nullptr;
}

TEST(PacketClasses, TheFirstAcceptingLineNamesThePacketAndBadLinesAreReportedAndLeftOut) {
    test::write_file(user::path_packet_check_cf(),
                     "# expression ; class\n"
                     "\n"
                     "tcp port 80 ; web\n"
                     "udp port 53\n"
                     "tcp port ; broken\n"
                     "  tcp ;   any tcp\r\n"
                     "udp;\n"
                     "udp;dns\n");
    packet_check_reset();
    test::reports().reports.clear();

    EXPECT_EQ(packet_check_match(kRoom, kIp, tcp_to(80)), "web");
    EXPECT_EQ(packet_check_match(kRoom, kIp, tcp_to(81)), "any tcp");
    EXPECT_EQ(packet_check_match(kRoom, kIp, kUdp), "dns");
    EXPECT_EQ(packet_check_match(3, kIp, tcp_to(81)), "an");  // cut to the room less one
    EXPECT_EQ(packet_check_match(kRoom, kArpType, kArp), std::nullopt);

    const auto& reports = test::reports();
    ASSERT_EQ(reports.count(msg::event::PacketClassNoName), 2);
    std::vector<std::int32_t> lines;
    for (const auto& report : reports.reports) {
        if (report.event == msg::event::PacketClassNoName) {
            EXPECT_EQ(report.text, user::path_packet_check_cf());
            const auto* line = arg_of(report, msg::param::Number2);
            ASSERT_NE(line, nullptr);
            lines.push_back(std::get<std::int32_t>(line->value));
        }
        if (report.event == msg::event::PacketClassBadExpression) {
            EXPECT_EQ(report.text, "tcp port ");
            const auto* compiler = arg_of(report, msg::param::CompilerText);
            ASSERT_NE(compiler, nullptr);
            EXPECT_FALSE(std::get<std::string>(compiler->value).empty());
        }
    }
    EXPECT_EQ(lines, (std::vector<std::int32_t>{4, 7}));
    EXPECT_EQ(reports.count(msg::event::PacketClassBadExpression), 1);

    // Loaded once: a changed file counts only after a restart.
    test::write_file(user::path_packet_check_cf(), "udp ; other\n");
    EXPECT_EQ(packet_check_match(kRoom, kIp, kUdp), "dns");
}

TEST(PacketClasses, WithoutAFileNoPacketHasAClass) {
    test::remove_file(user::path_packet_check_cf());
    packet_check_reset();
    EXPECT_EQ(packet_check_match(kRoom, kIp, tcp_to(80)), std::nullopt);
}

}  // namespace
}  // namespace korvell::filterexpr
