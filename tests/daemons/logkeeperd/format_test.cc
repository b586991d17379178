#include "daemons/logkeeperd/format.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "driver_record.h"
#include "lib/libuser/ctlsrv.h"
#include "messages/catalogue.h"
#include "platform/socket.h"

namespace korvell::logkeeper {
namespace {

using test::Capture;
using test::ipv4;
using test::packet_record;
using user::ParamType;

constexpr std::uint32_t kBadIpHeader = 12, kPortscan = 9, kSendIcmpUnreachable = 29;

std::vector<std::pair<std::uint32_t, std::uint32_t>> names_and_types(const test::SentEvent& event) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& param : event.params)
        out.emplace_back(param.name, param.type);
    return out;
}

class Formatter : public ::testing::Test {
  protected:
    RecordFormatter make(FormatSettings settings = {}) {
        return RecordFormatter(std::move(settings), capture.sender(), [] { return TimePoint{}; });
    }
    Capture capture;
};

TEST_F(Formatter, ABadHeaderOfATcpSegmentNamesAddressesProtocolFlagsPortsAndInterface) {
    auto formatter = make();
    // Ports 1025 -> 80, flags SYN and ACK at byte 13.
    const std::vector<std::uint8_t> tcp = {0x04, 0x01, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x12};
    formatter.emit(packet_record(kBadIpHeader, ipv4(6, tcp)));
    ASSERT_EQ(capture.sent.size(), 1u);
    const auto& event = capture.sent[0];
    EXPECT_EQ(event.msgid, msg::event::PacketBadIpHeader);
    const auto address = static_cast<std::uint32_t>(ParamType::Address);
    const auto string = static_cast<std::uint32_t>(ParamType::String);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {msg::param::Address, address},
        {msg::param::Destination, address},
        {msg::param::Protocol, static_cast<std::uint32_t>(ParamType::Transport)},
        {msg::param::Flag, string},
        {msg::param::Flag, string},
        {msg::param::Port, static_cast<std::uint32_t>(ParamType::Integer)},
        {msg::param::ServicePort, static_cast<std::uint32_t>(ParamType::Integer)},
        {msg::param::Interface, string},
    };
    EXPECT_EQ(names_and_types(event), expected);
    EXPECT_EQ(event.params[0].value, 0x0100000Au);  // 10.0.0.1 as a socket address holds it
    EXPECT_EQ(event.params[2].value, 4608502u);
    EXPECT_EQ(event.texts, (std::vector<std::string>{"SYN", "ACK", "10.0.0.1"}));
    EXPECT_EQ(event.params[5].value, 1025u);
    EXPECT_EQ(event.params[6].value, 80u);
}

TEST_F(Formatter, ALaterUdpFragmentShowsProtocolAndFragmentFieldWithoutPorts) {
    auto formatter = make();
    formatter.emit(packet_record(kBadIpHeader, ipv4(17, {0x00, 0x35, 0x00, 0x35}, 0x00B9)));
    ASSERT_EQ(capture.sent.size(), 1u);
    const auto& params = capture.sent[0].params;
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[2].name, msg::param::Protocol);
    EXPECT_EQ(params[3].name, msg::param::ZoneOffset);
    EXPECT_EQ(params[3].value, 0x00B9u);
}

TEST_F(Formatter, SuppressedTypesAndTheNoReportListSendNothing) {
    FormatSettings settings;
    settings.suppressed = [](std::string_view name) { return name == "PORTSCAN"; };
    auto formatter = make(settings);
    formatter.emit(packet_record(kPortscan, ipv4(6, {0, 1, 0, 2})));
    EXPECT_TRUE(capture.sent.empty());
    // A reset toward 445/tcp is on the default no-report list.
    formatter.emit(packet_record(46, ipv4(6, {0x04, 0x01, 0x01, 0xBD})));
    EXPECT_TRUE(capture.sent.empty());
    formatter.emit(packet_record(kBadIpHeader, ipv4(6, {0, 1, 0, 2})));
    EXPECT_EQ(capture.sent.size(), 1u);
}

