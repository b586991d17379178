// The device sockets: opens classed by the kernel's word on the opener, the ready rule, the
// shared log area and the capture queue of an open, over real sockets in a directory of the
// test's own. No adapter is touched.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/common/iftable.h"
#include "driver/common/vpndevice.h"
#include "driver/common/vpnioctl.h"
#include "driver/common/vpnstats.h"
#include "driver/linux/engine_in_process.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/edge.h"
#include "platform/device.h"
#include "platform/named_event.h"

namespace korvell::linuxdrv {
namespace {

using engine::Ioctl;
using engine::NtStatus;

class Devices : public ::testing::Test {
  protected:
    void serve(DeviceSettings settings = {}) {
        settings.directory = root;
        ASSERT_TRUE(driver.serve(settings));
    }
    std::optional<platform::Device> open(engine::DeviceKind device,
                                         platform::DeviceStatus* status = nullptr) {
        return platform::Device::open(DevicePath(root, device), status);
    }

    // STATS_GET_VALUES of Global/FirewallType; the status and the byte it read.
    std::pair<platform::DeviceStatus, std::uint8_t> firewall_type(platform::Device& device) {
        std::vector<std::uint8_t> request(76 + 4);
        const std::string path = "Global/FirewallType";
        std::copy(path.begin(), path.end(), request.begin());
        request[68] = 4;
        std::vector<std::uint8_t> answer(76 + 4);
        std::size_t transferred = 0;
        const auto status = device.control(engine::VpnControlCode(Ioctl::StatsGetValues),
                                           std::span(request).first(76), answer, transferred);
        return {status, transferred > 76 ? answer[76] : std::uint8_t{0}};
    }

