// The driver device layer against a scripted driver on the device sockets: what goes over the
// wire for each routine, how answers come back, and which failures are reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/libuser/capture.h"
#include "lib/libuser/drvdev.h"
#include "platform/device.h"
#include "platform/named_event.h"
#include "scripted_driver.h"
#include "test_install.h"

namespace korvell::user {
namespace {

constexpr std::uint32_t kNotFound = 0xC0000034;
constexpr std::uint32_t kUnsuccessful = 0xC0000001;

using test::Answer;
using test::ScriptedDriver;
using test::Seen;

std::uint32_t le32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// Answers a parameter get with `used` in the head and `value` behind it.
Answer param_answer(const Seen& seen, std::uint32_t used, std::vector<std::uint8_t> value) {
    Answer answer;
    answer.output.assign(76 + value.size(), 0);
    std::copy_n(seen.input.begin(), std::min<std::size_t>(76, seen.input.size()), answer.output.begin());
    answer.output[64] = static_cast<std::uint8_t>(used);
    std::copy(value.begin(), value.end(), answer.output.begin() + 76);
    return answer;
}

class DeviceLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_root();
        test::reports().reports.clear();
        drv_reset_process_state();
    }
    void TearDown() override { drv_reset_process_state(); }
};

TEST_F(DeviceLayer, TheFirstControlOpenSetsClientModeOnce) {
    ScriptedDriver driver([](const Seen&) { return Answer{}; });
    auto first = vpn_open_ioctl();
    auto second = vpn_open_ioctl();
    ASSERT_TRUE(first && second);
    const auto seen = driver.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, drv_code::StatsSetValues);
    ASSERT_EQ(seen[0].input.size(), 77u);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen[0].input.data()), "Global/FirewallType");
    EXPECT_EQ(le32_at(seen[0].input, 64), 1u);   // used
    EXPECT_EQ(le32_at(seen[0].input, 72), 76u);  // the value lies behind the head
    EXPECT_EQ(seen[0].input[76], 'M');
}

TEST_F(DeviceLayer, AGetCopiesOnlyAValueThatFitsTheCallersBuffer) {
    std::atomic<std::uint32_t> used{3};
    ScriptedDriver driver([&](const Seen& seen) {
        return seen.code == drv_code::StatsGetValues ? param_answer(seen, used, {'a', 'b', 'c', 'd', 'e'})
                                                     : Answer{};
    });
    std::array<std::uint8_t, 4> value{'x', 'x', 'x', 'x'};
    drv_param_req request;
    ASSERT_TRUE(drv_param_name(request, "Global/Debug_Level"));
    request.size = value.size();
    request.value = value.data();
    EXPECT_EQ(drv_param_get(request), 0);
    EXPECT_EQ(value, (std::array<std::uint8_t, 4>{'a', 'b', 'c', 'x'}));
    EXPECT_EQ(driver.seen().back().output_length, 76u + 4);

    for (const std::uint32_t wrong : {0u, 5u}) {
        used = wrong;
        value.fill('x');
        EXPECT_EQ(drv_param_get(request), 0);
        EXPECT_EQ(value, (std::array<std::uint8_t, 4>{'x', 'x', 'x', 'x'}));
    }
    EXPECT_FALSE(drv_param_name(request, std::string(64, 'n')));
}

TEST_F(DeviceLayer, DriverStatusesBecomeErrnoValues) {
    const std::pair<std::uint32_t, int> table[] = {
        {0, 0},
        {0xC0000034, ENOENT},
        {0xC0000001, EACCES},
        {0xC0000004, EACCES},
        {0xC0000022, EACCES},
        {0xC00000A3, EACCES},
        {0xC0000002, EINVAL},
        {0xC0000023, EINVAL},
    };
    for (const auto& [status, error] : table)
        EXPECT_EQ(errno_of_driver_status(status), error) << std::hex << status;
}

