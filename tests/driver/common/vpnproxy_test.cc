#include "driver/common/vpnproxy.h"

#include "cluster_recorder.h"
#include "driver/common/transp.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnrwlock.h"
#include "ippath_fixture.h"
#include "transp_add.h"

namespace korvell::engine::iptest {
namespace {

constexpr TcpEndpoint kClient{ip4(198, 51, 100, 7), 40000};
constexpr TcpEndpoint kAccepted{ip4(192, 0, 2, 2), 8080};
constexpr TcpEndpoint kServer{ip4(198, 51, 100, 9), 80};
constexpr TcpEndpoint kOpened{ip4(192, 0, 2, 2), 50000};

std::vector<std::vector<std::uint8_t>> g_out;

Verdict keep(VpnPacket* packet) {
    const auto bytes = packet->bytes();
    g_out.emplace_back(bytes.begin(), bytes.end());
    SysPacketFree(packet);
    return Verdict::Taken;
}

class ProxyPair : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_out.clear();
        saved_ = VpnServices().forward_input;
        VpnServices().forward_input = keep;
        client_half = add(kClient, kAccepted, 1000, 7000);
        server_half = add(kServer, kOpened, 90000, 3000);
        // What the proxy's sockets have acknowledged, and the peers of what the proxy sent.
        client_half->last_socket_ack = 1101;
        client_half->highest_peer_ack = 7021;
        server_half->last_socket_ack = 90021;
    }
    void TearDown() override {
        VpnServices().forward_input = saved_;
        EngineTest::TearDown();
    }
    TranspRecord* add(TcpEndpoint peer, TcpEndpoint local, std::uint32_t peer_isn, std::uint32_t wire_isn) {
        WriteGuard guard(g_transp.lock);
        TranspRecord templ{};
        templ.peer = peer;
        templ.wire = local;
        templ.socket = local;
        templ.interface = &lan;
        TranspRecord* r = VpnTranspDbUpsert(templ);
        r->peer_isn = peer_isn;
        r->wire_isn = wire_isn;
        r->state = transp_state::Established;
        return r;
    }
    static ProxyRequest request(std::uint32_t flags) {
        ProxyRequest r{};
        r.flags = flags;
        r.first_socket = kAccepted.address;
        r.first_socket_port = kAccepted.port;
        r.first_peer = kClient.address;
        r.first_peer_port = kClient.port;
        r.first_received = 100;  // the client sent 100 bytes, all relayed to the server
        r.first_sent = 20;
        r.second_socket = kOpened.address;
        r.second_socket_port = kOpened.port;
        r.second_peer = kServer.address;
        r.second_peer_port = kServer.port;
        r.second_sent = 100;
        r.second_received = 20;
        return r;
    }
    // A segment from a peer to the proxy's socket, through the receive handler.
    Verdict arrive(TcpEndpoint from, TcpEndpoint to, std::uint32_t sequence, std::uint32_t ack,
                   std::uint8_t flags, std::size_t payload) {
        Datagram d;
        d.source = from.address;
        d.destination = to.address;
        d.payload = tcp_segment(from.port, to.port, sequence, ack, flags, 8192, {}, payload);
        return VpnTranspReceive(packet(d));
    }
    // A segment through one handler: its bytes when it passes on, nothing when it was taken.
    std::optional<std::vector<std::uint8_t>> through(Handler handler, TcpEndpoint from, TcpEndpoint to,
                                                     std::uint32_t sequence, std::uint32_t ack,
                                                     std::uint8_t flags, std::size_t payload) {
        Datagram d;
        d.source = from.address;
        d.destination = to.address;
        d.payload = tcp_segment(from.port, to.port, sequence, ack, flags, 8192, {}, payload);
        return run(handler, packet(d));
    }
    static std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
        return wire::load<wire::be32>(bytes, at)->get();
    }
    static std::size_t payload_of(const std::vector<std::uint8_t>& bytes) {
        const auto ip = ip_info(bytes);
        return ip->total_length - ip->header_length - (bytes[ip->header_length + 12] >> 4) * 4u;
    }
    std::vector<std::uint32_t> pair_log_reasons() {
        std::vector<std::uint32_t> reasons;
        std::vector<std::uint8_t> buffer(1 << 16);
        while (const auto size = VpnLogRead(buffer)) {
            wire::ByteReader reader{std::span(buffer).first(size)};
            while (const auto header = reader.peek<LogRecordHeader>()) {
                const auto bytes = reader.take(kLogFixedPart + header->payload_length);
                if (!bytes)
                    break;
                if (header->type != kLogConnectionType)
                    continue;
                // The client toward us, then from us toward the server, then the reason.
                EXPECT_EQ(wire::load<wire::be32>(*bytes, kLogFixedPart + 44)->get(), kClient.address);
                EXPECT_EQ(wire::load<wire::be32>(*bytes, kLogFixedPart + 64)->get(), kServer.address);
                EXPECT_EQ(wire::load<wire::be16>(*bytes, kLogFixedPart + 70)->get(), kServer.port);
                reasons.push_back(wire::load<wire::le32>(*bytes, kLogReasonAt)->get());
            }
        }
        return reasons;
    }
    static constexpr std::size_t kLogReasonAt = kLogFixedPart + 8 + 2 * sizeof(TunnelTag) + 32 + 4;
    TranspRecord* client_half = nullptr;
    TranspRecord* server_half = nullptr;
    Verdict (*saved_)(VpnPacket*) = nullptr;
};

