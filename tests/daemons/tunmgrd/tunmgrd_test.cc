// The tunnel table and the packet path against a driver that records what it is asked: two
// daemons, one for each end, carry a packet between them; the table's messages, the exit check,
// expiry with its Rekey, and the path MTU's plateaus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/ip.h"
#include "lib/libvpn/keyed_hash.h"
#include "lib/libvpn/report.h"
#include "lib/libvpnapi/gorvak.h"

namespace korvell::tunmgrd {
namespace {

using namespace test;

TEST(TunnelDaemon, TwoEndsKeyedByTheirLocalGatewayCarryAPacket) {
    End client(kClient);
    End gateway(kGateway);
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);
    ASSERT_EQ(gateway.daemon.add(esp_tunnel()), 0);
    EXPECT_EQ(client.driver.codes, std::vector<std::uint32_t>{ioctl::TunnelAdd});
    EXPECT_EQ(static_cast<std::uint32_t>(client.daemon.find(kStaticId)->tunnel->record.peer), kGateway);

    // The client sends on direction 2; the gateway end takes it on the same direction.
    const Bytes packet = inner(100);
    const auto sent = hand_up(client.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, packet);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)[9], vpn::kProtocolEsp);
    const auto back = hand_up(gateway.daemon, vpn::PacketCommand::Decapsulate, kStaticId | 1, *sent);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, packet);
    EXPECT_EQ(client.daemon.find(kStaticId)->tunnel->record.bytes_sent, packet.size());
    EXPECT_EQ(gateway.daemon.find(kStaticId)->tunnel->record.bytes_received, packet.size());

    // The same bytes on the client's own receiving direction fail: that direction is keyed apart.
    Events events;
    EXPECT_FALSE(hand_up(client.daemon, vpn::PacketCommand::Decapsulate, kStaticId, *sent));
}

// The channel's trace file for one test, turned on at debug level 1.
class TraceFile {
  public:
    explicit TraceFile(std::string_view name)
        : path_(std::filesystem::temp_directory_path() /
                (std::string(name) + "-" + std::to_string(::getpid()) + ".log")),
          debug_(vpnapi::channel().debug),
          kept_path_(vpnapi::channel().trace_path) {
        vpnapi::channel().debug = 1;
        vpnapi::channel().trace_path = path_.string();
    }
    ~TraceFile() {
        vpnapi::channel().debug = debug_;
        vpnapi::channel().trace_path = kept_path_;
        std::filesystem::remove(path_);
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
    std::string last_line() const {
        const auto all = lines();
        return all.empty() ? std::string() : all.back();
    }
    bool has_line_ending(std::string_view tail) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [tail](const std::string& line) { return ends_with(line, tail); });
    }
    static bool ends_with(const std::string& line, std::string_view tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }

  private:
    std::filesystem::path path_;
    int debug_;
    std::string kept_path_;
};

TEST(TunnelDaemon, TheTraceSaysWhyATunnelsPacketWasDropped) {
    const TraceFile trace("tunmgrd-drops");
    const auto ends_with = TraceFile::ends_with;

    End foreign(kClient);
    ASSERT_EQ(foreign.daemon.add(esp_tunnel(kStaticId, 0)), 0);
    EXPECT_FALSE(hand_up(foreign.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(20)));
    EXPECT_TRUE(ends_with(trace.last_line(), "Dropping packet because not owner.")) << trace.last_line();

    Settings traced;
    traced.debug = 1;
    End unkeyed(kClient, traced);
    ASSERT_EQ(unkeyed.daemon.add(esp_tunnel(kStaticId, flag::Owned | flag::Unkeyed)), 0);
    EXPECT_FALSE(hand_up(unkeyed.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(20)));
    EXPECT_TRUE(ends_with(trace.last_line(), "Dropping packet because issuing rekey.")) << trace.last_line();
    unkeyed.daemon.notifier.drain();  // the request has gone (nobody takes it here) before the next packet
    EXPECT_FALSE(hand_up(unkeyed.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(20)));
    EXPECT_TRUE(ends_with(trace.last_line(), "Dropping packet because tunnel expired.")) << trace.last_line();
    End client(kClient);
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);
    const auto sent = hand_up(client.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(20));
    ASSERT_TRUE(sent);
    Events events;
    EXPECT_FALSE(hand_up(client.daemon, vpn::PacketCommand::Decapsulate, kStaticId, *sent));
    EXPECT_TRUE(ends_with(trace.last_line(), "VpnDecapsulate fails")) << trace.last_line();
}

