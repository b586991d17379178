#include "lib/libvpn/tundb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

namespace korvell::vpn {
namespace {

// An ESP tunnel 10.0.0.1 -> 10.0.0.2 guarding 192.168.1.0/24, back to 10.0.0.0/8.
Tunnel esp(std::uint32_t handle = 7) {
    Tunnel t;
    t.record.handle = handle;
    t.record.tunnel_id = 0x05000002;
    const std::uint32_t a = 0x0A000001, b = 0x0A000002;
    t.direction(0).local_gateway = a;
    t.direction(0).remote_gateway = b;
    t.direction(0).network = 0xC0A80100;
    t.direction(0).mask = 0xFFFFFF00;
    t.direction(1).local_gateway = b;
    t.direction(1).remote_gateway = a;
    t.direction(1).network = 0x0A000000;
    t.direction(1).mask = 0xFF000000;
    for (std::size_t d = 0; d < 2; ++d) {
        t.direction(d).tunnel_type = 32;
        t.direction(d).esp_type = 12;
        EspAesSha1Block block{};
        block.spi = 0x1001 + std::uint32_t(d);
        block.method = 0x823;
        block.key_length = 16;
        block.auth_key_length = 20;
        block.key.fill(0x11);
        t.blocks[d].esp = make_block(block);
    }
    return t;
}

void set_key_byte(Tunnel& t, std::size_t d, std::size_t index, std::uint8_t value) {
    auto block = *wire::load<EspAesSha1Block>(t.blocks[d].esp, 0);
    block.key[index] = value;
    t.blocks[d].esp = make_block(block);
}

CmpAction action(const Tunnel& a, const Tunnel& b, int context) {
    return tunnel_cmp(a, b, context)->action;
}

TEST(TunnelCmp, RecommendsByContextAsTheTableSays) {
    struct Case {
        const char* name;
        std::function<void(Tunnel&)> change;
        CmpAction context2, context4, context5;
    };
    using A = CmpAction;
    const std::vector<Case> cases = {
        {"nothing", [](Tunnel&) {}, A::None, A::None, A::None},
        {"mode", [](Tunnel& t) { t.record.mode = 1; }, A::DeleteTunnel, A::DeleteTunnel, A::DeleteTunnel},
        {"lifetime", [](Tunnel& t) { t.record.hard_lifetime_minutes = 60; }, A::UpdateTunnel, A::UpdateTunnel,
         A::None},
        {"pass-through flag", [](Tunnel& t) { t.record.flags = flag::PassThrough; }, A::UpdateTunnel,
         A::UpdateTunnel, A::UpdateTunnel},
        // A key that differs after a zero byte is still a different key.
        {"key after a zero byte", [](Tunnel& t) { set_key_byte(t, 0, 0, 0), set_key_byte(t, 0, 5, 0x22); },
         A::None, A::DeleteTunnel, A::UpdateTunnel},
        {"direction 2's mask", [](Tunnel& t) { t.direction(1).mask = 0xFFFF0000; }, A::DeleteTunnel,
         A::DeleteTunnel, A::UpdateTunnel},
        {"SPI", [](Tunnel& t) { t.blocks[1].esp[0] = 0x77; }, A::None, A::DeleteTunnel, A::UpdateTunnel},
    };
    const Tunnel old_tunnel = esp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel changed = esp();
        c.change(changed);
        EXPECT_EQ(action(old_tunnel, changed, 2), c.context2);
        EXPECT_EQ(action(old_tunnel, changed, 4), c.context4);
        EXPECT_EQ(action(old_tunnel, changed, 5), c.context5);
    }
    EXPECT_EQ(action(old_tunnel, old_tunnel, 3), CmpAction::CmpError);
    EXPECT_FALSE(tunnel_cmp(old_tunnel, esp(8), 5));
}

TEST(TunnelCmp, ExchangedDirectionsAreSwappedNotMoved) {
    const Tunnel old_tunnel = esp();
    Tunnel swapped = esp();
    std::swap(swapped.record.sa[0], swapped.record.sa[1]);
    std::swap(swapped.blocks[0], swapped.blocks[1]);
    const auto result = tunnel_cmp(old_tunnel, swapped, 5);
    EXPECT_TRUE(result->swapped);
    EXPECT_EQ(result->action, CmpAction::None);
    EXPECT_EQ(result->noted & (1U << int(Difference::EndpointsAndSubnet)), 0u);
}

TEST(TunnelCmp, TheEspSpiOfAhWithEspIsCompared) {
    Tunnel old_tunnel = esp();
    for (std::size_t d = 0; d < 2; ++d) {
        old_tunnel.direction(d).tunnel_type = 48;
        old_tunnel.direction(d).ah_type = 4;
        AhSha1Block ah{};
        ah.spi = 0x2001 + std::uint32_t(d);
        ah.key_length = 20;
        old_tunnel.blocks[d].ah = make_block(ah);
    }
    Tunnel changed = old_tunnel;
    changed.blocks[0].esp[1] = 0x55;  // the ESP SPI only
    EXPECT_EQ(action(old_tunnel, changed, 5), CmpAction::UpdateTunnel);
}

TEST(TunnelUpdate, TakesTheNewKeysIntoTheHeldDirectionsCrossedWhenSwapped) {
    Tunnel held = esp();
    Tunnel fresh = esp();
    set_key_byte(fresh, 0, 3, 0x99);
    fresh.record.hard_lifetime_minutes = 30;
    std::swap(fresh.record.sa[0], fresh.record.sa[1]);
    std::swap(fresh.blocks[0], fresh.blocks[1]);
    tunnel_update(held, fresh, true);
    EXPECT_EQ(wire::load<EspAesSha1Block>(held.blocks[0].esp, 0)->key[3], 0x99);
    EXPECT_EQ(held.direction(0).network, 0xC0A80100u);
    EXPECT_EQ(held.record.hard_lifetime_minutes, 30u);
    EXPECT_EQ(tunnel_cmp(held, esp(), 5)->noted & (1U << int(Difference::Keys)), 1U << int(Difference::Keys));
}

// A shorter new block does not reuse the old one's storage, where the old key would outlive it.
TEST(TunnelUpdate, LeavesNoByteOfAReplacedKeyBehindAShorterBlock) {
    Tunnel held = esp();
    Tunnel fresh = esp();
    constexpr std::size_t kShorter = 8;
    for (auto& blocks : fresh.blocks)
        blocks.esp.resize(kShorter);
    tunnel_update(held, fresh, false);
    for (const auto& blocks : held.blocks) {
        ASSERT_EQ(blocks.esp.size(), kShorter);
        const std::span<const std::uint8_t> storage(blocks.esp.data(), blocks.esp.capacity());
        EXPECT_EQ(std::count(storage.begin() + kShorter, storage.end(), 0x11), 0);
    }
}

TEST(TunnelDb, SweepsUnseenRecordsAndAllocatesEvenIds) {
    TunnelDb db;
    TunnelIdCounter counter;
    for (std::uint32_t handle : {1, 2, 3}) {
        auto t = std::make_unique<Tunnel>(esp(handle));
        t->record.tunnel_id = tunnel_id_alloc(counter, 5, [&](std::uint32_t id) { return db.id_in_use(id); });
        db.store(std::move(t));
    }
    EXPECT_EQ(db.records()[0]->record.tunnel_id, 0x05000002u);
    EXPECT_EQ(db.records()[2]->record.tunnel_id, 0x05000006u);
    db.mark_all();
    TunnelDb::unmark(*db.find_handle(1));
    TunnelDb::unmark(*db.find_handle(3));
    const auto gone = db.take_unseen();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->record.handle, 2u);
    ASSERT_EQ(db.records().size(), 2u);
    EXPECT_EQ(db.records().back()->record.handle, 3u);