TEST_F(ProxyPair, ASegmentFromACaughtUpClientGoesOnInTheServersConnection) {
    server_half->highest_peer_ack = 3101;  // the server has all 100 bytes the proxy relayed
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Relay)), ProxyResult::Done);
    EXPECT_EQ(client_half->partner, server_half);
    // The client's next byte (1000 + 1 + 100) becomes the server connection's next (3000 + 1 + 100).
    ASSERT_EQ(arrive(kClient, kAccepted, 1101, 7021, tcp::kAck | tcp::kPsh, 5), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 1u);
    const auto& out = g_out[0];
    EXPECT_EQ(ip_info(out)->source, kOpened.address);
    EXPECT_EQ(ip_info(out)->destination, kServer.address);
    EXPECT_EQ(wire::load<wire::be16>(out, 20)->get(), kOpened.port);
    EXPECT_EQ(wire::load<wire::be16>(out, 22)->get(), kServer.port);
    EXPECT_EQ(u32_at(out, 24), 3101u);
    EXPECT_EQ(u32_at(out, 28), 90000u + 1 + 20);  // the server's bytes, acknowledged
    EXPECT_TRUE(transport_checksum_ok(out));
    EXPECT_EQ(server_half->bytes_from_socket, 5u);
    // The server half has not caught up yet: the proxy's socket still sees the client's ACKs.
    ASSERT_EQ(host.to_ip.size(), 1u);
    const auto& copy = host.to_ip[0].bytes;
    EXPECT_EQ(ip_info(copy)->destination, kAccepted.address);
    EXPECT_EQ(payload_of(copy), 0u);
    EXPECT_EQ(u32_at(copy, 24), 1101u);
    EXPECT_TRUE(transport_checksum_ok(copy));
}