// A Rekey that could not be sent leaves the tunnel asking: its packets stay dropped, and the
// first one after the rekey frequency asks again, which the trace names.
TEST(TunnelDaemon, ATemplateWhoseRekeyWasNotSentAsksAgainAfterTheRekeyFrequency) {
    const TraceFile trace("tunmgrd-rekey-again");
    Settings traced;
    traced.debug = 1;
    End end(kClient, traced);
    int sends = 0;
    end.daemon.send_request = [&sends](std::uint32_t, vpnapi::MessageType type, std::uint32_t) {
        EXPECT_EQ(type, vpnapi::MessageType::Rekey);
        ++sends;
        return static_cast<int>(vpnapi::kConnectFailed);
    };
    ASSERT_EQ(end.daemon.add(esp_tunnel(kStaticId, flag::Owned | flag::Unkeyed)), 0);
    const std::string handle = vpn::handle_text(end.daemon.find(kStaticId)->tunnel->record);
    const auto packet = [&] {
        const bool carried =
            hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(20)).has_value();
        end.daemon.notifier.drain();
        return carried;
    };

    Events events;
    EXPECT_FALSE(packet());
    EXPECT_TRUE(trace.has_line_ending("rekeying template tunnel " + handle));
    EXPECT_TRUE(events.saw(msg::event::TunRekeyFailed));
    EXPECT_EQ(sends, 1);
    EXPECT_NE(end.daemon.find(kStaticId)->tunnel->record.flags & flag::Rekeying, 0u);

    // Within the rekey frequency the packet is dropped without a second request.
    const auto asked = end.daemon.minute.load();
    end.daemon.minute = asked + static_cast<std::uint32_t>(end.daemon.settings.rekey_frequency);
    EXPECT_FALSE(packet());
    EXPECT_EQ(sends, 1);
    EXPECT_FALSE(trace.has_line_ending("rekeying expired tunnel " + handle));

    end.daemon.minute = asked + static_cast<std::uint32_t>(end.daemon.settings.rekey_frequency) + 1;
    EXPECT_FALSE(packet());
    EXPECT_TRUE(TraceFile::ends_with(trace.last_line(), "Dropping packet because issuing rekey."))
        << trace.last_line();
    EXPECT_TRUE(trace.has_line_ending("rekeying expired tunnel " + handle));
    EXPECT_EQ(sends, 2);
}

TEST(TunnelDaemon, RefusesTunnelsItCannotCarry) {
    Events events;
    End stranger(0x0A0A0A0A);
    EXPECT_EQ(stranger.daemon.add(esp_tunnel()), 1);
    EXPECT_TRUE(events.saw(msg::event::TunNoLocalGateway));
    EXPECT_TRUE(stranger.driver.codes.empty());

    End refused(kClient);
    refused.driver.refuse = ioctl::TunnelAdd;
    EXPECT_EQ(refused.daemon.add(esp_tunnel()), 1);
    EXPECT_TRUE(refused.daemon.table.empty());

    End bad_key(kClient);
    auto t = esp_tunnel();
    t->direction(1).esp_type = 7;
    EXPECT_EQ(bad_key.daemon.add(std::move(t)), 1);
    EXPECT_TRUE(events.saw(msg::event::TunCipherSetupFailed));
}