    testing::EngineInProcess driver{"devices"};
    const std::string& root = driver.root;
    std::optional<DeviceServer>& server = driver.server;
};

TEST_F(Devices, RequestsWaitForReadinessAndTheNamedEventsThenExist) {
    serve();
    auto ioctl = open(engine::DeviceKind::VpnIoctl);
    ASSERT_TRUE(ioctl);
    EXPECT_EQ(firewall_type(*ioctl).first, static_cast<std::uint32_t>(NtStatus::DeviceNotReady));
    std::array<std::uint8_t, 8> bytes{};
    std::size_t transferred = 0;
    EXPECT_EQ(ioctl->read(bytes, transferred), static_cast<std::uint32_t>(NtStatus::Unsuccessful));

    // Requests wait while the adapters are hooked, and after a hooking that failed.
    const auto not_ready = static_cast<std::uint32_t>(NtStatus::DeviceNotReady);
    EXPECT_FALSE(server->make_ready([] { return false; }));
    EXPECT_EQ(firewall_type(*ioctl).first, not_ready);
    bool waited_while_hooking = false;
    ASSERT_TRUE(server->make_ready([&] {
        waited_while_hooking = firewall_type(*ioctl).first == not_ready;
        return true;
    }));
    EXPECT_TRUE(waited_while_hooking);
    EXPECT_EQ(firewall_type(*ioctl).first, platform::kDeviceOk);
    EXPECT_EQ(ioctl->write(bytes, transferred), static_cast<std::uint32_t>(NtStatus::NotSupported));
    for (const char* name : {"VpnLoggingEvent", "VpnPacketQEvent0", "VpnPacketQEvent32", "VpnSignalEvent",
                             "KorvellDudodaVIZTunnelChange"}) {
        const auto event = platform::NamedEvent::open(name);
        ASSERT_TRUE(event) << name;
        EXPECT_EQ(event->kind(), platform::EventReset::Manual) << name;
    }
    // The two that hand packets between driver and daemon are synchronization events: each set
    // lets one wait through, so that a waiter sleeps again once it has served the ring.
    for (const char* name : {"SyncTunmgrdEvent", "SyncDriverEvent"}) {
        auto event = platform::NamedEvent::open(name);
        ASSERT_TRUE(event) << name;
        EXPECT_EQ(event->kind(), platform::EventReset::Auto) << name;
        event->set();
        EXPECT_EQ(event->wait(std::chrono::milliseconds(0)), platform::WaitResult::Signaled) << name;
        EXPECT_EQ(event->wait(std::chrono::milliseconds(0)), platform::WaitResult::TimedOut) << name;
    }
}

TEST_F(Devices, TheLogDeviceHandsItsOpenerTheBufferAndAdmitsOneOpenAtATime) {
    serve();
    ASSERT_TRUE(server->make_ready());
    auto log = open(engine::DeviceKind::VpnLog);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->shared_area());
    void* view = ::mmap(nullptr, engine::kLogBufferSize, PROT_READ, MAP_SHARED, log->shared_area().get(), 0);
    EXPECT_NE(view, MAP_FAILED);
    ::munmap(view, engine::kLogBufferSize);
    platform::DeviceStatus status = 0;
    EXPECT_FALSE(open(engine::DeviceKind::VpnLog, &status));
    EXPECT_EQ(status, static_cast<std::uint32_t>(engine::kSharingViolation));
    log.reset();
    // The close is served on the device thread; the next open finds the device free.
    std::optional<platform::Device> again;
    for (int attempt = 0; attempt < 1000 && !again; ++attempt)
        again = open(engine::DeviceKind::VpnLog);
    EXPECT_TRUE(again);
}

TEST_F(Devices, EachCaptureOpenOwnsAQueueAndLearnsItsNumber) {
    serve();
    ASSERT_TRUE(server->make_ready());
    auto first = open(engine::DeviceKind::VpnPacket);
    auto second = open(engine::DeviceKind::VpnPacket);
    ASSERT_TRUE(first && second);
    std::array<std::uint8_t, 4> number{};
    std::size_t transferred = 0;
    EXPECT_EQ(second->control(engine::VpnControlCode(Ioctl::CaptureQueueId), {}, number, transferred),
              platform::kDeviceOk);
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(number, (std::array<std::uint8_t, 4>{2, 0, 0, 0}));
}

TEST_F(Devices, AdapterRequestsReachTheAdapterTable) {
    serve();
    ASSERT_TRUE(server->make_ready());
    ndis::Adapter adapter;
    adapter.upper_name = "kvu0";
    adapter.lower_name = "eth0";
    const engine::IfAddressPair address{0xC0000202, 0xFFFFFF00};  // 192.0.2.2/24
    engine::IfSetAddresses(adapter.interface, std::span(&address, 1));
    {
        std::lock_guard guard(ndis::Edge().table_lock);
        ndis::Edge().table[5] = &adapter;
    }
    auto ioctl = open(engine::DeviceKind::VpnIoctl);
    ASSERT_TRUE(ioctl);
    std::array<std::uint8_t, 4> slot{5, 0, 0, 0};
    std::array<std::uint8_t, 32> names{};
    std::size_t transferred = 0;
    EXPECT_EQ(ioctl->control(engine::VpnControlCode(Ioctl::InterfaceGet), slot, names, transferred),
              platform::kDeviceOk);
    EXPECT_EQ(transferred, 16u);
    EXPECT_EQ(names[0], 'k');
    EXPECT_EQ(names[8], 'e');

    // SET_IF_PARMS by slot: the adapter takes the first listed address and its text.
    std::vector<std::uint8_t> parms(52 + 8);
    parms[0] = 5;
    parms[16] = 1;
    const std::uint8_t pair[] = {192, 0, 2, 2, 255, 255, 255, 0};
    std::copy(std::begin(pair), std::end(pair), parms.begin() + 52);
    EXPECT_EQ(ioctl->control(engine::VpnControlCode(Ioctl::SetIfParms), parms, {}, transferred),
              platform::kDeviceOk);
    EXPECT_EQ(adapter.address, 0xC0000202u);
    EXPECT_STREQ(adapter.address_text.data(), "192.0.2.2");
    {
        std::lock_guard guard(ndis::Edge().table_lock);
        ndis::Edge().table[5] = nullptr;
    }
    engine::IfRemove(adapter.interface);
}

// Runs `body` in a child process with another account's credentials and hands back the
// statuses it collected; the kernel then vouches for that account at every open.
template <typename Body>
std::vector<std::uint32_t> as_account(uid_t uid, gid_t gid, std::vector<gid_t> groups, Body body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        const std::vector<std::uint32_t> statuses = body();
        const auto bytes = static_cast<ssize_t>(statuses.size() * sizeof(std::uint32_t));
        ::_exit(::write(pipe_fds[1], statuses.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::vector<std::uint32_t> statuses(16);
    const ssize_t got = ::read(pipe_fds[0], statuses.data(), statuses.size() * sizeof(std::uint32_t));
    ::close(pipe_fds[0]);
    int code = 0;
    ::waitpid(child, &code, 0);
    statuses.resize(got > 0 ? static_cast<std::size_t>(got) / sizeof(std::uint32_t) : 0);
    return statuses;
}

class OtherAccounts : public Devices {
  protected:
    static constexpr uid_t kNobody = 65534;
    static constexpr gid_t kProductGroup = 4242;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to open as other accounts";
        Devices::SetUp();
        DeviceSettings settings;
        settings.group = kProductGroup;
        serve(settings);
        ASSERT_TRUE(server->make_ready());
        // The sockets open to all, so that what is tested is the driver's own check.
        std::filesystem::permissions(root, std::filesystem::perms::all);
        for (const auto device : kAll)
            std::filesystem::permissions(DevicePath(root, device), std::filesystem::perms::all);
    }

    // The open status of each device, then for the control device FirewallType's get and
    // TUNNEL_ADD.
    std::vector<std::uint32_t> try_all() {
        std::vector<std::uint32_t> statuses;
        for (const auto device : kAll) {
            platform::DeviceStatus status = 0;
            auto opened = open(device, &status);
            statuses.push_back(opened ? 0 : status);
            if (opened && device == engine::DeviceKind::VpnIoctl) {
                statuses.push_back(firewall_type(*opened).first);
                std::vector<std::uint8_t> tunnel(320);
                std::size_t transferred = 0;
                statuses.push_back(
                    opened->control(engine::VpnControlCode(Ioctl::TunnelAdd), tunnel, {}, transferred));
            }
        }
        return statuses;
    }

    static constexpr std::array kAll = {engine::DeviceKind::Vpn, engine::DeviceKind::VpnPacket,
                                        engine::DeviceKind::VpnLog, engine::DeviceKind::VpnIoctl};
    static constexpr auto kDenied = static_cast<std::uint32_t>(NtStatus::AccessDenied);
};

TEST_F(OtherAccounts, AGroupMemberReachesOnlyTheControlDeviceAndItsRows) {
    const auto statuses = as_account(kNobody, kNobody, {kProductGroup}, [this] { return try_all(); });
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{kDenied, kDenied, kDenied, 0, 0, kDenied}));
}

TEST_F(OtherAccounts, AnyoneElseIsRefusedAtEveryDoor) {
    const auto statuses = as_account(kNobody, kNobody, {}, [this] { return try_all(); });
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{kDenied, kDenied, kDenied, kDenied}));
}

}  // namespace
}  // namespace korvell::linuxdrv