TEST_F(ProxyPair, DataAheadOfTheOtherHalfIsHeldAndRelayedOnceItCatchesUp) {
    server_half->highest_peer_ack = 3051;  // the proxy's last 50 bytes are still on their way
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Relay | proxy_flag::StartedByProxy | proxy_flag::Log)),
              ProxyResult::Done);
    ASSERT_EQ(arrive(kClient, kAccepted, 1101, 7021, tcp::kAck | tcp::kPsh, 5), Verdict::Taken);
    EXPECT_TRUE(g_out.empty());
    ASSERT_EQ(host.to_ip.size(), 1u);  // only the header reaches the proxy's socket
    EXPECT_EQ(payload_of(host.to_ip[0].bytes), 0u);
    EXPECT_EQ(u32_at(host.to_ip[0].bytes, 28), 7021u);
    EXPECT_EQ(client_half->mode & proxy_mode::Joined, 0u);

    // The server acknowledges the proxy's last bytes: both halves join, the held segment goes on
    // in the server's connection and the server's ACK in the client's.
    host.to_ip.clear();
    ASSERT_EQ(arrive(kServer, kOpened, 90021, 3101, tcp::kAck, 0), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(ip_info(g_out[0])->destination, kClient.address);
    EXPECT_EQ(u32_at(g_out[0], 24), 7021u);
    EXPECT_EQ(u32_at(g_out[0], 28), 1101u);
    EXPECT_EQ(ip_info(g_out[1])->destination, kServer.address);
    EXPECT_EQ(u32_at(g_out[1], 24), 3101u);
    EXPECT_EQ(payload_of(g_out[1]), 5u);
    EXPECT_TRUE(transport_checksum_ok(g_out[1]));
    // A relay the proxy started lets go of both its sockets.
    ASSERT_EQ(host.to_ip.size(), 2u);
    for (const auto& sent : host.to_ip) {
        EXPECT_EQ(sent.bytes[33] & tcp::kRst, tcp::kRst);
        EXPECT_EQ(ip_info(sent.bytes)->destination, kAccepted.address);
    }
    EXPECT_EQ(u32_at(host.to_ip[0].bytes, 24), 90021u);  // the half the segment arrived on first
    EXPECT_EQ(u32_at(host.to_ip[1].bytes, 24), 1101u);

    // Once joined, the proxy's socket falls silent; a reset from a peer ends the logged pair.
    Datagram fin;
    fin.source = kAccepted.address;
    fin.destination = kClient.address;
    fin.payload = tcp_segment(kAccepted.port, kClient.port, 7021, 1106, tcp::kAck | tcp::kFin, 8192, {}, 0);
    EXPECT_EQ(VpnTranspTransmit(packet(fin)), Verdict::Taken);
    g_out.clear();
    ASSERT_EQ(arrive(kClient, kAccepted, 1106, 7021, tcp::kRst | tcp::kAck, 0), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0][33] & tcp::kRst, tcp::kRst);
    EXPECT_EQ(server_half->partner, nullptr);
    EXPECT_EQ(pair_log_reasons(), (std::vector<std::uint32_t>{1, 4}));
}

TEST_F(ProxyPair, ACappingProxyNeverAcknowledgesWhatTheOtherSideLacksAndHoldsWhatItAcknowledgedAhead) {
    server_half->highest_peer_ack = 3101;
    auto capping = request(proxy_flag::Replicate);  // countdown 0: replicated, ACKs capped
    ASSERT_EQ(VpnProxyAdd(capping), ProxyResult::Done);
    ASSERT_NE(client_half->mode & transp_mode::AckCapping, 0u);
    const auto from_socket = [&](std::uint32_t ack, std::uint8_t flags, std::size_t payload) {
        return through(VpnTranspTransmit, kAccepted, kClient, 7021, ack, flags, payload);
    };
    const auto held = [&] {
        std::vector<std::vector<std::uint8_t>> out;
        for (const ProxyHeld* node = client_half->held; node != nullptr; node = node->next) {
            const auto bytes = node->packet->bytes();
            out.emplace_back(bytes.begin(), bytes.end());
        }
        return out;
    };
    // The server has up to 3101, that is the client's 1101: a pure ACK beyond it is held back as
    // it is, data goes with the acknowledgement capped (its FIN kept) while a copy without the
    // FIN is held, and an ACK within the bound is untouched.
    EXPECT_FALSE(from_socket(1106, tcp::kAck, 0).has_value());
    const auto data = from_socket(1106, tcp::kAck | tcp::kPsh | tcp::kFin, 3);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(u32_at(*data, 28), 1101u);
    EXPECT_EQ((*data)[33] & tcp::kFin, tcp::kFin);
    EXPECT_TRUE(transport_checksum_ok(*data));
    const auto within = from_socket(1090, tcp::kAck, 0);
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(u32_at(*within, 28), 1090u);

    const auto kept = held();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(payload_of(kept[0]), 0u);
    EXPECT_EQ(u32_at(kept[0], 28), 1106u);
    EXPECT_EQ(payload_of(kept[1]), 3u);
    EXPECT_EQ(u32_at(kept[1], 28), 1106u);
    EXPECT_EQ(kept[1][33], tcp::kAck | tcp::kPsh);
    EXPECT_TRUE(transport_checksum_ok(kept[1]));
}

