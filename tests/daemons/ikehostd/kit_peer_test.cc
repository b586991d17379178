#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "daemons/ikehostd/sadb.h"
#include "lib/libvpn/report.h"

// A binary of its own: while the flag below is set, every nothrow allocation of the process fails.

namespace korvell::ikehostd {
namespace {

// While set, every allocation of the nothrow form fails: the kit's objects are made that way.
std::atomic<bool> g_nothrow_allocations_fail{false};

// A peer whose kit objects cannot be had says which call failed, and no negotiation uses it.
TEST(KitPeer, ObjectsThatTheKitCannotGiveAreReported) {
    std::vector<std::uint32_t> reports;
    const auto previous = vpn::set_report_sink([&](std::uint32_t id, auto) { reports.push_back(id); });
    g_nothrow_allocations_fail = true;
    auto peer = std::make_unique<KitPeer>();
    g_nothrow_allocations_fail = false;
    vpn::set_report_sink(previous);
    EXPECT_FALSE(peer->ready());
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeKitNoPacketObject.value), 3);
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeKitNoIdentityBuffer.value), 2);
}

}  // namespace
}  // namespace korvell::ikehostd

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (korvell::ikehostd::g_nothrow_allocations_fail)
        return nullptr;
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