TEST(TunnelDaemon, UpdateKeepsCountersUnlessAskedToRestart) {
    End end(kClient);
    ASSERT_EQ(end.daemon.add(esp_tunnel()), 0);
    ASSERT_TRUE(hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(50)));
    end.daemon.minute = 9;
    ASSERT_EQ(end.daemon.update(esp_tunnel()), 0);
    auto& kept = end.daemon.find(kStaticId)->tunnel->record;
    EXPECT_EQ(kept.bytes_sent, 70u);
    EXPECT_EQ(kept.creation_minute, 1u);
    ASSERT_EQ(end.daemon.update(esp_tunnel(kStaticId, flag::Owned | flag::Restart)), 0);
    auto& fresh = end.daemon.find(kStaticId)->tunnel->record;
    EXPECT_EQ(fresh.bytes_sent, 0u);
    EXPECT_EQ(fresh.creation_minute, 9u);
    EXPECT_EQ(fresh.flags & flag::Restart, 0u);

    Events events;
    EXPECT_EQ(end.daemon.update(esp_tunnel(0x05000020)), 1);
    EXPECT_TRUE(events.saw(msg::event::TunNotFound));
}

TEST(TunnelDaemon, DeleteAnswersByTheDriverAndDeleteAllTakesOnlyTheSendersTunnels) {
    End end(kClient);
    ASSERT_EQ(end.daemon.add(esp_tunnel(0x05000010)), 0);
    ASSERT_EQ(end.daemon.add(esp_tunnel(0x05000020)), 0);
    ASSERT_EQ(end.daemon.add(esp_tunnel(0x02000010)), 0);
    EXPECT_EQ(end.daemon.remove(0x05000099), 0);  // unknown: nothing to refuse
    end.driver.refuse = ioctl::TunnelDelete;
    EXPECT_EQ(end.daemon.remove(0x05000020), 1);
    EXPECT_NE(end.daemon.find(0x05000020), nullptr);
    end.driver.refuse = 0;
    end.daemon.delete_all(kStatictund);
    EXPECT_EQ(end.daemon.table.size(), 1u);
    EXPECT_NE(end.daemon.find(0x02000010), nullptr);
}

TEST(TunnelDaemon, DropsWhatLeavesATunnelWithForeignAddressesAndKeepAlives) {
    End client(kClient);
    End gateway(kGateway);
    ASSERT_EQ(client.daemon.add(esp_tunnel()), 0);
    ASSERT_EQ(gateway.daemon.add(esp_tunnel()), 0);
    const auto spoofed = hand_up(client.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1,
                                 inner(40, 0x08080808, kGatewayNet | 9));
    ASSERT_TRUE(spoofed);
    Events events;
    EXPECT_FALSE(hand_up(gateway.daemon, vpn::PacketCommand::Decapsulate, kStaticId | 1, *spoofed));
    EXPECT_TRUE(events.saw(msg::event::XformExitRefused));
    EXPECT_EQ(gateway.daemon.find(kStaticId)->tunnel->record.bytes_received, 0u);

    // A keep-alive: 32 bytes of UDP to the encapsulation port with four 0xFF bytes.
    Bytes keepalive = inner(12, kClientNet | 5, kGatewayNet | 9);
    vpn::ip::put16(keepalive, 22, vpn::kUdpEncapsulationPort);
    std::fill(keepalive.begin() + 28, keepalive.end(), 0xFF);
    const auto wrapped = hand_up(client.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, keepalive);
    ASSERT_TRUE(wrapped);
    EXPECT_FALSE(hand_up(gateway.daemon, vpn::PacketCommand::Decapsulate, kStaticId | 1, *wrapped));
}