TEST_F(ProxyPair, WhatACappingProxyHeldGoesOnOnceTheOtherPeerHasItAndTheHoldIsBounded) {
    server_half->highest_peer_ack = 3101;  // the client's 1101
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Replicate)), ProxyResult::Done);
    client_half->sequence_delta = 500;  // the proxy's socket numbers, 500 below the wire's
    const auto from_socket = [&](std::uint32_t ack, std::uint8_t flags, std::size_t payload) {
        return through(VpnTranspTransmit, kAccepted, kClient, 6521, ack, flags, payload);
    };
    const auto server_acks = [&](std::uint32_t ack) {
        return through(VpnTranspReceive, kServer, kOpened, 90021, ack, tcp::kAck, 0);
    };
    EXPECT_FALSE(from_socket(1106, tcp::kAck, 0).has_value());
    ASSERT_TRUE(from_socket(1106, tcp::kAck | tcp::kPsh, 3).has_value());
    // An acknowledgement that is exactly what the server has is not ahead of it.
    const auto level = from_socket(1101, tcp::kAck, 0);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(u32_at(*level, 28), 1101u);
    EXPECT_EQ(client_half->held_count, 2u);

    // The server reaches 1103 of the client's numbers: nothing held is covered yet.
    ASSERT_TRUE(server_acks(3103).has_value());
    EXPECT_TRUE(g_out.empty());
    // At 1106 both held segments go to the client, in the wire's numbers, the data after the ACK.
    ASSERT_TRUE(server_acks(3106).has_value());
    ASSERT_EQ(g_out.size(), 2u);
    for (const auto& sent : g_out) {
        EXPECT_EQ(ip_info(sent)->destination, kClient.address);
        EXPECT_EQ(u32_at(sent, 24), 7021u);
        EXPECT_EQ(u32_at(sent, 28), 1106u);
        EXPECT_TRUE(transport_checksum_ok(sent));
    }
    EXPECT_EQ(payload_of(g_out[0]), 0u);
    EXPECT_EQ(payload_of(g_out[1]), 3u);
    EXPECT_EQ(client_half->held, nullptr);
    EXPECT_EQ(client_half->held_count, 0u);

    // A proxy that runs far ahead of the server: 256 segments are held, the rest not.
    g_out.clear();
    for (int i = 0; i < 300; ++i)
        EXPECT_FALSE(from_socket(1200, tcp::kAck, 0).has_value());
    const auto data = from_socket(1200, tcp::kAck | tcp::kPsh, 3);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(u32_at(*data, 28), 1106u);
    EXPECT_EQ(client_half->held_count, 256u);
    ASSERT_TRUE(server_acks(3200).has_value());
    EXPECT_EQ(g_out.size(), 256u);
    EXPECT_EQ(client_half->held_count, 0u);
}

TEST_F(ProxyPair, ARecordTakenOverByAnotherConnectionLetsGoOfWhatItHeld) {
    server_half->highest_peer_ack = 3101;
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Replicate)), ProxyResult::Done);
    EXPECT_FALSE(through(VpnTranspTransmit, kAccepted, kClient, 7021, 1106, tcp::kAck, 0).has_value());
    ASSERT_EQ(client_half->held_count, 1u);
    // The client's endpoints now reach another local socket: the record is re-linked for it.
    WriteGuard guard(g_transp.lock);
    TranspRecord templ{};
    templ.peer = kClient;
    templ.wire = kAccepted;
    templ.socket = {kAccepted.address, 9090};
    templ.interface = &lan;
    ASSERT_EQ(VpnTranspDbUpsert(templ), client_half);
    EXPECT_EQ(client_half->held, nullptr);
    EXPECT_EQ(client_half->held_count, 0u);
}

