#include "driver/common/vpnrawpacket.h"

#include <atomic>
#include <thread>

#include "capture_block.h"
#include "driver/common/vpndump.h"
#include "driver/common/vpnioctl.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

class Capture : public EngineTest {
  protected:
    DeviceOpen first, second;

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(SysCreateCaptureEvents(), NtStatus::Success);
        first.device = second.device = DeviceKind::VpnPacket;
        ASSERT_EQ(SysCaptureOpen(first), NtStatus::Success);
        ASSERT_EQ(SysCaptureOpen(second), NtStatus::Success);
    }
    void TearDown() override {
        SysCaptureClose(first);
        SysCaptureClose(second);
        SysCaptureReset();
        VpnDumpReset();
        EngineTest::TearDown();
    }
    VpnPacket* udp() {
        Datagram datagram;
        datagram.protocol = kIpProtocolUdp;
        datagram.payload = udp_datagram(1000, 53, {1, 2, 3});
        return packet(datagram);
    }
    VpnPacket* tcp() {
        Datagram datagram;
        datagram.payload = tcp_segment(1000, 80, 1, 0, tcp::kSyn);
        return packet(datagram);
    }
    // Every packet queued on a stream, each with its header.
    std::vector<std::vector<std::uint8_t>> read_all(DeviceOpen& open) {
        std::vector<std::vector<std::uint8_t>> out;
        std::vector<std::uint8_t> buffer(70000);
        for (;;) {
            const auto answer = SysCaptureRead(open, buffer);
            if (answer.transferred == 0)
                return out;
            out.emplace_back(buffer.begin(), buffer.begin() + answer.transferred);
        }
    }
    std::string lists() {
        std::array<char, 4096> text{};
        CaptureListDump(text);
        return text.data();
    }
};

TEST_F(Capture, ATraceCopyCarriesTheInterfaceAndEtherTypeAndThePacketPasses) {
    ASSERT_EQ(CaptureSetFilter(first.capture_queue, block(CaptureMode::Trace, kUdpOnly)),
              CaptureResult::Done);
    for (VpnPacket* p : {udp(), tcp()}) {
        EXPECT_EQ(VpnTracePacket(p), Verdict::Pass);
        SysPacketFree(p);
    }
    const auto got = read_all(first);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), kCaptureHeaderSize + 31);
    EXPECT_EQ((std::vector<std::uint8_t>(got[0].begin(), got[0].begin() + 8)),
              (std::vector<std::uint8_t>{192, 0, 2, 2, 0, 0, 0x00, 0x08}));
    EXPECT_EQ(got[0][kCaptureHeaderSize + 9], kIpProtocolUdp);
    EXPECT_TRUE(read_all(second).empty());
}

TEST_F(Capture, ASecondTraceFilterReplacesTheFirstButDiversionsKeepTheirGeneration) {
    const std::vector<BpfInstruction> all = {kAcceptAll};
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Trace, all));
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Trace, all));
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Divert, all, 0, 7));
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Divert, all, 0, 7));
    const auto text = lists();
    EXPECT_NE(text.find("Tcpdump filter:\n#001"), std::string::npos);
    EXPECT_EQ(text.find("#002 Lvl:000 Gen:0"), std::string::npos);
    EXPECT_NE(text.find("Raw packet capture:\n#001 Lvl:000 Gen:7"), std::string::npos);
    EXPECT_NE(text.find("#002 Lvl:000 Gen:7"), std::string::npos);
    EXPECT_NE(text.find(std::string("   ") + std::string(239, 'd') + "\n"), std::string::npos);
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Divert, all, 0, 8));  // other generations go
    EXPECT_EQ(lists().find("Gen:7"), std::string::npos);
    SysCaptureClose(first);
    EXPECT_EQ(lists(), "");
}

TEST_F(Capture, ADiversionTakesThePacketButNeverBackToTheStreamThatInjectedIt) {
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Divert, {kAcceptAll}));
    VpnPacket* own = udp();
    own->origin = &VpnCaptureQueues().slots[first.capture_queue];
    EXPECT_EQ(RawCaptureDivert(own), Verdict::Pass);
    SysPacketFree(own);
    EXPECT_EQ(RawCaptureDivert(udp()), Verdict::Taken);
    EXPECT_EQ(read_all(first).size(), 1u);
}

TEST_F(Capture, ATunnelDiversionTakesOnlyPacketsOutOfATunnel) {
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Divert, {kAcceptAll}, 1));
    VpnPacket* clear = udp();
    EXPECT_EQ(RawCaptureDivert(clear), Verdict::Pass);
    SysPacketFree(clear);
    VpnPacket* tunnelled = udp();
    tunnelled->inbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    tunnelled->inbound_tag.tunnel_id = 0x11223344;
    EXPECT_EQ(RawCaptureDivert(tunnelled), Verdict::Taken);
    const auto got = read_all(first);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(wire::load<wire::le32>(got[0], 8)->get(), 0x11223344u);  // the full header has the tag
}

TEST_F(Capture, AMonitorRaisesTheTraceLevelOfMatchingPacketsOnly) {
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Monitor, kUdpOnly, 0, 0, 3));
    CaptureSetFilter(second.capture_queue, block(CaptureMode::Monitor, {kAcceptAll}, 0, 0, 200));  // negative
    VpnPacket* u = udp();
    VpnPacket* t = tcp();
    MonitorLevel(*u);
    MonitorLevel(*t);
    EXPECT_EQ(u->trace_level, 3);
    EXPECT_EQ(t->trace_level, 0);
    SysPacketFree(u);
    SysPacketFree(t);
}

