// The hook binding over a hook in memory: the load and its failures, frames through the engine
// both ways, the transfers in both directions, back-pressure, the private stack and the
// control table's own answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/common/heap_host.h"
#include "driver/common/log_types.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpndevice.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "driver/win98/fuser/control.h"
#include "driver/win98/fuser/fuser.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/protocol.h"
#include "driver/winnt/support/workers.h"
#include "lib/libvpn/event_handles.h"
#include "messages/catalogue.h"

namespace korvell::fuser {
namespace {

using Frame = std::vector<std::uint8_t>;

// A UDP datagram 192.0.2.1 -> 192.0.2.2 in an Ethernet frame.
Frame udp_frame(std::uint16_t length) {
    Frame frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
    Frame ip(length, 0xAB);
    const Frame header = {0x45,
                          0,
                          static_cast<std::uint8_t>(length >> 8),
                          static_cast<std::uint8_t>(length),
                          0x12,
                          0x34,
                          0x40,
                          0,
                          0x40,
                          0x11,
                          0,
                          0,
                          192,
                          0,
                          2,
                          1,
                          192,
                          0,
                          2,
                          2,
                          0x03,
                          0xE8,
                          0x07,
                          0xD0,
                          static_cast<std::uint8_t>((length - 20) >> 8),
                          static_cast<std::uint8_t>(length - 20),
                          0,
                          0};
    std::copy(header.begin(), header.end(), ip.begin());
    const std::uint16_t sum = engine::VpnChecksum(std::span(ip).first(20));
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
}

// The engine's host on this binding: deferred calls are the binding's items.
class Host final : public engine::testing::HeapHost {
  public:
    engine::NtStatus DeferCall(engine::DeferredFunction function, void* argument) override {
        return FuserSchedule(function, argument, nullptr);
    }
    void ScheduleMemoryPurge() override { FuserScheduleMemoryPurge(); }
    // As plmxfuse's host: the binding's own events until the service hands its named ones over.
    engine::NtStatus EventCreate(engine::EventId event) override { return FuserCreateEvent(event); }
    void EventSet(engine::EventId event) override { FuserSetEvent(event); }
    void EventReset(engine::EventId event) override { FuserResetEvent(event); }
    // The next allocation is refused while this is set.
    void* MemAlloc(std::size_t size) override {
        return std::exchange(refuse_next, false) ? nullptr : HeapHost::MemAlloc(size);
    }
    // While set, what is freed is only noted (and freed at the end), so that a test can tell
    // when a record went.
    void MemFree(void* block, std::size_t size) override {
        if (keep_freed)
            freed.push_back(block);
        else
            HeapHost::MemFree(block, size);
    }
    bool was_freed(const void* block) const {
        return std::find(freed.begin(), freed.end(), block) != freed.end();
    }
    ~Host() override {
        for (void* block : freed)
            HeapHost::MemFree(block, 0);
    }
    bool keep_freed = false;
    std::vector<void*> freed;
    bool refuse_next = false;
    std::optional<std::uint32_t> AreaMap(engine::SharedArea, std::span<std::uint8_t>) override {
        return std::nullopt;
    }
    void AreaUnmap(engine::SharedArea) override {}
    int ForwardToMac(engine::VpnPacket* packet) override { return ndis::SysForwardToMac(packet); }
    void ForwardToMacAddressed(engine::VpnPacket* packet, std::span<const std::uint8_t, 6> address) override {
        ndis::SysForwardToMacAddressed(packet, address);
    }
    int ForwardToIp(engine::VpnPacket* packet) override { return ndis::SysForwardToIp(packet); }
    void LoopbackEcho(engine::Interface*, std::uint32_t) override {}
    void PacketRelease(engine::VpnPacket& packet) override { ndis::SysPacketReleaseFrames(packet); }
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(
        const engine::VpnPacket& packet) override {
        return ndis::SysPacketSourceAddress(packet);
    }
};

// The hook in memory: what it was asked and what it answers.
struct Hook {
    std::uint32_t version = kHookInterfaceVersion;
    std::uint32_t exchange_status = kHookDone;
    bool gives_transfer = true;
    bool gives_bind = true;
    bool gives_map = false;
    int maps = 0;
    std::uint32_t transfer_status = kHookDone;
    std::uint32_t send_status = kHookDone;
    std::uint32_t bind_status = kHookDone;
    std::uint32_t receive_answer = kHookDone;  // of the protocols above
    int binds_asked = 0;
    int version_asked = 0;
    int unloads = 0;
    std::vector<std::string> messages;
    std::vector<Frame> sent;         // down to the adapter
    std::vector<Frame> indicated;    // up to the protocols
    std::vector<std::uint8_t> rest;  // what a transfer copies
    // Its two statistic words, freed when it is let go as the real hook frees them.
    std::unique_ptr<std::array<std::uint32_t, 2>> words =
        std::make_unique<std::array<std::uint32_t, 2>>(std::array<std::uint32_t, 2>{0x11, 0x22});
    ndis::NdisPacket* pending = nullptr;
    HookPacket* last_send = nullptr;
    const CallInTable* call_ins = nullptr;
    // Run inside the protocols' receive handler.
    std::function<void(const void* context)> while_indicating;
    // The service's named events: opened, and set once opened.
    std::vector<engine::EventId> opened;
    std::vector<engine::EventId> named_sets;
};
Hook* g_hook = nullptr;

std::uint32_t vmm_good() {
    return 0x40A;
}
std::uint32_t vmm_95() {
    return 0x400;
}
std::uint32_t vmm_after() {
    return 0x460;
}
std::uint32_t hook_version(std::uint32_t query) {
    ++g_hook->version_asked;
    return query == kVersionQuery ? g_hook->version : 0;
}
std::uint32_t hook_send(void*, HookPacket* packet) {
    Frame frame;
    for (const ndis::NdisBuffer* buffer = packet->head; buffer != nullptr; buffer = buffer->next)
        frame.insert(frame.end(), buffer->data, buffer->data + buffer->length);
    g_hook->sent.push_back(frame);
    g_hook->last_send = packet;
    return g_hook->send_status;
}
std::uint32_t hook_transfer(void*, const void*, std::uint32_t, std::uint32_t length, HookPacket* packet,
                            std::uint32_t* bytes) {
    if (g_hook->transfer_status == kHookPending) {
        g_hook->pending = packet;
        return kHookPending;
    }
    const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(g_hook->rest.size()));
    std::copy_n(g_hook->rest.begin(), n, packet->head->data);
    *bytes = n;
    return g_hook->transfer_status;
}
std::uint32_t hook_bind_adapters() {
    ++g_hook->binds_asked;
    return g_hook->bind_status;
}
std::uint32_t hook_exchange(const CallInTable* call_ins, HookServices* services) {
    g_hook->call_ins = call_ins;
    services->send = hook_send;
    services->bind_adapters = g_hook->gives_bind ? hook_bind_adapters : nullptr;
    services->transfer_data = g_hook->gives_transfer ? hook_transfer : nullptr;
    if (!g_hook->words)
        g_hook->words = std::make_unique<std::array<std::uint32_t, 2>>();
    services->unusual_paths = g_hook->words->data();
    if (g_hook->gives_map) {
        services->map_buffer = [](void* address, std::uint32_t, void** mapped) {
            ++g_hook->maps;
            *mapped = address;
            return kHookDone;
        };
        services->unmap_buffer = [](void*, std::uint32_t) {
            --g_hook->maps;
            return kHookDone;
        };
    }
    return g_hook->exchange_status;
}
void hook_unload() {
    ++g_hook->unloads;
    g_hook->words.reset();
}
void message_box(const std::string& caption, const std::string& text) {
    g_hook->messages.push_back(caption + "|" + text);
}
std::uint32_t protocols_receive(void*, const void* context, const std::uint8_t* header,
                                std::uint32_t header_size, const std::uint8_t* lookahead,
                                std::uint32_t lookahead_size, std::uint32_t) {
    Frame frame(header, header + header_size);
    frame.insert(frame.end(), lookahead, lookahead + lookahead_size);
    g_hook->indicated.push_back(frame);
    if (g_hook->while_indicating)
        g_hook->while_indicating(context);
    return g_hook->receive_answer;
}
void protocols_complete(void*) {}

System system_of(bool with_hook, std::uint32_t (*vmm)() = vmm_good) {
    System system;
    system.vmm_version = vmm;
    if (with_hook) {
        system.hook_version = hook_version;
        system.hook_exchange = hook_exchange;
        system.hook_unload = hook_unload;
    }
    system.message_box = message_box;
    system.open_event = [](engine::EventId event) {
        g_hook->opened.push_back(event);
        return engine::NtStatus::Success;
    };
    system.set_event = [](engine::EventId event) { g_hook->named_sets.push_back(event); };
    system.reset_event = [](engine::EventId) {};
    return system;
}

bool has(const std::vector<std::uint32_t>& logged, msg::Id event) {
    return std::find(logged.begin(), logged.end(), static_cast<std::uint32_t>(event)) != logged.end();
}

bool has(const std::vector<engine::EventId>& events, engine::NamedEvent kind) {
    return std::any_of(events.begin(), events.end(), [&](const auto& event) { return event.kind == kind; });
}

engine::Verdict deliver(engine::VpnPacket* packet) {
    ndis::SysForwardToIp(packet);
    return engine::Verdict::Taken;
}

class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        g_hook = &hook;
        ndis::EdgeReset();
        engine::SysSetHost(&host);
        engine::VpnEngineStart();
        engine::VpnPipelineClearHandlers();
        engine::VpnPipelineSetHandler(engine::HandlerSlot::ForwardToIp, deliver);
        ndis::EdgeRegister(0u);
    }
    void TearDown() override {
        FuserPump();
        FuserUnload();
        ndis::SetDriverReady(false);
        engine::VpnEngineStop();
        engine::SysSetHost(nullptr);
        g_hook = nullptr;
    }
    // A loaded binding with one open Ethernet adapter.
    FuserAdapter* open_adapter() {
        EXPECT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
        ndis::SetDriverReady(true);
        FuserSetEngineReady(true);
        FuserAdapter* adapter =
            hook.call_ins->bind_adapter("eth0", nullptr, protocols_receive, nullptr, protocols_complete);
        hook.call_ins->open_complete(adapter, 0, &hook, 0, 0);
        EXPECT_EQ(adapter->state, kAdapterOpen);
        adapter->platform.set_reduced_mtu(1500);
        return adapter;
    }
    // A protocol's send of the frame, as the hook makes it; the status the frame was given.
    std::uint32_t send_down(FuserAdapter* adapter, const Frame& frame) {
        std::vector<std::uint8_t> bytes = frame;
        ndis::NdisBuffer buffer{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
        ndis::NdisPacket packet;
        packet.chain_back(&buffer);
        std::uint32_t status = 1;
        EXPECT_EQ(hook.call_ins->protocol_send(adapter, &packet, &status), kProtocolSendTaken);
        packet.head = packet.tail = nullptr;
        FuserPump();
        return status;
    }
    std::uint32_t receive(FuserAdapter* adapter, const Frame& frame, std::uint32_t lookahead) {
        return hook.call_ins->receive_indication(adapter, &frame, frame.data(), 14, frame.data() + 14,
                                                 lookahead, static_cast<std::uint32_t>(frame.size() - 14));
    }

    Host host;
    Hook hook;
};