TEST_F(Formatter, UnknownTypesAndBareRowsCarryOnlyWhatTheirLettersGive) {
    auto formatter = make();
    formatter.emit(packet_record(100, {}));
    formatter.emit(packet_record(85, ipv4(6, {0, 1, 0, 2})));
    ASSERT_EQ(capture.sent.size(), 2u);
    EXPECT_EQ(capture.sent[0].msgid, msg::event::UnknownRecordType);
    ASSERT_EQ(capture.sent[0].params.size(), 1u);
    EXPECT_EQ(capture.sent[0].params[0].value, 100u);
    EXPECT_EQ(capture.sent[1].msgid, msg::event::IdsNoResponse);
    EXPECT_TRUE(capture.sent[1].params.empty());
}

TEST_F(Formatter, FieldsBeyondTheCapturedBytesAddNothing) {
    auto formatter = make();
    // The record claims 128 captured bytes but carries only the IP header.
    auto record = packet_record(kBadIpHeader, ipv4(6, {}));
    test::le32_at(record, 4, 128);
    formatter.emit(record);
    ASSERT_EQ(capture.sent.size(), 1u);
    for (const auto& param : capture.sent[0].params)
        EXPECT_NE(param.name, msg::param::Port);
    // A record shorter than its fixed part is dropped whole.
    formatter.emit(std::vector<std::uint8_t>(6, 0));
    EXPECT_EQ(capture.sent.size(), 1u);
}

TEST_F(Formatter, ACapturedPacketIsNamedByItsClassBeforeItsBytes) {
    FormatSettings settings;
    settings.log_packet_data = true;
    std::vector<std::vector<std::uint8_t>> classified;
    settings.classify = [&classified](wire::Bytes datagram) -> std::optional<std::string> {
        classified.emplace_back(datagram.begin(), datagram.end());
        return datagram.size() > 9 && datagram[9] == 17 ? std::optional<std::string>("dns") : std::nullopt;
    };
    auto formatter = make(settings);
    const auto udp = ipv4(17, {0x00, 0x35, 0x00, 0x35});
    formatter.emit(packet_record(kBadIpHeader, udp));
    formatter.emit(packet_record(kBadIpHeader, ipv4(6, {0x04, 0x01, 0x00, 0x50})));
    settings.check_packet_data = false;
    auto unchecked = make(settings);
    unchecked.emit(packet_record(kBadIpHeader, udp));
    ASSERT_EQ(capture.sent.size(), 3u);
    ASSERT_EQ(classified.size(), 2u);  // switched off, nothing is classified
    EXPECT_EQ(classified[0], udp);     // the class program sees the captured datagram
    const auto data = [](const test::SentEvent& event) {
        return event.texts.empty() ? std::string() : event.texts.back();
    };
    EXPECT_EQ(data(capture.sent[0]).rfind(" (dns) {45", 0), 0u) << data(capture.sent[0]);
    EXPECT_EQ(data(capture.sent[1]).rfind(" {45", 0), 0u) << data(capture.sent[1]);
    EXPECT_EQ(data(capture.sent[2]).rfind(" {45", 0), 0u) << data(capture.sent[2]);
}

std::vector<std::uint8_t> back_orifice_payload(std::uint8_t command) {
    std::uint32_t state = 31337;
    const std::string clear =
        std::string("*!*QWTY?") + std::string(8, '\0') + static_cast<char>(command) + '\0';
    std::vector<std::uint8_t> out;
    for (char c : clear) {
        state = state * 214013u + 2531011u;
        out.push_back(static_cast<std::uint8_t>(c) ^ static_cast<std::uint8_t>(state >> 16));
    }
    return out;
}

TEST(BackOrifice, TheMagicUnderTheStandardKeyAndUnderAnother) {
    const auto standard = back_orifice_check(back_orifice_payload(0x13), false);
    EXPECT_TRUE(standard.found);
    EXPECT_TRUE(standard.standard_key);
    EXPECT_EQ(standard.command, 0x13);
    EXPECT_FALSE(back_orifice_check(std::vector<std::uint8_t>(18, 0x55), false).found);
}

TEST_F(Formatter, AnIcmpUnreachableSentForABackOrificeProbeNamesTheTool) {
    auto formatter = make();
    auto udp = std::vector<std::uint8_t>{0x04, 0x01, 0x7A, 0x69, 0, 26, 0, 0};
    const auto payload = back_orifice_payload(7);
    udp.insert(udp.end(), payload.begin(), payload.end());
    auto record = packet_record(kSendIcmpUnreachable, ipv4(17, udp));
    test::le32_at(record, 40, 3);  // port unreachable
    formatter.emit(record);
    ASSERT_EQ(capture.sent.size(), 1u);
    const auto& params = capture.sent[0].params;
    ASSERT_GE(params.size(), 2u);
    EXPECT_EQ(params.front().type, static_cast<std::uint32_t>(ParamType::IcmpUnreachable));
    EXPECT_EQ(params.front().value, 4608304u);
    EXPECT_EQ(params[params.size() - 2].value, 4608360u);
    EXPECT_EQ(params.back().value, 7u);
}