TEST_F(DeviceLayer, FailuresAndUnexpectedLengthsAreReportedWithTheirContext) {
    ScriptedDriver driver([](const Seen& seen) {
        if (seen.code == 0xCD143004)
            return Answer{0xC0000022, {}};
        return Answer{0, std::vector<std::uint8_t>(2)};
    });
    auto device = vpn_open_ioctl();
    ASSERT_TRUE(device);
    std::array<std::uint8_t, 16> in{}, out{};
    EXPECT_EQ(vpn_ioctl(*device, 0xCD143004, in, {}, "blockhost"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(test::reports().count(msg::event::DeviceRequestFailed), 1);
    EXPECT_EQ(vpn_ioctl(*device, 0xCD143010, in, out, "query"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(test::reports().count(msg::event::DeviceRequestLength), 1);
    // Without a context the same failure is quiet; the raw form checks no length.
    EXPECT_EQ(vpn_ioctl(*device, 0xCD143010, in, out, nullptr), -1);
    std::size_t returned = 0;
    EXPECT_EQ(vpn_ioctl_raw(*device, 0xCD143010, in, out, returned), 0);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(test::reports().reports.size(), 2u);
}

TEST_F(DeviceLayer, ALookupWithoutRedirectionAnswersTheConnectionsOwnDestination) {
    std::atomic<std::uint32_t> lookup_status{kNotFound};
    ScriptedDriver driver([&](const Seen& seen) {
        return seen.code == drv_code::TranspLookup ? Answer{lookup_status, {}} : Answer{};
    });
    realdest_rec record{};
    record.fill(0xAB);
    const std::uint8_t destination[] = {192, 0, 2, 9};
    std::copy(std::begin(destination), std::end(destination), record.begin() + 20);
    record[24] = 0x01;
    record[25] = 0xBB;
    EXPECT_EQ(getrealdest(record, true), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 4, record.begin() + 8),
              std::vector<std::uint8_t>(std::begin(destination), std::end(destination)));
    EXPECT_EQ(record[8], 0x01);
    EXPECT_EQ(record[9], 0xBB);
    EXPECT_TRUE(std::all_of(record.begin() + 32, record.end(), [](std::uint8_t b) { return b == 0; }));

    // Another failure is reported and drops the handle: the next request opens the device again.
    lookup_status = kUnsuccessful;
    const int opens = driver.opens();
    EXPECT_EQ(getrealdest(record, false), -1);
    EXPECT_EQ(test::reports().count(msg::event::DeviceRedirectLookupFailed), 1);
    EXPECT_EQ(set_port_control(6, 80, 1), 0);
    EXPECT_EQ(driver.opens(), opens + 1);
}

TEST_F(DeviceLayer, APutrealdestSendsTheRecordTakesAShortAnswerAndReportsARefusal) {
    std::atomic<std::uint32_t> status{0};
    ScriptedDriver driver([&](const Seen& seen) {
        return seen.code == drv_code::TranspAdd ? Answer{status, {0x11, 0x22}} : Answer{};
    });
    realdest_rec record{};
    record.fill(0xAB);
    EXPECT_EQ(putrealdest(record, true), 0);
    const auto seen = driver.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().code, drv_code::TranspAdd);
    EXPECT_EQ(seen.back().input, std::vector<std::uint8_t>(record.size(), 0xAB));
    EXPECT_EQ(record[0], 0x11);
    EXPECT_EQ(record[1], 0x22);
    EXPECT_EQ(test::reports().count(msg::event::DeviceRedirectRefused), 0);

    status = kUnsuccessful;
    EXPECT_EQ(putrealdest(record, true), -1);
    EXPECT_EQ(test::reports().count(msg::event::DeviceRedirectRefused), 1);
    EXPECT_EQ(putrealdest(record, false), -1);
    EXPECT_EQ(test::reports().count(msg::event::DeviceRedirectRefused), 1);
}

TEST_F(DeviceLayer, AClosedHandleIsGoneAndTheNextOpenConnectsAgain) {
    ScriptedDriver driver([](const Seen&) { return Answer{}; });
    auto handle = vpn_open_ioctl();
    ASSERT_TRUE(handle);
    const int opens = driver.opens();
    vpn_close(handle);
    EXPECT_FALSE(handle);
    handle = vpn_open_ioctl();
    EXPECT_TRUE(handle);
    // Nothing is asked on this open: the driver counts the connection on its own thread.
    for (int tries = 0; tries < 200 && driver.opens() == opens; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(driver.opens(), opens + 1);
}

TEST_F(DeviceLayer, PortControlSendsItsRecordAndReportsARefusal) {
    ScriptedDriver driver([](const Seen& seen) {
        const bool refused = seen.code == drv_code::PortControl && seen.input[6] != 0x50;
        return Answer{refused ? kUnsuccessful : 0u, {}};
    });
    EXPECT_EQ(set_port_control(6, 80, 1), 0);
    const auto sent = driver.seen().back();
    EXPECT_EQ(sent.input, (std::vector<std::uint8_t>{1, 0, 0, 0, 6, 0, 0x50, 0, 0, 0, 0, 0}));
    EXPECT_EQ(set_port_control(17, 81, 3), -1);
    ASSERT_EQ(test::reports().count(msg::event::DevicePortControlFailed), 1);
    EXPECT_EQ(test::reports().reports.back().text, "17, 81, 3");
}

TEST_F(DeviceLayer, ConnectionMarksUseACaptureOpenOfTheirOwn) {
    ScriptedDriver driver([](const Seen& seen) {
        return Answer{0, std::vector<std::uint8_t>(seen.output_length)};
    });
    drv_connection connection{0x0100000A, 0x0200000A, 0x3500, 0x1027, 17};
    EXPECT_EQ(drv_conn_mark_other(connection), 0);
    const auto sent = driver.seen().back();
    EXPECT_EQ(sent.device, "VpnPacket");
    ASSERT_EQ(sent.input.size(), 132u);
    EXPECT_EQ(le32_at(sent.input, 20), 0x0100000Au);
    EXPECT_EQ(sent.input[38], 17);
    EXPECT_EQ(le32_at(sent.input, 80), 18u);
    EXPECT_EQ(drv_conn_unmark_other(connection), 0);
    EXPECT_EQ(le32_at(driver.seen().back().input, 80), 34u);
}

TEST_F(DeviceLayer, ACaptureBlockOfAnotherLengthIsNeverSent) {
    ScriptedDriver driver([](const Seen&) { return Answer{}; });
    auto device = vpn_open_packet();
    ASSERT_TRUE(device);
    std::vector<std::uint8_t> block(295);
    EXPECT_EQ(vpn_set_capture_filter(*device, block, {}, "pkttrace"), -1);
    EXPECT_EQ(test::reports().count(msg::event::DeviceCaptureBlockLength), 1);
    EXPECT_TRUE(driver.seen().empty());

    block.resize(296);
    block[8] = 2;
    const std::vector<std::uint8_t> program(16, 0x11);
    EXPECT_EQ(vpn_set_capture_filter(*device, block, program, "pkttrace"), 0);
    const auto sent = driver.seen().back();
    ASSERT_EQ(sent.input.size(), 312u);
    EXPECT_EQ(le32_at(sent.input, 12), 296u);
    EXPECT_EQ(sent.input[311], 0x11);
}

struct Delivered {
    int calls = 0;
    CapturedPacket header;
    std::vector<std::uint8_t> bytes;
};

void deliver(void* user, const CapturedPacket& header, std::span<const std::uint8_t> bytes) {
    auto& delivered = *static_cast<Delivered*>(user);
    ++delivered.calls;
    delivered.header = header;
    delivered.bytes.assign(bytes.begin(), bytes.end());
}

TEST_F(DeviceLayer, ACaptureWaitsOutAnEmptyReadAndDeliversThePacketWithItsEtherTypeInNetworkOrder) {
    constexpr std::uint32_t kQueue = 5;
    auto event = platform::NamedEvent::create("VpnPacketQEvent5", platform::EventReset::Manual, false);
    ASSERT_TRUE(event);
    std::atomic<int> reads{0};
    ScriptedDriver driver([&](const Seen& seen) {
        if (seen.op == platform::DeviceOp::Read) {
            if (reads++ == 0)
                return Answer{};  // nothing queued yet
            std::vector<std::uint8_t> packet(kCaptureHeaderBytes + 20, 0);
            packet[6] = 0x00;  // 0x0800 as the driver writes it, little-endian
            packet[7] = 0x08;
            packet[kCaptureHeaderBytes] = 0x45;
            return Answer{0, packet};
        }
        if (seen.code == kCaptureQueueIdCode)
            return Answer{0, {kQueue, 0, 0, 0}};
        return Answer{};
    });
    std::string error;
    auto capture = pcap_tervane_open(nullptr, 4096, 1, 1000, error);
    ASSERT_TRUE(capture) << error;
    EXPECT_EQ(capture->queue, kQueue);
    EXPECT_EQ(capture->link_type, kLinkRawIp);

    Delivered delivered;
    ASSERT_EQ(pcap_tervane_read(*capture, 1, deliver, &delivered, error), 1) << error;
    EXPECT_EQ(reads.load(), 2);
    ASSERT_EQ(delivered.calls, 1);
    ASSERT_EQ(delivered.bytes.size(), kCaptureHeaderBytes + 20);
    EXPECT_EQ(delivered.bytes[6], 0x08);
    EXPECT_EQ(delivered.bytes[7], 0x00);
    EXPECT_EQ(delivered.bytes[kCaptureHeaderBytes], 0x45);
    EXPECT_EQ(delivered.header.captured, kCaptureHeaderBytes + 20);
    EXPECT_EQ(delivered.header.wire, delivered.header.captured);
    EXPECT_EQ(capture->stats.received, 1u);

    const std::vector<std::uint8_t> program(16, 0x22);
    ASSERT_EQ(pcap_tervane_set_point(*capture, program, CapturePoint::Monitor, 3), 0);
    EXPECT_EQ(capture->link_type, kLinkCaptureHeader);
    const auto sent = driver.seen().back();
    ASSERT_EQ(sent.input.size(), 296u + program.size());
    EXPECT_EQ(le32_at(sent.input, 0), 0u);  // every interface
    EXPECT_EQ(le32_at(sent.input, 8), 2u);
    EXPECT_EQ(sent.input[16], static_cast<std::uint8_t>(CapturePoint::Monitor));
    EXPECT_EQ(sent.input[17], 3);
    EXPECT_EQ(sent.input[296], 0x22);
}

TEST_F(DeviceLayer, ACaptureOpenFailsWithoutItsQueueEventOrOnAnUnknownInterface) {
    ScriptedDriver driver([](const Seen& seen) {
        if (seen.code == kCaptureQueueIdCode)
            return Answer{0, {7, 0, 0, 0}};
        return Answer{};
    });
    std::string error;
    EXPECT_FALSE(pcap_tervane_open(nullptr, 4096, 1, 1000, error));
    EXPECT_EQ(test::reports().count(msg::event::CaptureQueueEventMissing), 1);
    auto event = platform::NamedEvent::create("VpnPacketQEvent7", platform::EventReset::Manual, false);
    ASSERT_TRUE(event);
    EXPECT_FALSE(pcap_tervane_open("no-such-if0", 4096, 1, 1000, error));
    EXPECT_NE(error.find("no-such-if0"), std::string::npos) << error;
}

TEST_F(DeviceLayer, ADriverThatRefusesClientModeEndsTheProcessQuietly) {
    EXPECT_EXIT(
        {
            ScriptedDriver driver([](const Seen&) { return Answer{kUnsuccessful, {}}; });
            vpn_open_ioctl();
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvell::user