// A stream's entry is replaced while the packet path walks the list: the walk finds the old
// entry or the new one, never none, and never one already freed (which the sanitizer builds see).
TEST_F(Capture, ThePacketPathSeesAReplacedEntryWholeOrItsSuccessor) {
    ASSERT_EQ(CaptureSetFilter(first.capture_queue, block(CaptureMode::Monitor, kUdpOnly, 0, 0, 3)),
              CaptureResult::Done);
    VpnPacket* u = udp();
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    int missed = 0;
    std::thread path([&] {
        while (!done) {
            u->trace_level = 0;
            MonitorLevel(*u);
            ++walks;
            if (u->trace_level != 3 && u->trace_level != 4)
                ++missed;
            std::this_thread::yield();
        }
    });
    for (int i = 1; i <= 200 || walks < 200; ++i)
        EXPECT_EQ(CaptureSetFilter(first.capture_queue, block(CaptureMode::Monitor, kUdpOnly, 0, 0,
                                                              static_cast<std::uint8_t>(3 + i % 2))),
                  CaptureResult::Done);
    done = true;
    path.join();
    EXPECT_EQ(missed, 0);
    SysPacketFree(u);
}

TEST_F(Capture, AnEntryWhoseInterfaceWentMatchesNothing) {
    ASSERT_EQ(
        CaptureSetFilter(first.capture_queue, block(CaptureMode::Trace, {kAcceptAll}, ip4(192, 0, 2, 2))),
        CaptureResult::Done);
    IfRelease(lan);
    VpnPacket* p = udp();
    EXPECT_EQ(VpnTracePacket(p), Verdict::Pass);
    SysPacketFree(p);
    EXPECT_TRUE(read_all(first).empty());
    EXPECT_NE(lists().find("IF:eth0"), std::string::npos);
}

TEST_F(Capture, AnInvalidProgramInstallsNothing) {
    const std::vector<BpfInstruction> jumps_out = {{0x05, 0, 0, 7}};  // ja +7
    EXPECT_EQ(CaptureSetFilter(first.capture_queue, block(CaptureMode::Trace, jumps_out)),
              CaptureResult::BadProgram);
    EXPECT_EQ(lists(), "");
}

TEST_F(Capture, TheDumpBelongsToTheFirstStreamUntilItCloses) {
    DumpRequest request{};
    request.command = dump_command::Spoof;
    EXPECT_TRUE(VpnDumpRequest(first.capture_queue, request));
    EXPECT_FALSE(VpnDumpRequest(second.capture_queue, request));
    request.command = 12;
    EXPECT_TRUE(VpnDumpRequest(first.capture_queue, request));
    const auto got = read_all(first);
    ASSERT_FALSE(got.empty());
    const auto& line = got.back();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(line.data()) + kCaptureHeaderSize + 28),
              "Error: not implemented");
    SysCaptureClose(first);
    EXPECT_TRUE(VpnDumpRequest(second.capture_queue, request));
}

TEST_F(Capture, TheClusterDumpsSayThatThereIsNoCluster) {
    for (const std::uint32_t command : {5u, 6u, 8u, 9u}) {
        DumpRequest request{};
        request.command = command;
        ASSERT_TRUE(VpnDumpRequest(first.capture_queue, request));
        const auto got = read_all(first);
        ASSERT_EQ(got.size(), 1u) << command;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data()) + kCaptureHeaderSize + 28),
                  "Feature available only in a cluster")
            << command;
    }
}

TEST_F(Capture, TheInterfaceDumpListsEachInterfaceWithItsAddresses) {
    DumpRequest request{};
    request.command = dump_command::Interfaces;
    ASSERT_TRUE(VpnDumpRequest(first.capture_queue, request));
    std::string text;
    for (const auto& line : read_all(first))
        text += std::string(reinterpret_cast<const char*>(line.data()) + kCaptureHeaderSize + 28) + "\n";
    EXPECT_NE(text.find("Interface eth0: MTU 1500"), std::string::npos) << text;
    EXPECT_NE(text.find("  Address c0000202, Mask ffffff00, Broadcast c00002ff"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvell::engine::iptest

namespace korvell::engine::iptest {
namespace {

TEST_F(Capture, AnAllPortsEntryTakesWhatPortControlRefuses) {
    CaptureSetFilter(first.capture_queue, block(CaptureMode::AllPorts, {kAcceptAll}));
    auto* handler = VpnPipelineHandler(HandlerSlot::PortControl);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler(tcp()), Verdict::Taken);
    EXPECT_EQ(read_all(first).size(), 1u);
}

}  // namespace
}  // namespace korvell::engine::iptest

namespace korvell::engine::iptest {
namespace {

TEST_F(Capture, AnInterceptCopyGoesToTheFirstMatchingStreamAndThePacketPasses) {
    CaptureSetFilter(first.capture_queue, block(CaptureMode::Intercept, kUdpOnly));
    CaptureSetFilter(second.capture_queue, block(CaptureMode::Intercept, {kAcceptAll}));
    VpnPacket* p = udp();
    EXPECT_EQ(VpnLeaTracePacket(p), Verdict::Pass);
    SysPacketFree(p);
    EXPECT_EQ(read_all(first).size() + read_all(second).size(), 1u);
    g_callout.packet_tracing = 0;
    p = udp();
    EXPECT_EQ(VpnLeaTracePacket(p), Verdict::Pass);
    SysPacketFree(p);
    EXPECT_TRUE(read_all(first).empty() && read_all(second).empty());
    g_callout.packet_tracing = 1;
}

}  // namespace
}  // namespace korvell::engine::iptest