    TunnelIdCounter fresh;
    const auto id =
        tunnel_id_alloc(fresh, 5, [](std::uint32_t v) { return v == 0x05000002 || v == 0x05000004; });
    EXPECT_EQ(id, 0x05000006u);
}

TEST(FirewallAdapters, AreThisSystemsAddressesUntilFreed) {
    // Loopback at least: the list holds every address of the system.
    const int count = PopulateFirewallAdapterList();
    EXPECT_GE(count, 1);
    {
        auto& list = firewall_adapters();
        const std::lock_guard hold(list.lock);
        EXPECT_EQ(list.addresses.size(), static_cast<std::size_t>(count));
    }
    free_firewall_adapter_list();
    auto& list = firewall_adapters();
    const std::lock_guard hold(list.lock);
    EXPECT_TRUE(list.addresses.empty());
}

TEST(TunnelDb, DumpsEachRecordWithItsDirections) {
    TunnelDb db;
    db.store(std::make_unique<Tunnel>(esp()));
    const auto text = tundb_dump_text(db);
    EXPECT_NE(text.find("identifier:                   0x5000002\n"), std::string::npos);
    EXPECT_NE(text.find("encapsulation type:           IPSEC_ESP\n"), std::string::npos);
    EXPECT_NE(text.find("esp spi:                      0x1002\n"), std::string::npos);
    EXPECT_NE(text.find("dest network:                 192.168.1.0\n"), std::string::npos);
    EXPECT_NE(text.find("gateway addr:                 10.0.0.1\n"), std::string::npos);
    EXPECT_EQ(text.find("ah mode:"), std::string::npos);
}

}  // namespace
}  // namespace korvell::vpn