TEST(TunnelDaemon, ExpiresByVolumeLifetimeAndIdleTimeAndAsksTheOwnerForNewKeys) {
    End end(kClient);
    auto t = esp_tunnel();
    t->record.hard_volume_kb = 1;
    t->record.soft_volume_kb = 1;
    ASSERT_EQ(end.daemon.add(std::move(t)), 0);
    Events events;
    ASSERT_TRUE(hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(1100)));
    EXPECT_FALSE(hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(100)));
    end.daemon.notifier.drain();
    EXPECT_EQ(end.requests, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kStatictund, kStaticId}}));
    const auto flags = end.daemon.find(kStaticId)->tunnel->record.flags;
    EXPECT_NE(flags & flag::Expired, 0u);
    // Expired traffic stays dropped without a second request inside the rekey period.
    EXPECT_FALSE(hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(10)));
    end.daemon.notifier.drain();
    EXPECT_EQ(end.requests.size(), 1u);

    End aging(kClient);
    auto lived = esp_tunnel(0x05000030);
    lived->record.hard_lifetime_minutes = 60;
    ASSERT_EQ(aging.daemon.add(std::move(lived)), 0);
    aging.daemon.minute = 61;
    aging.daemon.timer_pass();
    EXPECT_EQ(aging.daemon.find(0x05000030)->tunnel->record.flags & flag::Expired, 0u);
    aging.daemon.minute = 62;
    aging.daemon.timer_pass();
    aging.daemon.notifier.drain();
    EXPECT_NE(aging.daemon.find(0x05000030)->tunnel->record.flags & flag::Expired, 0u);
    EXPECT_EQ(aging.requests.size(), 1u);

    // Two idle minutes are allowed; the third timer pass without traffic expires the tunnel.
    End idle(kClient);
    auto quiet = esp_tunnel(0x05000040);
    quiet->record.hard_idle_minutes = 2;
    ASSERT_EQ(idle.daemon.add(std::move(quiet)), 0);
    idle.daemon.timer_pass();
    idle.daemon.timer_pass();
    EXPECT_EQ(idle.daemon.find(0x05000040)->tunnel->record.flags & flag::Expired, 0u);
    idle.daemon.timer_pass();
    idle.daemon.notifier.drain();
    EXPECT_NE(idle.daemon.find(0x05000040)->tunnel->record.flags & flag::Expired, 0u);
    EXPECT_EQ(idle.requests,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kStatictund, 0x05000040}}));
}

// A template asks its owner for keys on the first timer pass, once; its packets ask again only
// after the rekey period.
TEST(TunnelDaemon, TimerAsksOnceForTheKeysOfAnOwnedTemplateAndPacketsRepeatAfterThePeriod) {
    End end(kClient);
    ASSERT_EQ(end.daemon.add(esp_tunnel(kStaticId, flag::Owned | flag::Unkeyed)), 0);
    ASSERT_EQ(end.daemon.add(esp_tunnel(0x05000050, flag::Unkeyed)), 0);  // owned elsewhere
    const auto start = end.daemon.minute.load();
    end.daemon.timer_pass();
    end.daemon.timer_pass();
    end.daemon.notifier.drain();
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> once{{kStatictund, kStaticId}};
    EXPECT_EQ(end.requests, once);
    EXPECT_NE(end.daemon.find(kStaticId)->tunnel->record.flags & flag::Expired, 0u);
    auto packet = [&] {
        return hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(10)).has_value();
    };
    end.daemon.minute = start + static_cast<std::uint32_t>(end.daemon.settings.rekey_frequency);
    EXPECT_FALSE(packet());
    end.daemon.notifier.drain();
    EXPECT_EQ(end.requests, once);
    end.daemon.minute = start + static_cast<std::uint32_t>(end.daemon.settings.rekey_frequency) + 1;
    EXPECT_FALSE(packet());
    end.daemon.notifier.drain();
    EXPECT_EQ(end.requests.size(), 2u);
}

TEST(TunnelDaemon, DropsOutboundPacketsOfTunnelsOwnedElsewhere) {
    End end(kClient);
    ASSERT_EQ(end.daemon.add(esp_tunnel(kStaticId, flag::Dynamic)), 0);
    EXPECT_FALSE(hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(10)));
}

// On a cluster node an Add of a tunnel that another node owns goes in with its networks rewritten;
// without the cluster's channel the rules are not read.
TEST(TunnelDaemon, AnAddOnAClusterNodeGoesInWithItsNatRulesApplied) {
    const auto path = std::filesystem::temp_directory_path() / ("natpool-add-" + std::to_string(::getpid()));
    std::ofstream(path) << "action=nat srctun=* nat=10.7.0.0-10.7.255.255 real=10.1.0.0-10.1.255.255\n";
    for (const std::int32_t local_state : {0, -1}) {
        vpnapi::gorvak_reset();
        vpnapi::gorvak().local_state = local_state;
        End end(kClient);
        if (local_state == 0) {
            ASSERT_TRUE(end.daemon.nat.load(path.string()));
        }
        ASSERT_EQ(
            end.daemon.add(esp_tunnel(kStaticId, flag::Dynamic | nat_flag::Candidate | nat_flag::Applies)),
            0);
        const auto* entry = end.daemon.find(kStaticId);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->tunnel->record.sa[0].network.get(), local_state == 0 ? 0x0A070000u : 0x0A010000u);
    }
    vpnapi::gorvak_reset();
    std::filesystem::remove(path);
}