// The statistics reports that connection records end in.
std::vector<std::vector<std::string>> g_reports;
int keep_report(std::uint32_t, user::ParamList params, std::uint32_t) {
    std::vector<std::string> texts;
    for (const auto& param : params)
        if (param.type == static_cast<std::uint32_t>(ParamType::String))
            texts.emplace_back(reinterpret_cast<const char*>(param.value));
    g_reports.push_back(texts);
    return 1;
}

// A connection record: kind, TCP, the service name and an HTTP capture whose data is `data`.
std::vector<std::uint8_t> connection_record(std::uint32_t kind, std::string_view data,
                                            std::uint16_t request_length) {
    std::string bytes(192, '\0');
    bytes[72] = 6;  // TCP
    bytes.replace(84, 4, "http");
    bytes[188] = static_cast<char>(request_length & 0xFF);
    bytes[189] = static_cast<char>(request_length >> 8);
    bytes += data;
    std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
    test::le32_at(payload, 76, kind);
    return packet_record(38, payload);
}

TEST_F(Formatter, AConnectionsHttpRequestIsReadOnlyWithinThePayload) {
    user::stats_reset();
    user::stats_module().send = keep_report;
    g_reports.clear();
    auto formatter = make();
    // The driver's payload ends two bytes into the capture's data, though the request claims 250.
    formatter.emit(connection_record(1, "GE", 250));
    EXPECT_EQ(formatter.cached_connections(), 1u);
    formatter.emit(connection_record(4, "GE", 250));
    EXPECT_EQ(formatter.cached_connections(), 0u);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(std::count(g_reports[0].begin(), g_reports[0].end(), "GE"), 0);
    // A whole request gives its method and URL.
    formatter.emit(connection_record(5, "GET /index.html HTTP/1.0\r\n", 26));
    ASSERT_EQ(g_reports.size(), 2u);
    const auto& texts = g_reports[1];
    EXPECT_NE(std::find(texts.begin(), texts.end(), "GET"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "/index.html"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Idle timeout"), texts.end());
    user::stats_module().send = nullptr;
}

// The control server's answer to one command line, through a connection of its own.
std::string ask_control(const std::string& line) {
    auto socket = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(user::csvr_port())});
    EXPECT_TRUE(socket);
    EXPECT_EQ(platform::send_all(socket.get(), wire::as_bytes(line)), static_cast<long>(line.size()));
    std::string answer;
    std::array<std::uint8_t, 256> buffer{};
    while (!answer.ends_with("\r\n")) {
        if (platform::wait_readable(socket.get(), std::chrono::seconds(5)) != platform::Readiness::Ready)
            break;
        const long count = platform::receive_some(socket.get(), buffer);
        if (count <= 0)
            break;
        answer.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count));
    }
    return answer;
}

TEST_F(Formatter, AnOpenConnectionCanBeEndedByAnOperatorUntilItCloses) {
    user::stats_reset();
    user::stats_module().send = keep_report;
    auto formatter = make();
    std::vector<user::drv_conn_key> dropped;
    formatter.connection_drop = [&dropped](const user::drv_conn_key& key, const user::drv_connection&) {
        dropped.push_back(key);
    };
    auto opened = connection_record(1, "", 0);
    test::le32_at(opened, kDriverRecordHeader + 152, 0x1234);
    test::le32_at(opened, kDriverRecordHeader + 156, 0x56);
    formatter.emit(opened);
    const auto listed = ask_control("LIST\n");
    ASSERT_FALSE(listed.empty());
    const auto id = listed.substr(0, listed.find(' '));
    EXPECT_EQ(listed, id + " \r\n");
    EXPECT_EQ(ask_control("KILL " + id + "\n"), "OK\r\n");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].connection, 0x1234u);
    EXPECT_EQ(dropped[0].bucket, 0x56u);
    formatter.emit(connection_record(4, "", 0));
    EXPECT_EQ(ask_control("LIST\n"), "\r\n");
    user::stats_module().send = nullptr;
}

}  // namespace
}  // namespace korvell::logkeeper