TEST_F(ProxyPair, AReplicatedPairIsHandedToTheClusterHooksAfterTheRequestThenFlushed) {
    // The driver's own hooks take the record and do nothing with it.
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Replicate)), ProxyResult::Done);

    ClusterRecorder cluster;
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Replicate)), ProxyResult::Done);
    ASSERT_EQ(cluster.codes(),
              (std::vector<std::uint32_t>{cluster_message::ProxyPair, cluster_message::Flush}));
    const auto& record = ClusterRecorder::messages()[0].bytes;
    ASSERT_EQ(record.size(), 80u);
    const auto le = [&](std::size_t at) { return wire::load<wire::le32>(record, at)->get(); };
    const auto be16 = [&](std::size_t at) { return wire::load<wire::be16>(record, at)->get(); };
    EXPECT_EQ(le(0), 1u);  // add
    // (3000 - 1000) - 100 + 100 into the server's connection; (7000 - 90000) - 20 + 20 back.
    EXPECT_EQ(le(36), 2000u);
    EXPECT_EQ(le(40), static_cast<std::uint32_t>(7000 - 90000));
    EXPECT_EQ(u32_at(record, 44), kAccepted.address);  // the first record's socket, peer, wire
    EXPECT_EQ(u32_at(record, 48), kClient.address);
    EXPECT_EQ(u32_at(record, 52), kAccepted.address);
    EXPECT_EQ(be16(56), kClient.port);
    EXPECT_EQ(be16(58), kAccepted.port);
    EXPECT_EQ(u32_at(record, 60), kOpened.address);  // the partner's socket, wire, peer
    EXPECT_EQ(u32_at(record, 64), kOpened.address);
    EXPECT_EQ(u32_at(record, 68), kServer.address);
    EXPECT_EQ(be16(72), kOpened.port);
    EXPECT_EQ(be16(74), kServer.port);
    EXPECT_EQ(le(76), g_global.tcp_idle_timeout.get());
    EXPECT_TRUE(ClusterRecorder::messages()[1].bytes.empty());

    // A pair with its own countdown is replicated later, not now; separating hands a removal.
    ClusterRecorder::messages().clear();
    auto later = request(proxy_flag::Relay);
    later.replication_countdown = 30;
    ASSERT_EQ(VpnProxyAdd(later), ProxyResult::Done);
    EXPECT_TRUE(ClusterRecorder::messages().empty());
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Separate)), ProxyResult::Done);
    ASSERT_EQ(cluster.codes(),
              (std::vector<std::uint32_t>{cluster_message::ProxyPair, cluster_message::Flush}));
    const auto& removal = ClusterRecorder::messages()[0].bytes;
    ASSERT_EQ(removal.size(), 16u);
    EXPECT_EQ(wire::load<wire::le32>(removal, 0)->get(), 3u);
    EXPECT_EQ(u32_at(removal, 4), kClient.address);
    EXPECT_EQ(u32_at(removal, 8), kAccepted.address);
    EXPECT_EQ(wire::load<wire::be16>(removal, 12)->get(), kClient.port);
    EXPECT_EQ(wire::load<wire::be16>(removal, 14)->get(), kAccepted.port);
}

TEST_F(ProxyPair, AFailoverPairIsReplicatedWhenItsCountdownRunsOutAndRemovedWhenItLeaves) {
    ClusterRecorder cluster;
    auto failover = request(proxy_flag::Replicate);
    failover.replication_countdown = 90;
    ASSERT_EQ(VpnProxyAdd(failover), ProxyResult::Done);
    ASSERT_TRUE(ClusterRecorder::messages().empty());
    const auto kinds = [&] {
        std::vector<std::uint32_t> out;
        for (const auto& m : ClusterRecorder::messages()) {
            if (m.code == cluster_message::Transparency)
                out.push_back(wire::load<wire::le32>(m.bytes, 0)->get());
            else
                EXPECT_EQ(m.code, cluster_message::Flush);
        }
        ClusterRecorder::messages().clear();
        return out;
    };
    // Each pass takes 60 s off both halves' 90; the second runs it out: the pair is marked for
    // replication, capping the proxy's acknowledgements, and added; later passes refresh it.
    VpnTranspDbCollect();
    EXPECT_EQ(kinds(), std::vector<std::uint32_t>{});
    EXPECT_EQ(server_half->sync_countdown, 30);
    EXPECT_EQ(client_half->mode & transp_mode::Replicated, 0u);
    VpnTranspDbCollect();
    EXPECT_EQ(kinds(), std::vector<std::uint32_t>{1});
    for (const TranspRecord* half : {client_half, server_half})
        EXPECT_EQ(half->mode & (transp_mode::Replicated | transp_mode::AckCapping),
                  transp_mode::Replicated | transp_mode::AckCapping);
    VpnTranspDbCollect();
    EXPECT_EQ(kinds(), std::vector<std::uint32_t>{2});

    // The client resets: its record leaves the table and the hooks are told after the lock, then
    // flushed.
    ASSERT_TRUE(through(VpnTranspReceive, kClient, kAccepted, 1101, 7021, tcp::kRst | tcp::kAck, 0));
    ASSERT_EQ(cluster.codes(),
              (std::vector<std::uint32_t>{cluster_message::Transparency, cluster_message::Flush}));
    const auto removal = ClusterRecorder::messages()[0].bytes;
    ASSERT_EQ(removal.size(), 16u);
    EXPECT_EQ(kinds(), std::vector<std::uint32_t>{3});
    EXPECT_EQ(u32_at(removal, 4), kClient.address);
    EXPECT_EQ(u32_at(removal, 8), kAccepted.address);
    EXPECT_EQ(server_half->partner, nullptr);
    VpnTranspDbCollect();
    EXPECT_EQ(kinds(), std::vector<std::uint32_t>{});
}