// Outbound traffic probes the owner once per interval since the last inbound packet or probe,
// whether or not this node carries the tunnel.
TEST(TunnelDaemon, OutboundPacketsSendQueryPeerToTheOwnerOncePerInterval) {
    for (const std::uint32_t owned : {flag::Owned, 0u}) {
        SCOPED_TRACE(owned != 0 ? "owned here" : "owned elsewhere");
        End end(kClient);
        std::vector<std::pair<vpnapi::MessageType, std::uint32_t>> sent;
        std::mutex m;
        end.daemon.send_request = [&](std::uint32_t destination, vpnapi::MessageType type, std::uint32_t id) {
            EXPECT_EQ(destination, kStatictund);
            std::lock_guard hold(m);
            sent.emplace_back(type, id);
            return 0;
        };
        ASSERT_EQ(end.daemon.add(esp_tunnel(kStaticId, owned | flag::Dynamic | flag::QueryPeer)), 0);
        const auto carried = [&] {
            return hand_up(end.daemon, vpn::PacketCommand::Encapsulate, kStaticId | 1, inner(10)).has_value();
        };
        EXPECT_EQ(carried(), owned != 0);  // the interval has not passed since the Add
        end.daemon.minute += 2;
        EXPECT_EQ(carried(), owned != 0);
        EXPECT_EQ(carried(), owned != 0);
        end.daemon.notifier.drain();
        EXPECT_EQ(sent, (std::vector<std::pair<vpnapi::MessageType, std::uint32_t>>{
                            {vpnapi::MessageType::QueryPeer, kStaticId}}));
    }
}

TEST(TunnelDaemon, ReReadingTheDebugLevelTurnsTheTraceFileOnAndOff) {
    namespace fs = std::filesystem;
    const fs::path install = fs::temp_directory_path() / ("tunmgrd-debug-" + std::to_string(::getpid()));
    fs::create_directories(install);
    ::setenv("VURIROZOD", (install.string() + "/").c_str(), 1);
    std::ofstream(install / "config.cf") << "tunmgrd.debug=3\n";
    End end(kClient);
    vpnapi::channel().debug = 0;
    end.daemon.reread_settings(false);
    EXPECT_EQ(end.daemon.settings.debug, 3);
    EXPECT_EQ(vpnapi::channel().debug, 3);
    ::unsetenv("VURIROZOD");
    fs::remove_all(install);
}

TEST(TunnelDaemon, AnAdapterNoticeMakesTheNextAddressTestReadTheAdaptersAgain) {
    Settings s;
    s.notify_ikehostd = false;
    End end(kClient, s);
    int refreshed = 0;
    end.daemon.refresh_interfaces = [&refreshed] { ++refreshed; };
    EXPECT_FALSE(hand_up(end.daemon, vpn::PacketCommand::AdapterChanged, 0, {}));
    EXPECT_EQ(refreshed, 1);
}

