// The daemon's side of the shared rings against the driver's own ring code in this process, and
// the kernel keys and template rekeys it asks of the driver and the key-exchange daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "../../driver/common/engine_fixture.h"
#include "driver/common/crypto_handoff.h"
#include "fixture.h"
#include "lib/libuser/config.h"
#include "lib/libuser/thread.h"

namespace korvell::tunmgrd {
namespace {

using namespace test;
using vpn::CryptoRing;

std::uint32_t be32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(vpn::ip::get16(b, at)) << 16 | vpn::ip::get16(b, at + 2);
}

// The driver's area and the daemon's port on it, placed where the ring-info answer says.
struct Rings {
    engine::test::MemoryHost host;
    std::vector<std::uint8_t> area = std::vector<std::uint8_t>(vpn::kCryptoAreaSize + 8);
    RingPort port;
    std::atomic<int> wakes{0};
    std::atomic<int> waits{0};
    Rings() {
        engine::SysSetHost(&host);
        auto bytes = std::span(area).first(vpn::kCryptoAreaSize);
        engine::VpnKcryptSetArea(bytes);
        engine::VpnKcryptSetEventsReady(true);
        std::array<std::uint8_t, sizeof(vpn::CryptoRingInfo)> out{};
        EXPECT_EQ(engine::VpnCryptoRingInfoRequest(out).status, engine::NtStatus::Success);
        vpn::CryptoRingInfo info;
        std::memcpy(&info, out.data(), sizeof info);
        port.receive = reinterpret_cast<CryptoRing*>(bytes.data() + info.receive_ring);
        port.send = reinterpret_cast<CryptoRing*>(bytes.data() + info.send_ring);
        for (auto* ring : {port.receive, port.send})
            for (std::size_t s = 0; s < vpn::kRingSlots; ++s) {
                ring->queue[s] = vpn::kRingQueueEmpty;
                vpn::set_slot_state(*ring, s, vpn::SlotState::Free);
            }
        port.wait_receive = [this](std::chrono::milliseconds) {
            ++waits;
            return false;
        };
        port.signal_send = [this] {
            ++wakes;
            return true;
        };
    }
    ~Rings() {
        engine::VpnKcryptSetEventsReady(false);
        engine::VpnKcryptSetArea({});
        engine::SysSetHost(nullptr);
    }
    // The driver hands a packet up through the receive ring.
    void publish(vpn::PacketCommand command, std::uint32_t tunnel_id, const Bytes& packet,
                 std::uint32_t sequence) {
        auto& ring = *port.receive;
        const int slot = engine::VpnRingTakeFree(ring);
        ASSERT_GE(slot, 0);
        vpn::VpnPacketHeader h{};
        h.command = static_cast<std::uint8_t>(command);
        h.tunnel_id = tunnel_id;
        h.sequence = sequence;
        std::memcpy(ring.slot[slot], &h, sizeof h);
        std::memcpy(ring.slot[slot] + sizeof h, packet.data(), packet.size());
        ring.length[slot] = static_cast<std::uint32_t>(sizeof h + packet.size());
        vpn::set_slot_state(ring, static_cast<std::size_t>(slot), vpn::SlotState::Ready);
        ASSERT_GE(engine::VpnRingPublish(ring, static_cast<std::uint32_t>(slot)), 0);
    }
    // The driver takes what the daemon returned, in order.
    std::vector<Bytes> returned() {
        std::vector<Bytes> out;
        auto& ring = *port.send;
        for (int index; (index = engine::VpnRingTakeReady(ring)) >= 0;) {
            const auto slot = ring.queue[index];
            out.emplace_back(ring.slot[slot], ring.slot[slot] + ring.length[slot]);
            vpn::ring_store(ring.queue[index], vpn::kRingQueueEmpty);
            vpn::set_slot_state(ring, slot, vpn::SlotState::Free);
        }
        return out;
    }
};

TEST(TunnelDaemonRings, PacketsFromTheReceiveRingComeBackEncryptedInOrderThroughTheSendRing) {
    Rings rings;
    End client(kClient);
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);
    const auto id = kStaticId | 1;  // direction 2 goes to the gateway
    for (std::uint32_t n = 1; n <= 3; ++n)
        rings.publish(vpn::PacketCommand::Encapsulate, id, inner(100), n);
    // The driver woke the daemon once: only its first entry found the queue empty before it.
    EXPECT_TRUE(rings.host.events[static_cast<int>(engine::NamedEvent::SyncTunmgrd)]);

