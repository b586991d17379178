#include "driver/common/transp_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/common/vpnrwlock.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

constexpr TcpEndpoint kPeer{ip4(198, 51, 100, 7), 443};
constexpr TcpEndpoint kWire{ip4(192, 0, 2, 2), 50000};
constexpr TcpEndpoint kSocket{ip4(192, 0, 2, 2), 40000};
constexpr int kRounds = 20000;

using TransparencyTableLookups = EngineTest;

// The receive path looks a record up by its wire key while the transmit path looks the same
// record up by its socket key, both under the shared lock, while collections mark it idle.
// Run under ThreadSanitizer, this shows any unsynchronised write of a lookup.
TEST_F(TransparencyTableLookups, LookupsOfOneRecordFromBothPathsAtOnceAgreeAndMarkItInUse) {
    TranspRecord* record = nullptr;
    {
        WriteGuard guard(g_transp.lock);
        TranspRecord templ{};
        templ.peer = kPeer;
        templ.wire = kWire;
        templ.socket = kSocket;
        templ.interface = &lan;
        record = VpnTranspDbUpsert(templ);
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record, &templ);
    }
    std::atomic<int> misses{0};
    const auto lookups = [&](bool by_wire) {
        for (int i = 0; i < kRounds; ++i) {
            ReadGuard guard(g_transp.lock);
            const TranspRecord* found =
                by_wire ? VpnTranspDbFindWire(kPeer, kWire) : VpnTranspDbFindSocket(kPeer, kSocket);
            if (found != record)
                misses.fetch_add(1);
        }
    };
    std::thread receive(lookups, true);
    std::thread transmit(lookups, false);
    for (int i = 0; i < kRounds / 100; ++i) {
        WriteGuard guard(g_transp.lock);
        record->idle_since = 1;
    }
    receive.join();
    transmit.join();
    EXPECT_EQ(misses.load(), 0);

    // One more lookup after the last collection mark: the record is in use again.
    {
        WriteGuard guard(g_transp.lock);
        record->idle_since = 1;
    }
    {
        ReadGuard guard(g_transp.lock);
        EXPECT_EQ(VpnTranspDbFindSocket(kPeer, kSocket), record);
    }
    WriteGuard guard(g_transp.lock);
    EXPECT_EQ(record->idle_since, 0u);
}

}  // namespace
}  // namespace korvell::engine::iptest