// ICMP fragmentation needed quoting the first 28 bytes of a packet.
Bytes frag_needed_about(std::uint16_t next_hop, const Bytes& quoted, bool good_checksum = true) {
    Bytes icmp = {
        3, 4, 0, 0, 0, 0, static_cast<std::uint8_t>(next_hop >> 8), static_cast<std::uint8_t>(next_hop)};
    icmp.insert(icmp.end(), quoted.begin(), quoted.begin() + 28);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < icmp.size(); i += 2)
        sum += static_cast<std::uint32_t>(icmp[i] << 8 | icmp[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    vpn::ip::put16(icmp, 2, static_cast<std::uint16_t>(~sum ^ (good_checksum ? 0 : 1)));
    return icmp;
}

Bytes frag_needed(std::uint16_t next_hop, std::uint16_t quoted_length, bool good_checksum = true) {
    Bytes quoted = inner(8);
    vpn::ip::put16(quoted, 2, quoted_length);
    return frag_needed_about(next_hop, quoted, good_checksum);
}

TEST(TunnelDaemon, PathMtuFollowsTheGatewayAndClimbsThePlateaus) {
    End end(kClient);
    std::uint32_t now = 1000;
    end.daemon.clock_s = [&now] { return now; };
    ASSERT_EQ(end.daemon.add(esp_tunnel()), 0);
    auto& t = *end.daemon.find(kStaticId)->tunnel;
    EXPECT_EQ(end.daemon.path_mtu(t), 1500);
    end.daemon.path_mtu_notice(t, frag_needed(1400, 1500));
    EXPECT_EQ(end.daemon.path_mtu(t), 1400);
    now += 301;
    EXPECT_EQ(end.daemon.path_mtu(t), 1492);
    now += 301;
    EXPECT_EQ(end.daemon.path_mtu(t), 1500);

    end.daemon.path_mtu_notice(t, frag_needed(2000, 1500));  // above the default: the quoted length decides
    EXPECT_EQ(end.daemon.path_mtu(t), 1492);
    Events events;
    end.daemon.path_mtu_notice(t, frag_needed(1300, 1500, false));
    EXPECT_EQ(end.daemon.path_mtu(t), 1492);
    EXPECT_TRUE(events.saw(msg::event::PathMtuBadChecksum));
    end.daemon.path_mtu_notice(t, frag_needed(0, 60));
    EXPECT_EQ(end.daemon.path_mtu(t), 68);
    EXPECT_TRUE(events.saw(msg::event::PathMtuEstimated));
}

// A router's error names no tunnel: the driver hands it up with tunnel id 0, and the quoted
// outbound ESP packet (our gateway addresses and the gateway's SPI) finds the tunnel.
TEST(TunnelDaemon, ARoutersFragmentationNeededFindsItsTunnelByTheQuotedPacket) {
    struct Case {
        const char* name;
        std::uint32_t spi;
        std::uint32_t destination;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {"our outbound SPI", 0x1002, kGateway, 1400},
        {"the inbound SPI", 0x1001, kGateway, 1500},
        {"another gateway", 0x1002, kGateway + 1, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End end(kClient);
        end.daemon.clock_s = [] { return 1000u; };
        ASSERT_EQ(end.daemon.add(esp_tunnel()), 0);
        // IP header, then 8 bytes of ESP: SPI and number.
        const auto header = [](std::uint8_t protocol, std::uint32_t from, std::uint32_t to,
                               std::size_t length) {
            Bytes h = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0};
            vpn::ip::put16(h, 2, static_cast<std::uint16_t>(length));
            for (const std::uint32_t address : {from, to})
                for (int i = 0; i < 4; ++i)
                    h.push_back(static_cast<std::uint8_t>(address >> (24 - 8 * i)));
            return h;
        };
        Bytes esp = header(vpn::kProtocolEsp, kClient, c.destination, 1500);
        for (int i = 0; i < 4; ++i)
            esp.push_back(static_cast<std::uint8_t>(c.spi >> (24 - 8 * i)));
        esp.insert(esp.end(), {0, 0, 0, 1});
        const Bytes icmp = frag_needed_about(1400, esp);
        Bytes error = header(vpn::kProtocolIcmp, 0xCB007101, kClient, 20 + icmp.size());  // a router's
        error.insert(error.end(), icmp.begin(), icmp.end());
        EXPECT_FALSE(hand_up(end.daemon, vpn::PacketCommand::IcmpError, 0, error));
        EXPECT_EQ(end.daemon.path_mtu(*end.daemon.find(kStaticId)->tunnel), c.expected);
    }
}

}  // namespace
}  // namespace korvell::tunmgrd