    auto buffer = std::make_unique<PacketBuffer>();
    EXPECT_EQ(client.daemon.ring_burst(rings.port, *buffer), 3u);
    EXPECT_EQ(rings.waits, 1);  // the empty ring was waited on once, then the burst ended
    EXPECT_EQ(rings.wakes, 3);
    EXPECT_EQ(client.driver.writes, 0u);

    const auto out = rings.returned();
    ASSERT_EQ(out.size(), 3u);
    for (std::uint32_t n = 0; n < 3; ++n) {
        const Bytes& b = out[n];
        ASSERT_GT(b.size(), kPacketHeader + 28);
        EXPECT_EQ(b[4], 1);                                  // the saved header goes back
        EXPECT_EQ(b[kPacketHeader + 9], vpn::kProtocolEsp);  // an ESP packet
        EXPECT_EQ(be32_at(b, kPacketHeader + 20), 0x1002u);
        EXPECT_EQ(be32_at(b, kPacketHeader + 24), n + 1);  // numbered as handed up
    }
    for (std::size_t s = 0; s < vpn::kRingSlots; ++s)
        EXPECT_EQ(vpn::slot_state(*rings.port.receive, s), vpn::SlotState::Free);
}

TEST(TunnelDaemonRings, ResultsTooLongForASlotOrFindingTheRingFullGoByWrite) {
    Rings rings;
    End client(kClient);
    auto& d = client.daemon;
    const Bytes fits(vpn::kRingSlotSize, 0x45);
    const Bytes too_long(vpn::kRingSlotSize + 1, 0x45);
    d.ring_write(rings.port, fits);
    d.ring_write(rings.port, too_long);
    EXPECT_EQ(client.driver.writes, 1u);
    EXPECT_EQ(rings.returned().size(), 1u);

    for (std::size_t n = 0; n < vpn::kRingSlots; ++n)
        d.ring_write(rings.port, fits);
    EXPECT_EQ(client.driver.writes, 1u);
    d.ring_write(rings.port, fits);  // every slot stays busy
    EXPECT_EQ(client.driver.writes, 2u);
    EXPECT_EQ(rings.returned().size(), vpn::kRingSlots);
}

// A result that fits a slot waits for one, signalling the driver meanwhile, rather than pass by
// write the results already in the ring.
TEST(TunnelDaemonRings, AResultThatFitsASlotWaitsForTheDriverToFreeOne) {
    Rings rings;
    End client(kClient);
    auto& d = client.daemon;
    for (std::size_t n = 0; n < vpn::kRingSlots; ++n)
        d.ring_write(rings.port, Bytes(100, static_cast<std::uint8_t>(n)));
    std::vector<Bytes> served;
    bool lock_free_while_waiting = true;
    rings.port.signal_send = [&] {
        // Another ring thread's result is not held up behind the wait.
        std::thread([&] {
            std::unique_lock other(rings.port.send_lock, std::try_to_lock);
            lock_free_while_waiting = lock_free_while_waiting && other.owns_lock();
        }).join();
        for (auto& b : rings.returned())
            served.push_back(std::move(b));
        return true;
    };
    d.ring_write(rings.port, Bytes(100, 0xEE));
    EXPECT_TRUE(lock_free_while_waiting);
    EXPECT_EQ(client.driver.writes, 0u);
    for (auto& b : rings.returned())
        served.push_back(std::move(b));
    ASSERT_EQ(served.size(), vpn::kRingSlots + 1);
    for (std::size_t n = 0; n < served.size(); ++n)
        EXPECT_EQ(served[n][0], n < vpn::kRingSlots ? n : 0xEE) << n;
}

TEST(TunnelDaemonRings, EmptyOrSpoiltQueueEntriesAreSkipped) {
    Rings rings;
    End client(kClient);
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);
    auto& ring = *rings.port.receive;
    ring.queue[0] = 77;  // no such slot
    auto buffer = std::make_unique<PacketBuffer>();
    // The spoilt entry is cleared and counts as empty; the driver's next packet takes its place.
    EXPECT_FALSE(client.daemon.ring_read(rings.port, *buffer));
    EXPECT_EQ(ring.queue[0], vpn::kRingQueueEmpty);
    rings.publish(vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(40), 1);
    EXPECT_EQ(client.daemon.ring_burst(rings.port, *buffer), 1u);
    EXPECT_EQ(rings.returned().size(), 1u);
}