// Another system, a missing hook, another version of it or a failed exchange stop the load; the
// hook's absence or version is shown once.
TEST_F(Binding, TheLoadStopsOnAnotherSystemAndOnAMissingWrongOrBrokenHook) {
    const std::string wrong =
        "Korvell Client VPN Error: Contact Support with Error Info|"
        "Wrong PLMXHOOK.VXD Version or VxD not loaded, Code: ";
    struct Case {
        const char* name;
        bool with_hook;
        std::uint32_t (*vmm)();
        std::uint32_t version;
        bool gives_transfer;
        bool gives_bind;
        std::uint32_t exchange_status;
        engine::NtStatus loaded;
        int version_asked;
        std::vector<std::string> messages;
        int unloads;
    };
    using engine::NtStatus;
    const Case cases[] = {
        {"windows 95 stops before the hook",
         true,
         vmm_95,
         8,
         true,
         true,
         0,
         NtStatus::Unsuccessful,
         0,
         {},
         0},
        {"a later system too", true, vmm_after, 8, true, true, 0, NtStatus::Unsuccessful, 0, {}, 0},
        {"no hook", false, vmm_good, 8, true, true, 0, NtStatus::Unsuccessful, 0, {wrong + "0.\n"}, 0},
        {"another version", true, vmm_good, 7, true, true, 0, NtStatus::Unsuccessful, 1, {wrong + "7.\n"}, 0},
        {"no transfer entry", true, vmm_good, 8, false, true, 0, NtStatus::Unsuccessful, 1, {}, 1},
        {"no bind entry", true, vmm_good, 8, true, false, 0, NtStatus::Unsuccessful, 1, {}, 1},
        {"exchange refused", true, vmm_good, 8, true, true, kHookFailure, NtStatus::Unsuccessful, 1, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hook = Hook{};
        hook.version = c.version;
        hook.gives_transfer = c.gives_transfer;
        hook.gives_bind = c.gives_bind;
        hook.exchange_status = c.exchange_status;
        EXPECT_EQ(FuserLoad(system_of(c.with_hook, c.vmm)), c.loaded);
        EXPECT_TRUE(FuserPathSet(Path::LoadFailed));
        EXPECT_FALSE(FuserHooked());
        EXPECT_EQ(hook.version_asked, c.version_asked);
        EXPECT_EQ(hook.messages, c.messages);
        EXPECT_EQ(hook.unloads, c.unloads);
        if (c.unloads != 0) {
            EXPECT_EQ(FuserHookVersion(), kHookDetached);
        }
        FuserUnload();
    }
    hook = Hook{};
    EXPECT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
    EXPECT_TRUE(FuserHooked());
    FuserUnload();
    EXPECT_EQ(hook.unloads, 1);
}

// The first idle work after readiness names the driver and tells that its hook was let go.
TEST_F(Binding, TheIdleWorkTellsTheHooksStateOnce) {
    ASSERT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
    // The hook is let go after an adapter it could not give.
    host.refuse_next = true;
    EXPECT_EQ(hook.call_ins->bind_adapter("eth0", nullptr, protocols_receive, nullptr, protocols_complete),
              nullptr);
    FuserPump();
    engine::testing::LoggedTypes();
    FuserKickIdle();
    FuserPump();
    EXPECT_FALSE(has(engine::testing::LoggedTypes(), msg::event::DriverHookDetached))
        << "told before the engine was ready";
    ndis::SetDriverReady(true);
    EXPECT_FALSE(FuserSetEngineReady(true));
    FuserKickIdle();
    EXPECT_EQ(FuserPump(), 1u);
    const auto logged = engine::testing::LoggedTypes();
    EXPECT_TRUE(has(logged, msg::event::InfoText));
    EXPECT_TRUE(has(logged, msg::event::DriverHookDetached));
    engine::VpnRequestRaise(engine::VpnRequests().deferred_work);
    FuserKickIdle();
    FuserPump();
    EXPECT_FALSE(has(engine::testing::LoggedTypes(), msg::event::DriverHookDetached)) << "told twice";
    EXPECT_NE(engine::VpnStatsLookup("Win98/FuserUnusualPaths", false), nullptr);
}

TEST_F(Binding, AdaptersBindOnlyToAReadyEngine) {
    ASSERT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
    EXPECT_TRUE(FuserSetEngineReady(false));
    EXPECT_EQ(hook.binds_asked, 0);
    // Ready only once the hook has taken every adapter: asked again until it has.
    hook.bind_status = kHookFailure;
    EXPECT_FALSE(FuserSetEngineReady(true));
    hook.bind_status = kHookDone;
    EXPECT_TRUE(FuserSetEngineReady(true));
    EXPECT_EQ(hook.binds_asked, 2);
    FuserSetEngineReady(false);
    FuserAdapter* early =
        hook.call_ins->bind_adapter("eth0", nullptr, protocols_receive, nullptr, protocols_complete);
    hook.call_ins->open_complete(early, 0, &hook, 0, 0);
    EXPECT_EQ(early->state, kAdapterUnusable);
    const Frame frame = udp_frame(60);
    EXPECT_EQ(receive(early, frame, 60), kHookNotAccepted);
    FuserAdapter* failed =
        hook.call_ins->bind_adapter("eth1", nullptr, protocols_receive, nullptr, protocols_complete);
    hook.call_ins->open_complete(failed, 0, &hook, 0xC0000001, 7);
    EXPECT_EQ(FuserAdapters().size(), 1u);  // the failed open closed its adapter
}

TEST_F(Binding, AnAdapterThatCannotBeTakenIsToldAndTheHookLetGoOutsideItsCall) {
    ASSERT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
    engine::testing::LoggedTypes();
    host.refuse_next = true;
    EXPECT_EQ(hook.call_ins->bind_adapter("eth0", nullptr, protocols_receive, nullptr, protocols_complete),
              nullptr);
    const auto logged = engine::testing::LoggedTypes();
    EXPECT_NE(std::find(logged.begin(), logged.end(), msg::event::DriverAdapterBindFailed), logged.end());
    EXPECT_EQ(hook.unloads, 0) << "the hook is not let go inside its own call";
    FuserPump();
    EXPECT_EQ(hook.unloads, 1);
    EXPECT_EQ(FuserHookVersion(), kHookDetached);
    EXPECT_TRUE(FuserAdapters().empty());
    // A hook let go is not asked to bind again: the engine is not ready through it.
    EXPECT_FALSE(FuserSetEngineReady(true));
    EXPECT_EQ(hook.binds_asked, 0);
    // The engine's readiness publishes the rows all the same; they stay until the binding
    // unloads and keep the words the hook held last.
    FuserKickIdle();
    FuserPump();
    ASSERT_NE(engine::VpnStatsLookup("Win98/HookerUnusualPaths", false), nullptr);
    std::array<std::uint8_t, 4> value{};
    engine::StatsRequest read{"Win98/HookerUnusualPaths", value};
    ASSERT_EQ(engine::VpnStatsGetValues(read), engine::StatsResult::Ok);
    EXPECT_EQ(wire::load<wire::le32>(value, 0).value(), 0x11u);
}

TEST_F(Binding, FramesPassTheEngineBothWays) {
    FuserAdapter* adapter = open_adapter();
    const Frame in = udp_frame(100);
    EXPECT_EQ(receive(adapter, in, 100), kHookDone);
    FuserPump();
    ASSERT_EQ(hook.indicated.size(), 1u);
    EXPECT_EQ(hook.indicated[0], in);

    const Frame out = udp_frame(200);
    std::vector<std::uint8_t> bytes = out;
    ndis::NdisBuffer buffer{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
    ndis::NdisPacket packet;
    packet.chain_back(&buffer);
    std::uint32_t status = 1;
    EXPECT_EQ(hook.call_ins->protocol_send(adapter, &packet, &status), 2u);
    EXPECT_EQ(status, kHookDone);
    FuserPump();
    ASSERT_EQ(hook.sent.size(), 1u);
    EXPECT_EQ(hook.sent[0], out);
    packet.head = packet.tail = nullptr;

    // The idle work has published the Win98 section; the hook's words read as they are now.
    EXPECT_NE(engine::VpnStatsLookup("Win98/FuserUnusualPaths", false), nullptr);
    (*hook.words)[1] = 0x4000;
    std::array<std::uint8_t, 4> value{};
    engine::StatsRequest read{"Win98/HookerMoreUnusual", value};
    ASSERT_EQ(engine::VpnStatsGetValues(read), engine::StatsResult::Ok);
    EXPECT_EQ(wire::load<wire::le32>(value, 0).value(), 0x4000u);
}

// IPv6 and every other frame that is neither IP nor ARP pass the binding unchanged both ways,
// unless PreventNonIp refuses them; a bypassed send the hook completes later is freed then.
TEST_F(Binding, FramesThatAreNeitherIpNorArpPassAroundTheEngine) {
    FuserAdapter* adapter = open_adapter();
    Frame six = udp_frame(120);
    six[12] = 0x86;
    six[13] = 0xDD;
    EXPECT_EQ(receive(adapter, six, static_cast<std::uint32_t>(six.size() - 14)), kHookDone);
    EXPECT_EQ(send_down(adapter, six), kHookDone);
    ASSERT_EQ(hook.indicated.size(), 1u);
    EXPECT_EQ(hook.indicated[0], six);
    ASSERT_EQ(hook.sent.size(), 1u);
    EXPECT_EQ(hook.sent[0], six);

    hook.send_status = kHookPending;
    EXPECT_EQ(send_down(adapter, six), kHookDone);
    ASSERT_NE(hook.last_send, nullptr);
    hook.call_ins->send_complete(adapter, hook.last_send, kHookDone);
    FuserPump();
    EXPECT_EQ(hook.sent.size(), 2u);
    EXPECT_EQ(adapter->pending_sends, 0u);

    ndis::Edge().prevent_non_ip.set(1);
    EXPECT_EQ(receive(adapter, six, static_cast<std::uint32_t>(six.size() - 14)), kHookNotAccepted);
    EXPECT_EQ(send_down(adapter, six), kHookSendRefused);
    EXPECT_EQ(hook.indicated.size(), 1u);
    EXPECT_EQ(hook.sent.size(), 2u);
    EXPECT_FALSE(FuserPathSet(Path::TransmitNotTaken));
}

// A packet that the engine passes on but no adapter takes is freed, and the path is noted.
TEST_F(Binding, ATransmitThatNobodyTakesIsFreedAndNoted) {
    FuserAdapter* adapter = open_adapter();
    static bool turn_to_ipv6 = false;
    engine::VpnPipelineSetHandler(engine::HandlerSlot::IpOutputCheck, [](engine::VpnPacket* packet) {
        if (turn_to_ipv6)
            packet->ether_type = 0x86DD;  // a type that no adapter is sent
        return engine::Verdict::Pass;
    });
    EXPECT_EQ(send_down(adapter, udp_frame(200)), kHookDone);
    EXPECT_EQ(hook.sent.size(), 1u);
    EXPECT_FALSE(FuserPathSet(Path::TransmitNotTaken));
    turn_to_ipv6 = true;
    EXPECT_EQ(send_down(adapter, udp_frame(200)), kHookDone);
    turn_to_ipv6 = false;
    EXPECT_EQ(hook.sent.size(), 1u);
    EXPECT_TRUE(FuserPathSet(Path::TransmitNotTaken));
    EXPECT_EQ(FuserInFlight(), 0u);
}

// The medium is kept as the hook gives it; frames that the protocols do not recognise are
// counted on 802.3, WAN and DIX adapters, but for ARP.
TEST_F(Binding, TheMediumIsKeptAsGivenAndUnrecognisedFramesCountedOnItsOwnMedia) {
    ASSERT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
    ndis::SetDriverReady(true);
    FuserSetEngineReady(true);
    struct Case {
        std::uint32_t medium;
        bool counted;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {5, true}, {7, false}};
    hook.receive_answer = kHookNotRecognised;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.medium);
        FuserAdapter* adapter =
            hook.call_ins->bind_adapter("eth0", nullptr, protocols_receive, nullptr, protocols_complete);
        hook.call_ins->open_complete(adapter, c.medium, &hook, 0, 0);
        EXPECT_EQ(static_cast<std::uint32_t>(adapter->platform.medium), c.medium);
        Frame frame = udp_frame(60);
        const auto header = std::span<const std::uint8_t>(frame).first(14);
        const auto rest = std::span<const std::uint8_t>(frame).subspan(14);
        FuserIndicateReceive(*adapter, nullptr, header, rest, static_cast<std::uint32_t>(rest.size()));
        frame[12] = 0x08;
        frame[13] = 0x06;  // ARP
        FuserIndicateReceive(*adapter, nullptr, header, rest, static_cast<std::uint32_t>(rest.size()));
        EXPECT_EQ(adapter->not_recognised, c.counted ? 1u : 0u);
        hook.call_ins->close_adapter(adapter);
    }
}

