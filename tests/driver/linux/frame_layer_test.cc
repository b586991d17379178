// The frame layer on real devices, in namespaces of the test's own: a bare relay that copies
// frames unchanged between the two TAP devices must carry a ping, and taking the hooks off
// must leave the adapter as it was.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <thread>

#include "driver/linux/hooks.h"
#include "driver/linux/interposer.h"
#include "driver/linux/rtnl.h"
#include "netns.h"

namespace korvell::linuxdrv {
namespace {

using testing::NamespacePair;

class FrameLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::can_make_namespaces())
            GTEST_SKIP() << "needs root and ip";
        ASSERT_TRUE(pair.ok);
        ASSERT_TRUE(pair.enter(pair.host));
        // Made only now: a netlink socket belongs to the namespace it was made in.
        rtnl.emplace();
        adapter = rtnl->link(static_cast<int>(if_nametoindex("eth0")));
        ASSERT_TRUE(adapter);
    }

    // One answered echo of a few: the first may be lost to a neighbour entry that failed while
    // frames were dropped.
    bool ping() {
        for (int attempt = 0; attempt < 5; ++attempt)
            if (NamespacePair::in(pair.peer, {"ping", "-c", "1", "-W", "1", "10.77.0.1"}) == 0)
                return true;
        return false;
    }

    NamespacePair pair;
    std::optional<Rtnl> rtnl;
    std::optional<LinkInfo> adapter;
};

// Copies frames between the TAP devices until stopped: adapter ingress (lower) goes up, host
// egress (upper) goes down.
class Relay {
  public:
    explicit Relay(const Interposer& path) : path_(path), thread_([this] { run(); }) {}
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> frames{0};

  private:
    void run() {
        std::array<std::uint8_t, 65536> frame{};
        while (!stop_) {
            std::array<pollfd, 2> fds{{{path_.lower().fd(), POLLIN, 0}, {path_.upper().fd(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (int side = 0; side < 2; ++side) {
                const Tap& from = side == 0 ? path_.lower() : path_.upper();
                const Tap& to = side == 0 ? path_.upper() : path_.lower();
                for (long got; (got = from.read_frame(frame)) > 0;) {
                    to.write_frame({frame.data(), static_cast<std::size_t>(got)});
                    ++frames;
                }
            }
        }
    }

    const Interposer& path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(FrameLayer, PingCrossesABareRelayAndTheAdapterIsLeftAsItWas) {
    ASSERT_TRUE(ping()) << "the namespaces do not answer before any hook";
    {
        auto path = Interposer::create(*rtnl, *adapter);
        ASSERT_TRUE(path) << "TAP devices or their hooks";
        Relay relay(*path);
        ASSERT_TRUE(path->redirect());
        EXPECT_TRUE(ping());
        EXPECT_GT(relay.frames.load(), 0) << "frames passed around the driver";
    }
    // Unhooked and the TAP devices gone: no filter and no qdisc of ours stays on the adapter.
    EXPECT_TRUE(rtnl->filters(adapter->index, true).empty());
    EXPECT_TRUE(rtnl->filters(adapter->index, false).empty());
    EXPECT_EQ(if_nametoindex(tap_name(adapter->index, false).c_str()), 0u);
    EXPECT_TRUE(ping());
}

TEST_F(FrameLayer, FramesAreDroppedWhenTheDriverIsGoneUntilTheHooksAreTakenOff) {
    auto path = Interposer::create(*rtnl, *adapter);
    ASSERT_TRUE(path);
    ASSERT_TRUE(path->redirect());
    // Like a killed driver: the TAP devices go, the adapter's hooks stay.
    const_cast<Tap&>(path->lower()) = Tap{};
    const_cast<Tap&>(path->upper()) = Tap{};
    EXPECT_NE(NamespacePair::in(pair.peer, {"ping", "-c", "2", "-i", "0.2", "-W", "1", "10.77.0.1"}), 0)
        << "frames must be dropped, never pass unchecked";
    EXPECT_EQ(Hooks::detach_all(), 1);
    EXPECT_TRUE(ping());
    EXPECT_EQ(Hooks::detach_all(), 0);
}

}  // namespace
}  // namespace korvell::linuxdrv