TEST(TunnelDaemonRings, ARingThreadGivesWayToAWaitingWriter) {
    for (const bool polled : {true, false}) {
        SCOPED_TRACE(polled ? "polled" : "waiting on the driver");
        Rings rings;
        Settings s;
        s.sleep_quantum_ms = 1'000'000;  // a burst would otherwise hold on for a quarter of an hour
        End client(kClient, s);
        auto& d = client.daemon;
        rings.port.polled = polled;
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
        rings.port.wait_receive = [&](std::chrono::milliseconds limit) {
            std::unique_lock hold(m);
            return cv.wait_for(hold, limit, [&] { return std::exchange(woken, false); });
        };
        d.wake_ring = [&] {
            std::lock_guard hold(m);
            woken = true;
            cv.notify_all();
        };
        std::jthread ring([&] {
            auto buffer = std::make_unique<PacketBuffer>();
            d.ring_burst(rings.port, *buffer);
        });
        while (d.main.try_lock()) {  // until the burst holds its read hold
            d.main.unlock();
            std::this_thread::yield();
        }
        d.timer_pass();  // takes the main lock for writing
        ring.join();
    }
}

TEST(TunnelDaemonRings, TheRingThreadTakesTheConfiguredPriorityOrReportsOne) {
    // Each on a thread of its own: a lowered priority cannot be raised again without the right.
    struct Case {
        int priority;
        bool taken;
        int nice;  // afterwards
    };
    const int before = user::thread_nice();
    for (const Case c : {Case{-1, true, 5}, Case{-2, true, 10}, Case{-15, true, 19}, Case{0, true, before},
                         Case{3, false, before}, Case{-7, false, before}}) {
        SCOPED_TRACE(c.priority);
        Events events;
        bool taken = !c.taken;
        int nice = 0;
        std::thread([&] {
            taken = set_ring_thread_priority(c.priority);
            nice = user::thread_nice();
        }).join();
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(nice, c.nice);
        EXPECT_EQ(events.saw(msg::event::TunRingPriorityFailed), !c.taken);
    }
    EXPECT_EQ(user::thread_nice(), before);
}

TEST(TunnelDaemonRings, TheRingPriorityComesFromTheConfiguration) {
    namespace fs = std::filesystem;
    const fs::path install = fs::temp_directory_path() / ("tunmgrd-priority-" + std::to_string(::getpid()));
    fs::create_directories(install);
    ::setenv("VURIROZOD", (install.string() + "/").c_str(), 1);
    user::config_cache_flush();
    EXPECT_EQ(Settings::from_config().ring_priority, 0);
    std::ofstream(install / "config.cf") << "tunmgrd.encrypt_thread_priority=-2\n";
    user::config_cache_flush();
    EXPECT_EQ(Settings::from_config().ring_priority, -2);
    // A UDP encapsulation port outside 1..65535 is not cut down to some other port.
    const std::pair<const char*, std::uint16_t> ports[] = {{"4500", 4500},
                                                           {"65535", 65535},
                                                           {"66322", Settings{}.encap_port},
                                                           {"0", Settings{}.encap_port},
                                                           {"-1", Settings{}.encap_port}};
    for (const auto& [text, port] : ports) {
        std::ofstream(install / "config.cf") << "tunmgrd.udp_encap_port=" << text << "\n";
        user::config_cache_flush();
        EXPECT_EQ(Settings::from_config().encap_port, port) << text;
    }
    ::unsetenv("VURIROZOD");
    user::config_cache_flush();
    fs::remove_all(install);
}