TEST_F(Binding, TheRestOfAFrameIsTransferredAndAPendingOneFreedOnlyAtItsCompletion) {
    FuserAdapter* adapter = open_adapter();
    const Frame frame = udp_frame(100);
    hook.rest.assign(frame.begin() + 14 + 40, frame.end());
    EXPECT_EQ(receive(adapter, frame, 40), kHookDone);
    FuserPump();
    ASSERT_EQ(hook.indicated.size(), 1u);
    EXPECT_EQ(hook.indicated[0], frame);

    hook.transfer_status = kHookPending;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(receive(adapter, frame, 40), kHookDone);
    EXPECT_EQ(hook.messages.size(), 1u);  // once per load
    EXPECT_EQ(FuserPendingTransfers(), 2u);
    ASSERT_NE(hook.pending, nullptr);
    hook.call_ins->transfer_data_complete(adapter, hook.pending, kHookDone);
    EXPECT_EQ(FuserPendingTransfers(), 1u);
    hook.call_ins->transfer_data_complete(adapter, hook.pending, kHookDone);  // not twice
    EXPECT_TRUE(FuserPathSet(Path::TransferCompleteUnknown));
    FuserPump();
    EXPECT_EQ(hook.indicated.size(), 1u);

    hook.transfer_status = 0xC0000001;
    EXPECT_EQ(receive(adapter, frame, 40), kHookNotAccepted);
    EXPECT_TRUE(FuserPathSet(Path::TransferError));
}