TEST_F(ProxyPair, AFailoverPairWithOffsetsFromAcknowledgementsIsAddedAgainWhenTheyMove) {
    ClusterRecorder cluster;
    auto failover = request(proxy_flag::Replicate | proxy_flag::OffsetsFromAcks);
    failover.replication_countdown = 60;
    ASSERT_EQ(VpnProxyAdd(failover), ProxyResult::Done);
    const auto collect = [&] {
        ClusterRecorder::messages().clear();
        VpnTranspDbCollect();
        const auto& messages = ClusterRecorder::messages();
        EXPECT_EQ(messages.size(), 2u);  // the record, then the flush
        return messages.empty() ? std::vector<std::uint8_t>{} : messages[0].bytes;
    };
    const auto le = [](const std::vector<std::uint8_t>& bytes, std::size_t at) {
        return wire::load<wire::le32>(bytes, at)->get();
    };
    // Added once the countdown runs out; the acknowledgements do not cap with these offsets.
    const auto added = collect();
    EXPECT_EQ(le(added, 0), 1u);
    EXPECT_EQ(client_half->mode & transp_mode::AckCapping, 0u);
    EXPECT_EQ(le(collect(), 0), 2u);
    // The server acknowledges 30 bytes more: the offsets move, so the pair is added again.
    server_half->highest_peer_ack += 30;
    const auto moved = collect();
    EXPECT_EQ(le(moved, 0), 1u);
    EXPECT_EQ(le(moved, 36), le(added, 36) + 30);
    EXPECT_EQ(le(collect(), 0), 2u);
}

TEST_F(ProxyPair, ControlReplicatesThePairOnlyWhenAskedTo) {
    ClusterRecorder cluster;
    ASSERT_EQ(VpnProxyControl(request(0)), ProxyResult::Done);
    EXPECT_EQ(client_half->partner, server_half);
    EXPECT_TRUE(ClusterRecorder::messages().empty());
    ASSERT_EQ(VpnProxyControl(request(proxy_flag::Replicate)), ProxyResult::Done);
    ASSERT_EQ(cluster.codes(),
              (std::vector<std::uint32_t>{cluster_message::ProxyPair, cluster_message::Flush}));
    EXPECT_EQ(wire::load<wire::le32>(ClusterRecorder::messages()[0].bytes, 36)->get(), 2000u);
    g_global.disable_kernel_proxy_mask = 8;
    ClusterRecorder::messages().clear();
    EXPECT_EQ(VpnProxyControl(request(proxy_flag::Replicate)), ProxyResult::Refused);
    EXPECT_TRUE(ClusterRecorder::messages().empty());
    g_global.disable_kernel_proxy_mask = 0;
}