// The kernel-key request with its two blocks, and the answers of unkey and query.
TunnelKeyRequest key_answer(std::uint64_t in, std::uint64_t out, std::uint32_t idle, std::uint32_t flags) {
    TunnelKeyRequest a{};
    a.inbound_low = static_cast<std::uint32_t>(in);
    a.inbound_high = static_cast<std::uint32_t>(in >> 32);
    a.outbound_low = static_cast<std::uint32_t>(out);
    a.outbound_high = static_cast<std::uint32_t>(out >> 32);
    a.idle_minutes = idle;
    a.path_mtu = 1400;
    a.flags = flags;
    return a;
}
Bytes bytes_of(const TunnelKeyRequest& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

TEST(TunnelDaemonKernel, KeysAndKeepsTheLargerCountsOnUnkeyAndQuery) {
    End client(kClient);
    client.daemon.clock_s = [] { return 1000u; };
    // AES is not for the kernel: the first packet tries it once, quietly.
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);
    ASSERT_TRUE(hand_up(client.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(100)));
    EXPECT_TRUE(client.driver.sent.empty());
    EXPECT_NE(client.daemon.find(kStaticId)->tunnel->record.flags & flag::KernelTried, 0u);

    // The same keys as if they were 3DES: a kind the kernel carries.
    auto tunnel = esp_tunnel();
    for (auto& sa : tunnel->record.sa) {
        sa.esp_type = static_cast<std::uint16_t>(vpn::EspType::TripleDesSha1);
        sa.key_block_size = static_cast<std::uint16_t>(tunnel->blocks[0].esp.size());
    }
    tunnel->record.bytes_sent = 120;
    const Bytes block1 = tunnel->blocks[0].esp;
    const Bytes block2 = tunnel->blocks[1].esp;
    Entry e{std::move(tunnel), {}};
    EXPECT_EQ(client.daemon.kernel_key(e), 0);
    ASSERT_EQ(client.driver.sent.size(), 1u);
    const auto& [code, request] = client.driver.sent[0];
    EXPECT_EQ(code, ioctl::TunnelKey);
    ASSERT_EQ(request.size(), sizeof(TunnelKeyRequest) + block1.size() + block2.size());
    EXPECT_EQ(be32_at(request, 0), __builtin_bswap32(kStaticId));
    EXPECT_EQ(static_cast<std::size_t>(request[4] | request[5] << 8), block1.size());
    EXPECT_EQ(request[16], 120);  // the counts so far go with the keys
    EXPECT_TRUE(std::equal(block1.begin(), block1.end(), request.begin() + sizeof(TunnelKeyRequest)));
    EXPECT_TRUE(std::equal(block2.begin(), block2.end(), request.end() - static_cast<long>(block2.size())));
    auto& r = e.tunnel->record;
    EXPECT_EQ(r.flags & (flag::KernelKeyed | flag::KernelTried), flag::KernelKeyed);

    // The kernel carried more inbound bytes; the daemon carried more outbound ones.
    client.driver.answers[ioctl::TunnelQuery] = bytes_of(key_answer(5000, 50, 0, kKernelExpired));
    EXPECT_EQ(client.daemon.kernel_query(e), 0);
    EXPECT_EQ(r.bytes_received, 5000u);
    EXPECT_EQ(r.bytes_sent, 120u);
    EXPECT_EQ(r.path_mtu, 1400);
    EXPECT_NE(r.flags & flag::Expired, 0u);

    Bytes unkeyed = bytes_of(key_answer(4000, 9000, 0, 0));
    unkeyed.resize(sizeof(TunnelKeyRequest) + 2 * kUnkeyEspLength);
    client.driver.answers[ioctl::TunnelUnkey] = unkeyed;
    EXPECT_EQ(client.daemon.kernel_unkey(e), 0);
    EXPECT_EQ(r.bytes_received, 5000u);
    EXPECT_EQ(r.bytes_sent, 9000u);
    EXPECT_EQ(r.flags & flag::KernelKeyed, 0u);
    EXPECT_EQ(client.driver.sent.back().second.size(), sizeof(TunnelKeyRequest));
    EXPECT_EQ(client.driver.sent.back().second[4], kUnkeyEspLength);
}