namespace korvell::tunmgrd {
namespace {

TEST(TunnelDaemon, IdleUdpTunnelsSendKeepAlivesFromTheSecondIdleMinute) {
    End end(kClient);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> sent;
    end.daemon.send_keepalive = [&sent](std::uint32_t address, std::uint16_t port) {
        sent.emplace_back(address, port);
    };
    auto t = esp_tunnel(kStaticId, flag::Owned | flag::KeepAlive);
    t->record.mode = static_cast<std::uint16_t>(vpn::TunnelMode::Udp);
    ASSERT_EQ(end.daemon.add(std::move(t)), 0);
    auto limited = esp_tunnel(0x05000020, flag::Owned | flag::KeepAlive);
    limited->record.mode = static_cast<std::uint16_t>(vpn::TunnelMode::Udp);
    limited->record.hard_idle_minutes = 30;
    ASSERT_EQ(end.daemon.add(std::move(limited)), 0);
    end.daemon.timer_pass();
    EXPECT_TRUE(sent.empty());
    end.daemon.timer_pass();
    end.daemon.timer_pass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(raw(kGateway), vpn::kUdpEncapsulationPort));
}

TEST(TunnelDaemon, ConfigWatcherLoadsAFileOnlyWhenItChangedAndStillRunsTheLoaderWhenItIsMissing) {
    const std::string path = testing::TempDir() + "watched.cf";
    std::remove(path.c_str());
    Daemon daemon(Settings{});
    std::vector<std::string> loads;
    bool succeed = true;
    daemon.watched = {{[&] { return path; },
                       [&](const std::string* file) {
                           loads.push_back(file ? *file : "(missing)");
                           return succeed;
                       },
                       std::nullopt}};
    EXPECT_TRUE(daemon.config_watcher());
    EXPECT_EQ(loads, std::vector<std::string>{"(missing)"});

    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    loads.clear();
    EXPECT_TRUE(daemon.config_watcher());
    EXPECT_TRUE(daemon.config_watcher());  // unchanged: not loaded again
    EXPECT_EQ(loads, std::vector<std::string>{path});

    // A newer modification time loads it again; a failing loader fails the pass.
    const std::timespec later[2] = {{0, UTIME_OMIT}, {daemon.watched[0].kept->tv_sec + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    succeed = false;
    EXPECT_FALSE(daemon.config_watcher());
    EXPECT_EQ(loads.size(), 2u);
    std::remove(path.c_str());
}

TEST(TunnelDaemon, LogsTcpSynsEchoesAndUdpOnlyWhenTheirSwitchIsOn) {
    const auto tunnel = esp_tunnel();
    auto with = [](std::uint8_t protocol, std::size_t at, std::uint8_t value) {
        Bytes p = inner(40);
        p[9] = protocol;
        p[20 + at] = value;
        return p;
    };
    struct Row {
        Bytes packet;
        bool syn, echo, udp;
        std::vector<std::uint32_t> expected;
    };
    const Row rows[] = {
        {with(6, 13, 0x02), true, false, false, {msg::event::TunLogTcpSyn.value}},
        {with(6, 13, 0x12), true, true, true, {}},  // SYN with ACK is no opening
        {with(1, 0, 8), false, true, false, {msg::event::TunLogEchoRequest.value}},
        {with(1, 0, 0), false, true, false, {msg::event::TunLogEchoReply.value}},
        {with(1, 0, 8), true, false, true, {}},
        {with(17, 0, 0), true, true, false, {}},
        {with(17, 0, 0), false, false, true, {msg::event::InfoText.value}},
        {Bytes{0x4F, 0, 0, 21, 0, 0, 0, 0, 64, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8},
         true,
         true,
         true,
         {}},  // header > packet
    };
    for (const auto& row : rows) {
        Settings settings;
        settings.log_tcp_syn = row.syn;
        settings.log_icmp_echo = row.echo;
        settings.log_udp = row.udp;
        Events events;
        log_packet(settings, row.packet, *tunnel);
        EXPECT_EQ(events.seen, row.expected);
    }
}

}  // namespace
}  // namespace korvell::tunmgrd