TEST_F(Binding, AProtocolsTransferStaysInsideTheIndicatedFrame) {
    FuserAdapter* adapter = open_adapter();
    struct Case {
        std::uint32_t offset, length, room;
        std::uint32_t status, bytes;
    };
    // The indicated frame holds 100 bytes after its header.
    const Case cases[] = {
        {0, 100, 100, kHookDone, 100},         {60, 40, 40, kHookDone, 40},
        {60, 41, 64, kHookFailure, 0},          // runs past the frame
        {0xFFFFFFF0, 32, 64, kHookFailure, 0},  // offset + length wraps
        {0, 50, 49, kHookFailure, 0},           // the destination is short
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> answers;
    hook.while_indicating = [&](const void* context) {
        for (const auto& c : cases) {
            std::vector<std::uint8_t> room(c.room);
            ndis::NdisBuffer buffer{room.data(), c.room};
            ndis::NdisPacket into;
            into.chain_back(&buffer);
            std::uint32_t status = 0, bytes = 7;
            hook.call_ins->transfer_data(adapter, &status, context, c.offset, c.length, &into, &bytes);
            answers.emplace_back(status, bytes);
            into.head = into.tail = nullptr;
        }
        std::uint32_t status = 0, bytes = 7;
        ndis::NdisPacket into;
        hook.call_ins->transfer_data(adapter, &status, &answers, 0, 1, &into, &bytes);  // not our frame
        answers.emplace_back(status, bytes);
    };
    EXPECT_EQ(receive(adapter, udp_frame(100), 100), kHookDone);
    FuserPump();
    ASSERT_EQ(answers.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(answers[i].first, cases[i].status) << i;
        EXPECT_EQ(answers[i].second, cases[i].bytes) << i;
    }
    EXPECT_EQ(answers.back(), std::make_pair(kHookFailure, 0u));
}

// An item queued for an adapter holds its record: the close leaves the record to the last of
// them, which finds the adapter closed and does no more work.
TEST_F(Binding, AClosedAdaptersRecordLivesUntilTheLastItemQueuedForItHasRun) {
    FuserAdapter* adapter = open_adapter();
    const Frame frame = udp_frame(100);
    // A frame that comes while the adapter's receive work runs queues more of that work.
    bool once = false;
    hook.while_indicating = [&](const void*) {
        if (!std::exchange(once, true)) {
            EXPECT_EQ(receive(adapter, frame, 100), kHookDone);
        }
    };
    EXPECT_EQ(receive(adapter, frame, 100), kHookDone);
    // A send that the hook completes later frees its frame, into the adapter's pool, as an item.
    hook.send_status = kHookPending;
    std::vector<std::uint8_t> bytes = udp_frame(200);
    ndis::NdisBuffer buffer{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
    ndis::NdisPacket packet;
    packet.chain_back(&buffer);
    std::uint32_t status = 1;
    EXPECT_EQ(hook.call_ins->protocol_send(adapter, &packet, &status), 2u);
    packet.head = packet.tail = nullptr;
    ASSERT_NE(hook.last_send, nullptr);
    hook.call_ins->send_complete(adapter, hook.last_send, kHookDone);

    host.keep_freed = true;
    hook.call_ins->mark_closing(adapter);
    hook.call_ins->close_adapter(adapter);
    EXPECT_TRUE(FuserAdapters().empty());
    ASSERT_FALSE(host.was_freed(adapter)) << "the record went while items named it";
    EXPECT_GE(FuserPump(), 2u);
    EXPECT_TRUE(host.was_freed(adapter));
    EXPECT_EQ(FuserInFlight(), 0u);
}

TEST_F(Binding, ReceivesStopAt59ItemsInFlightAndProtocolSendsAbove) {
    FuserAdapter* adapter = open_adapter();
    for (std::uint32_t i = 0; i < kBackPressure; ++i)
        ASSERT_EQ(FuserSchedule([](void*) {}, nullptr, nullptr), engine::NtStatus::Success);
    const Frame frame = udp_frame(60);
    EXPECT_EQ(receive(adapter, frame, 60), kHookNotAccepted);
    std::vector<std::uint8_t> bytes = frame;
    ndis::NdisBuffer buffer{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
    ndis::NdisPacket packet;
    packet.chain_back(&buffer);
    std::uint32_t status = 1;
    EXPECT_EQ(hook.call_ins->protocol_send(adapter, &packet, &status), 2u);  // taken at 59
    ASSERT_EQ(FuserSchedule([](void*) {}, nullptr, nullptr), engine::NtStatus::Success);
    ASSERT_EQ(FuserSchedule([](void*) {}, nullptr, nullptr), engine::NtStatus::Success);
    EXPECT_EQ(hook.call_ins->protocol_send(adapter, &packet, &status), 1u);  // refused above
    packet.head = packet.tail = nullptr;
    FuserPump();
    EXPECT_EQ(FuserInFlight(), 0u);
}

TEST_F(Binding, DeferredWorkRunsOnThePrivateStackWithRoomFor64BitFrames) {
    ASSERT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
    static std::uintptr_t seen = 0;
    FuserRunNow(
        [](void*) {
            volatile std::uint8_t deep[64 * 1024];
            deep[0] = 1;
            deep[sizeof deep - 1] = deep[0];
            seen = reinterpret_cast<std::uintptr_t>(&deep[0]);
        },
        nullptr);
    EXPECT_NE(seen, 0u);
    EXPECT_FALSE(FuserPathSet(Path::StackGuard));
    EXPECT_FALSE(FuserPathSet(Path::OffStack));
    EXPECT_EQ(FuserInFlight(), 0u);
}

// The hook's answers to requests, its adapter status and its buffer mapping.
TEST_F(Binding, ATaskOffloadQueryIsAnsweredWithNoTasksAndTheLesserServicesPassThrough) {
    FuserAdapter* adapter = open_adapter();
    std::array<std::uint8_t, 64> tasks{1, 2, 3};
    HookRequest query;
    query.type = ndis::RequestType::Query;
    query.oid = ndis::Oid::TcpTaskOffload;
    query.buffer = tasks;
    query.bytes_written = 32;
    hook.call_ins->request_complete(adapter, 0, &query);
    EXPECT_EQ(query.bytes_written, 0u);
    EXPECT_EQ(adapter->platform.binding.own_request_status, ndis::NdisStatus::NotSupported);
    engine::testing::LoggedTypes();
    HookRequest set = query;
    set.type = ndis::RequestType::Set;
    hook.call_ins->request_complete(adapter, 0, &set);
    EXPECT_TRUE(has(engine::testing::LoggedTypes(), msg::event::DriverOffloadTasksSet));

    hook.call_ins->set_adapter_status(adapter, 0x4001000B);
    EXPECT_EQ(adapter->platform.last_status, 0x4001000Bu);

    // Without the hook's map entries mapping answers done and unmapping fails; with them both
    // are the hook's.
    std::uint8_t byte = 0;
    void* mapped = nullptr;
    EXPECT_EQ(FuserHookMapBuffer(&byte, 1, &mapped), kHookDone);
    EXPECT_EQ(FuserHookUnmapBuffer(&byte, 1), kHookFailure);
    FuserUnload();
    hook = Hook{};
    hook.gives_map = true;
    ASSERT_EQ(FuserLoad(system_of(true)), engine::NtStatus::Success);
    EXPECT_EQ(FuserHookMapBuffer(&byte, 1, &mapped), kHookDone);
    EXPECT_EQ(mapped, &byte);
    EXPECT_EQ(hook.maps, 1);
    EXPECT_EQ(FuserHookUnmapBuffer(mapped, 1), kHookDone);
    EXPECT_EQ(hook.maps, 0);
}

TEST_F(Binding, TheControlTableAnswersItsOwnCodes) {
    engine::VpnDeviceSetReady(true);
    struct Case {
        engine::Ioctl function;
        std::uint32_t input;
        engine::Caller caller;
        engine::NtStatus status;
    };
    const Case cases[] = {
        {engine::Ioctl::SetEventHandles, 8, engine::Caller::Owner, engine::NtStatus::InfoLengthMismatch},
        {engine::Ioctl::SetEventHandles, 8, engine::Caller::Group, engine::NtStatus::AccessDenied},
        {engine::Ioctl::SetDnsServers, 12, engine::Caller::Owner, engine::NtStatus::Success},
        {engine::Ioctl::SetDnsServers, 8, engine::Caller::Owner, engine::NtStatus::InfoLengthMismatch},
        {engine::Ioctl::ClusterCommand, 8, engine::Caller::Owner, engine::NtStatus::NotImplemented},
        {engine::Ioctl::ClusterSet, 32, engine::Caller::Owner, engine::NtStatus::NotImplemented},
        {engine::Ioctl::KcryptGetParams, 32, engine::Caller::Owner, engine::NtStatus::Unsuccessful},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.function));
        std::vector<std::uint8_t> buffer(64);
        engine::DeviceOpen open{engine::DeviceKind::VpnIoctl, c.caller, 0};
        engine::ControlRequest request{engine::VpnControlCode(c.function), buffer, c.input, 0, &open};
        EXPECT_EQ(FuserControlDispatch(request).status, c.status);
    }
    engine::VpnDeviceSetReady(false);
}

// Until the service hands its named events over, the engine's events are the binding's own,
// made signalled; the hand-over opens the named ones and signals what the own ones had.
TEST_F(Binding, TheEnginesEventsAreItsOwnUntilTheServiceHandsTheNamedOnesOver) {
    using engine::NamedEvent;
    open_adapter();
    engine::VpnDeviceSetReady(true);
    ASSERT_EQ(engine::SysCreateNamedEvents(), engine::NtStatus::Success);
    EXPECT_EQ(FuserEventsMade(), vpn::kDriverEventCount);
    EXPECT_EQ(FuserEventSignalled({NamedEvent::Signal, 0}), true) << "made signalled";
    EXPECT_EQ(FuserEventSignalled({NamedEvent::PacketQueue, 3}), false) << "reset by the capture queues";
    engine::VpnLogEvent(msg::event::InfoText, {engine::LogArg::S("before")});
    EXPECT_EQ(FuserEventSignalled({NamedEvent::Logging, 0}), true);
    EXPECT_TRUE(hook.opened.empty());
    EXPECT_TRUE(hook.named_sets.empty());

    const auto send = [](const vpn::EventHandlesRecord& record, engine::Caller caller) {
        std::vector<std::uint8_t> buffer(sizeof record);
        std::memcpy(buffer.data(), &record, sizeof record);
        engine::DeviceOpen open{engine::DeviceKind::VpnIoctl, caller, 0};
        engine::ControlRequest request{engine::VpnControlCode(engine::Ioctl::SetEventHandles), buffer,
                                       static_cast<std::uint32_t>(buffer.size()), 0, &open};
        return FuserControlDispatch(request).status;
    };
    auto wrong_magic = vpn::event_handles_record();
    wrong_magic.magic = 0xABCDEF01;
    auto wrong_version = vpn::event_handles_record();
    wrong_version.version = 2;
    auto wrong_handle = vpn::event_handles_record();
    wrong_handle.handles[37] = 0;
    for (const auto& record : {wrong_magic, wrong_version, wrong_handle})
        EXPECT_EQ(send(record, engine::Caller::Owner), engine::NtStatus::Unsuccessful);
    EXPECT_EQ(send(vpn::event_handles_record(), engine::Caller::Group), engine::NtStatus::AccessDenied);
    EXPECT_FALSE(FuserEventsTaken());

    EXPECT_EQ(send(vpn::event_handles_record(), engine::Caller::Owner), engine::NtStatus::Success);
    EXPECT_TRUE(FuserEventsTaken());
    ASSERT_EQ(hook.opened.size(), vpn::kDriverEventCount);
    EXPECT_EQ(hook.opened.front().kind, NamedEvent::Logging);
    EXPECT_EQ(hook.opened[33].index, 32u);
    EXPECT_EQ(hook.opened.back().kind, NamedEvent::SyncDriver);
    // The log record and the made-signalled events are told; the reset capture queues are not.
    EXPECT_TRUE(has(hook.named_sets, NamedEvent::Logging));
    EXPECT_TRUE(has(hook.named_sets, NamedEvent::Signal));
    EXPECT_FALSE(has(hook.named_sets, NamedEvent::PacketQueue));
    EXPECT_EQ(FuserEventSignalled({NamedEvent::Signal, 0}), std::nullopt);

    // From now on the engine signals the named events, and a second hand-over changes nothing.
    hook.named_sets.clear();
    engine::SysHost().EventSet({NamedEvent::TunnelChange, 0});
    EXPECT_TRUE(has(hook.named_sets, NamedEvent::TunnelChange));
    EXPECT_EQ(send(vpn::event_handles_record(), engine::Caller::Owner), engine::NtStatus::Success);
    EXPECT_EQ(hook.opened.size(), vpn::kDriverEventCount);
    engine::VpnDeviceSetReady(false);
}

}  // namespace
}  // namespace korvell::fuser