// A packet whose header says the driver's keyed copy is spent expires the tunnel; only a copy the
// driver had keyed and allowed is taken back from it.
TEST(TunnelDaemonKernel, APacketFromASpentKernelCopyExpiresTheTunnelAndUnkeysIt) {
    struct Case {
        const char* name;
        std::uint32_t header_flags;
        bool unkeyed;
    };
    const Case cases[] = {
        {"keyed and allowed", 0x20000 | 0x40000 | 0x10000, true},
        {"not allowed", 0x20000 | 0x10000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End client(kClient);
        auto tunnel = esp_tunnel(kStaticId, flag::Owned | flag::KernelKeyed);
        for (auto& sa : tunnel->record.sa)
            sa.esp_type = static_cast<std::uint16_t>(vpn::EspType::TripleDesSha1);
        client.daemon.table.emplace(kStaticId >> 1, Entry{std::move(tunnel), {}});
        Bytes answer = bytes_of(key_answer(0, 0, 0, 0));
        answer.resize(sizeof(TunnelKeyRequest) + 2 * kUnkeyEspLength);
        client.driver.answers[ioctl::TunnelUnkey] = answer;

        auto buffer = std::make_unique<PacketBuffer>();
        vpn::VpnPacketHeader h{};
        h.command = static_cast<std::uint8_t>(vpn::PacketCommand::Encapsulate);
        h.tunnel_flags = c.header_flags;
        h.tunnel_id = kStaticId | 1;
        const Bytes packet = inner(100);
        std::memcpy(buffer->read_area().data(), &h, sizeof h);
        std::copy(packet.begin(), packet.end(), buffer->read_area().begin() + kPacketHeader);
        EXPECT_FALSE(client.daemon.packet_input(*buffer, kPacketHeader + packet.size()));

        const auto& r = client.daemon.find(kStaticId)->tunnel->record;
        EXPECT_NE(r.flags & flag::Expired, 0u);
        EXPECT_EQ((r.flags & flag::KernelKeyed) == 0, c.unkeyed);
        EXPECT_EQ(!client.driver.sent.empty() && client.driver.sent[0].first == ioctl::TunnelUnkey,
                  c.unkeyed);
    }
}

TEST(TunnelDaemonKernel, ARefusedOrUnsuitableTunnelIsNotTriedAgain) {
    struct Case {
        const char* name;
        std::uint16_t ah_type;  // with ESP: both, which the kernel path does not carry
        vpn::EspType esp_type;
        std::uint16_t mode;
        bool refused;
        std::size_t requests;
    };
    const Case cases[] = {
        {"ESP alone, refused", 0, vpn::EspType::TripleDesSha1, 0, true, 1},
        {"AH with ESP", 4, vpn::EspType::TripleDesSha1, 0, false, 0},
        {"AES", 0, vpn::EspType::AesSha1, 0, false, 0},
        {"UDP encapsulation", 0, vpn::EspType::TripleDesSha1,
         static_cast<std::uint16_t>(vpn::TunnelMode::Udp), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        End client(kClient);
        if (c.refused)
            client.driver.refuse = ioctl::TunnelKey;
        auto tunnel = esp_tunnel();
        for (auto& sa : tunnel->record.sa) {
            sa.ah_type = c.ah_type;
            sa.esp_type = static_cast<std::uint16_t>(c.esp_type);
        }
        tunnel->record.mode = c.mode;
        Entry entry{std::move(tunnel), {}};
        for (int n = 0; n < 2; ++n)
            if ((entry.tunnel->record.flags & flag::KernelTried) == 0)
                client.daemon.kernel_key(entry);
        EXPECT_EQ(client.driver.sent.size(), c.requests);
        EXPECT_EQ(events.saw(msg::event::TunKernelKeyFailed), c.refused);
        EXPECT_EQ(entry.tunnel->record.flags & (flag::KernelTried | flag::KernelKeyed), flag::KernelTried);
    }
}

TEST(TunnelDaemonTemplates, AGatewayAsksForItsTemplateOncePerTimerPeriod) {
    End client(kClient);
    std::vector<Bytes> bodies;
    std::mutex m;
    client.daemon.send_rekey_template = [&](std::span<const std::uint8_t> body) {
        std::lock_guard hold(m);
        bodies.emplace_back(body.begin(), body.end());
        return 0;
    };
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);  // registers 192.0.2.1, direction 1's gateway
    Bytes esp = inner(60, kClient, kGateway);
    esp[9] = vpn::kProtocolEsp;
    for (int n = 0; n < 3; ++n)
        EXPECT_FALSE(hand_up(client.daemon, vpn::PacketCommand::Decapsulate, 0x05000FF0, esp));
    client.daemon.notifier.drain();
    ASSERT_EQ(bodies.size(), 1u);
    // Source, 0, destination, in host byte order.
    const Bytes expected = {0x01, 0x02, 0x00, 0xC0, 0, 0, 0, 0, 0x02, 0x02, 0x00, 0xC0};
    EXPECT_EQ(bodies[0], expected);

    client.daemon.timer_pass();
    EXPECT_FALSE(hand_up(client.daemon, vpn::PacketCommand::Decapsulate, 0x05000FF0, esp));
    Bytes stranger = inner(60, 0xCB007101, kGateway);
    EXPECT_FALSE(hand_up(client.daemon, vpn::PacketCommand::Decapsulate, 0x05000FF0, stranger));
    client.daemon.notifier.drain();
    EXPECT_EQ(bodies.size(), 2u);
}

TEST(TunnelDaemonTemplates, ResetLetsExpiredAndUnkeyedTunnelsRekeyAtOnce) {
    End client(kClient);
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);
    ASSERT_EQ(client.daemon.add(esp_tunnel(kStaticId + 2)), 0);
    client.daemon.find(kStaticId)->tunnel->record.flags = flag::Owned | flag::Expired;
    for (auto id : {kStaticId, kStaticId + 2})
        client.daemon.find(id)->tunnel->record.last_rekey_minute = 7;
    client.daemon.reset_template_timeouts();
    EXPECT_EQ(client.daemon.find(kStaticId)->tunnel->record.last_rekey_minute, 0u);
    EXPECT_EQ(client.daemon.find(kStaticId + 2)->tunnel->record.last_rekey_minute, 7u);
}

}  // namespace
}  // namespace korvell::tunmgrd
