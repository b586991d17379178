#include "lib/libuser/drvrecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "messages/catalogue.h"

namespace korvell::user {
namespace {

// A message record written out by hand: id, payload length, the -1 mark, sequence, then the
// information block and the texts.
std::vector<std::uint8_t> message_record(std::uint32_t id, std::initializer_list<std::uint32_t> words,
                                         std::string_view texts, std::uint32_t mark = 0xFFFFFFFF) {
    std::vector<std::uint8_t> record(68 + texts.size());
    const auto put = [&](std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(0, id);
    put(4, static_cast<std::uint32_t>(texts.size()));
    put(8, mark);
    std::size_t at = 40;
    for (auto word : words) {
        put(at, word);
        at += 4;
    }
    std::memcpy(record.data() + 68, texts.data(), texts.size());
    return record;
}

std::string text_of(const qovl_param& param) {
    return reinterpret_cast<const char*>(param.value);
}

TEST(RecordEventParams, TwoTextsAndAWordOfACallFailure) {
    const auto record = message_record(msg::event::DriverCallFailed, {0, 0, 77}, std::string("a\0b\0", 4));
    const auto out = record_event_params(record);
    ASSERT_EQ(out.params.size(), 3u);
    EXPECT_EQ(out.params[0].name, msg::param::Name);
    EXPECT_EQ(text_of(out.params[0]), "a");
    EXPECT_EQ(out.params[1].name, msg::param::File);
    EXPECT_EQ(text_of(out.params[1]), "b");
    EXPECT_EQ(out.params[2].name, msg::param::Number2);
    EXPECT_EQ(out.params[2].value, 77u);
}

TEST(RecordEventParams, NothingWithoutTheMarkOrForAnUnknownId) {
    EXPECT_TRUE(
        record_event_params(message_record(msg::event::DriverReportedMtu, {1500}, "", 0)).params.empty());
    EXPECT_TRUE(record_event_params(message_record(4610001, {1500}, "")).params.empty());
}

TEST(RecordEventParams, NeverReadsPastTheRecord) {
    // A text without its NUL ends at the record's end; a second text that is not there is left out.
    auto record = message_record(msg::event::DriverCallFailed, {0, 0, 5}, "abc");
    const auto out = record_event_params(record);
    ASSERT_EQ(out.params.size(), 2u);
    EXPECT_EQ(text_of(out.params[0]), "abc");
    EXPECT_EQ(out.params[1].name, msg::param::Number2);
    // A record cut before its value words gives no words.
    const auto mtu = message_record(msg::event::PathMtuEstimated, {1400, 1300}, "");
    EXPECT_EQ(record_event_params(std::span(mtu).first(46)).params.size(), 1u);
}

std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::uint16_t port) {
    std::vector<std::uint8_t> packet(24, 0);
    packet[0] = 0x45;
    packet[9] = protocol;
    packet[22] = static_cast<std::uint8_t>(port >> 8);
    packet[23] = static_cast<std::uint8_t>(port);
    return packet;
}

TEST(NoReportPort, TheDefaultListByPortAndProtocol) {
    const auto list = parse_no_report_ports("445/tcp, 137/udp, 113/tcp");
    EXPECT_TRUE(no_report_port(ipv4(17, 137), list));
    EXPECT_TRUE(no_report_port(ipv4(6, 445), list));
    EXPECT_FALSE(no_report_port(ipv4(17, 445), list));
    EXPECT_FALSE(no_report_port(ipv4(1, 445), list));
    // Captured bytes that end before the port are never read.
    const auto packet = ipv4(6, 445);
    EXPECT_FALSE(no_report_port(std::span(packet).first(22), list));
}

TEST(NoReportPort, ServiceNamesAndMalformedPieces) {
    const auto list = parse_no_report_ports("domain/udp 80 nosuchservice/tcp 22/17");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].port, 53);
    EXPECT_EQ(list[0].protocol, 17);
    EXPECT_EQ(list[1].port, 22);
    EXPECT_EQ(list[1].protocol, 17);
}

}  // namespace
}  // namespace korvell::user