TEST_F(ProxyPair, AnIcmpErrorAboutOneHalfReachesThePeerOfTheOther) {
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Relay)), ProxyResult::Done);
    // A router cannot reach the server with the relayed segment 3101 that acknowledged 90021.
    Datagram quoted;
    quoted.source = kOpened.address;
    quoted.destination = kServer.address;
    quoted.payload = tcp_segment(kOpened.port, kServer.port, 3101, 90021, tcp::kAck);
    auto body = quoted.bytes();
    body.resize(32);  // routers quote more than the 8 bytes they must
    Datagram error;
    error.source = ip4(203, 0, 113, 1);
    error.destination = kOpened.address;
    error.protocol = kIpProtocolIcmp;
    error.payload = icmp_message(kIcmpUnreachable, 1, 0, body);
    ASSERT_EQ(VpnTranspReceive(packet(error)), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 1u);
    const auto& out = g_out[0];
    EXPECT_EQ(ip_info(out)->source, kAccepted.address);
    EXPECT_EQ(ip_info(out)->destination, kClient.address);
    EXPECT_TRUE(ip_checksum_ok(out));
    const std::vector<std::uint8_t> inner(out.begin() + 28, out.end());
    EXPECT_EQ(ip_info(inner)->source, kClient.address);
    EXPECT_EQ(ip_info(inner)->destination, kAccepted.address);
    EXPECT_TRUE(ip_checksum_ok(inner));
    EXPECT_EQ(wire::load<wire::be16>(inner, 20)->get(), kClient.port);
    EXPECT_EQ(wire::load<wire::be16>(inner, 22)->get(), kAccepted.port);
    EXPECT_EQ(u32_at(inner, 24), 1101u);  // the client's own numbers
    EXPECT_EQ(u32_at(inner, 28), 7021u);
    EXPECT_EQ(internet_checksum(std::span(out).subspan(20)), 0);
}

TEST_F(ProxyPair, WithTightSpacingAResetRelayedPairGivesItsRedirectsWirePortBack) {
    g_global.tight_address_spacing = 1;
    // The proxy's connection to the server, registered on the wire port 5000; answers the
    // wire port the driver used.
    const auto redirect = [](std::uint16_t socket_port) -> std::optional<std::uint16_t> {
        const auto answer = transp_add(kServer, {kOpened.address, 5000}, {kOpened.address, socket_port});
        return answer ? std::optional<std::uint16_t>(answer->port_b.get()) : std::nullopt;
    };
    ASSERT_EQ(redirect(50002), 5000);
    TranspRecord* half = nullptr;
    {
        WriteGuard guard(g_transp.lock);
        half = VpnTranspDbFindSocket(kServer, {kOpened.address, 50002});
    }
    ASSERT_NE(half, nullptr);
    ASSERT_NE(half->mode & transp_mode::AddressSpacing, 0u);
    half->peer_isn = 90000;
    half->wire_isn = 3000;
    half->state = transp_state::Established;
    half->last_socket_ack = 90021;
    auto pair = request(proxy_flag::Relay);
    pair.second_socket_port = 50002;
    ASSERT_EQ(VpnProxyAdd(pair), ProxyResult::Done);

    // The server resets at the client's next byte: its half joins, the reset goes on to the
    // client, and the half leaves the table.
    ASSERT_EQ(arrive(kServer, {kOpened.address, 5000}, 90021, 3101, tcp::kRst | tcp::kAck, 0),
              Verdict::Taken);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0][33] & tcp::kRst, tcp::kRst);
    EXPECT_EQ(client_half->partner, nullptr);
    EXPECT_EQ(redirect(50003), 5000);
}

TEST_F(ProxyPair, MissingRecordsAndForeignPartnersAreRefusedAndSeparatingClearsTheRelay) {
    auto missing = request(proxy_flag::Relay);
    missing.second_peer_port = 81;
    EXPECT_EQ(VpnProxyAdd(missing), ProxyResult::Refused);
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Relay)), ProxyResult::Done);
    TranspRecord* third = add({ip4(198, 51, 100, 10), 80}, {ip4(192, 0, 2, 2), 50001}, 1, 1);
    auto foreign = request(proxy_flag::Relay);
    foreign.second_peer = ip4(198, 51, 100, 10);
    foreign.second_socket_port = 50001;
    EXPECT_EQ(VpnProxyAdd(foreign), ProxyResult::PairedElsewhere);
    EXPECT_EQ(third->partner, nullptr);
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Separate)), ProxyResult::Done);
    EXPECT_EQ(client_half->mode & transp_mode::Relay, 0u);
    g_global.disable_kernel_proxy_mask = 4;
    EXPECT_EQ(VpnProxyAdd(request(proxy_flag::Relay)), ProxyResult::Refused);
    g_global.disable_kernel_proxy_mask = 0;
}

}  // namespace
}  // namespace korvell::engine::iptest
