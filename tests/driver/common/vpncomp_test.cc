// The driver's IP compression against the tunnel daemon's: what one side compresses the other
// expands, for Deflate and LZS, and the driver's refusals of IPComp packets it must not expand.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/vpncomp.h"
#include "driver/common/vpnstats.h"
#include "engine_fixture.h"
#include "kits/lzs/lzs.h"
#include "lib/libvpn/ipcomp.h"

namespace korvell::engine::test {
namespace {

constexpr std::uint16_t kDeflate = 2;
constexpr std::uint16_t kLzs = 3;

// Text-like bytes that both algorithms shrink.
std::vector<std::uint8_t> Compressible(std::size_t size) {
    static constexpr char kText[] = "GET /index.html HTTP/1.1\r\nHost: protected.example\r\n";
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(kText[i % (sizeof(kText) - 1)]);
    return bytes;
}

// Bytes that neither algorithm shrinks.
std::vector<std::uint8_t> Incompressible(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x9E3779B9;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

class DriverIpcomp : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        interface.mtu = 1500;
    }

    // A UDP datagram (protocol 17) carrying the payload.
    VpnPacket* Datagram(const std::vector<std::uint8_t>& payload, std::uint16_t flags_offset = 0) {
        auto* packet =
            MakeIpPacket(static_cast<std::uint32_t>(20 + payload.size()), kIpProtocolUdp, flags_offset);
        std::memcpy(packet->data + 20, payload.data(), payload.size());
        packet->interface = &interface;
        return packet;
    }
    vpn::TunnelSa Sa(std::uint16_t algorithm, std::uint32_t options = 0) {
        vpn::TunnelSa sa{};
        sa.compression = algorithm;
        sa.cpi = algorithm;
        std::memcpy(reinterpret_cast<std::uint8_t*>(&sa) + ipcomp_sa::kOptionOffset, &options,
                    sizeof(options));
        return sa;
    }
    // The daemon's IPComp packet of the datagram, as a driver packet.
    VpnPacket* DaemonCompressed(const std::vector<std::uint8_t>& payload, std::uint16_t algorithm,
                                std::uint16_t cpi) {
        auto* clear = Datagram(payload);
        std::vector<std::uint8_t> buffer(clear->data, clear->data + clear->length);
        SysPacketFree(clear);
        const auto result =
            daemon.compress(buffer, buffer.size(), static_cast<vpn::IpcompAlgorithm>(algorithm), cpi);
        EXPECT_EQ(result.status, vpn::IpcompStatus::Compressed);
        auto* packet = SysPacketFromBuffer(std::span(buffer).first(result.length));
        packet->interface = &interface;
        return packet;
    }
    static std::uint16_t Word(const VpnPacket& packet, std::size_t at) {
        return static_cast<std::uint16_t>((packet.data[at] << 8) | packet.data[at + 1]);
    }

    Interface interface;
    vpn::Ipcomp daemon{vpn::IpcompSettings{}};
};

TEST_F(DriverIpcomp, WhatEachSideCompressesTheOtherExpands) {
    for (const std::uint16_t algorithm : {kDeflate, kLzs}) {
        SCOPED_TRACE(algorithm);
        const auto payload = Compressible(1200);

        // Driver out, daemon in.
        auto* packet = Datagram(payload);
        auto sa = Sa(algorithm);
        VpnCompress(*packet, sa);
        ASSERT_EQ(packet->data[9], kIpProtocolIpcomp);
        EXPECT_LT(packet->length, 20 + payload.size());
        EXPECT_EQ(Word(*packet, 2), packet->length);
        EXPECT_EQ(VpnChecksum(packet->bytes().first(20)), 0);
        EXPECT_EQ(packet->data[20], kIpProtocolUdp);
        EXPECT_EQ(Word(*packet, 22), algorithm);
        std::vector<std::uint8_t> buffer(packet->data, packet->data + packet->length);
        buffer.resize(vpn::kIpcompBufferSize);
        const auto expanded =
            daemon.expand(buffer, packet->length, static_cast<vpn::IpcompAlgorithm>(algorithm), algorithm);
        ASSERT_EQ(expanded.status, vpn::IpcompStatus::Expanded);
        ASSERT_EQ(expanded.length, 20 + payload.size());
        EXPECT_EQ(buffer[9], kIpProtocolUdp);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin() + 20));
        SysPacketFree(packet);

        // Daemon out, driver in.
        packet = DaemonCompressed(payload, algorithm, algorithm);
        ASSERT_EQ(VpnIpcompDecompress(packet, sa, true), DropReason::NoErr);
        ASSERT_EQ(packet->length, 20 + payload.size());
        EXPECT_EQ(Word(*packet, 2), packet->length);
        EXPECT_EQ(packet->data[9], kIpProtocolUdp);
        EXPECT_EQ(VpnChecksum(packet->bytes().first(20)), 0);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet->data + 20));
        SysPacketFree(packet);
    }
    EXPECT_EQ(g_crypto.kernel_compressed_packets.get(), 2u);
    EXPECT_EQ(g_crypto.kernel_decompressed_packets.get(), 2u);
}

TEST_F(DriverIpcomp, TriesOnlyPayloadsOfNinetyBytesOrMoreAndEachPacketOnce) {
    auto sa = Sa(kDeflate);
    auto* short_one = Datagram(Compressible(89));
    VpnCompress(*short_one, sa);
    EXPECT_EQ(short_one->data[9], kIpProtocolUdp);
    auto* tried = Datagram(Compressible(90));
    VpnCompress(*tried, sa);
    EXPECT_EQ(tried->data[9], kIpProtocolIpcomp);
    // A packet met again (a second pass of the path) is not compressed twice.
    auto* again = Datagram(Compressible(500));
    again->compression_tried = true;
    VpnCompress(*again, sa);
    EXPECT_EQ(again->data[9], kIpProtocolUdp);
    for (auto* packet : {short_one, tried, again})
        SysPacketFree(packet);
}

TEST_F(DriverIpcomp, AnIncompressiblePacketWithTheSkipRuleSpareTheNextFive) {
    for (const std::uint16_t algorithm : {kDeflate, kLzs}) {
        SCOPED_TRACE(algorithm);
        auto sa = Sa(algorithm, ipcomp_sa::kOptionSkipRule);
        auto* noise = Datagram(Incompressible(600));
        const std::vector<std::uint8_t> before(noise->data, noise->data + noise->length);
        VpnCompress(*noise, sa);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), noise->data, noise->data + noise->length));
        EXPECT_EQ(sa.swipe_type, 5);
        SysPacketFree(noise);
        for (int i = 0; i < 6; ++i) {
            auto* packet = Datagram(Compressible(600));
            VpnCompress(*packet, sa);
            EXPECT_EQ(packet->data[9], i < 5 ? kIpProtocolUdp : kIpProtocolIpcomp) << i;
            SysPacketFree(packet);
        }
    }
    // Without the option bit nothing is skipped.
    auto sa = Sa(kDeflate);
    auto* noise = Datagram(Incompressible(600));
    VpnCompress(*noise, sa);
    EXPECT_EQ(sa.swipe_type, 0);
    SysPacketFree(noise);
}

TEST_F(DriverIpcomp, RefusesWhatItMustNotExpand) {
    const auto payload = Compressible(400);
    // CPI 3 (LZS) on a Deflate direction: refused under the strict check, expanded without it.
    auto* lzs_cpi = DaemonCompressed(payload, kDeflate, kLzs);
    EXPECT_EQ(VpnIpcompDecompress(lzs_cpi, Sa(kDeflate), true), DropReason::TunnelIncorrectIpcompAlg);
    EXPECT_EQ(lzs_cpi->data[9], kIpProtocolIpcomp);
    EXPECT_EQ(VpnIpcompDecompress(lzs_cpi, Sa(kDeflate), false), DropReason::NoErr);
    SysPacketFree(lzs_cpi);

    struct Case {
        const char* name;
        std::uint16_t flags_offset;
        std::uint16_t algorithm;
        bool interface;
        DropReason reason;
    } cases[] = {
        {"first fragment", kIpMoreFragments, kDeflate, true, DropReason::TunnelIpcompUnexpected},
        {"later fragment", 100, kDeflate, true, DropReason::TunnelIpcompUnexpected},
        {"no algorithm", 0, 0, true, DropReason::TunnelUnknownIpcompAlg},
        {"no interface", 0, kDeflate, false, DropReason::TunnelIpcompNotSupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* packet = DaemonCompressed(payload, kDeflate, kDeflate);
        packet->data[6] = static_cast<std::uint8_t>(c.flags_offset >> 8);
        packet->data[7] = static_cast<std::uint8_t>(c.flags_offset);
        if (!c.interface)
            packet->interface = nullptr;
        const std::uint32_t length = packet->length;
        EXPECT_EQ(VpnIpcompDecompress(packet, Sa(c.algorithm), false), c.reason);
        EXPECT_EQ(packet->length, length);
        SysPacketFree(packet);
    }

    // Garbage after the IPComp header.
    for (const std::uint16_t algorithm : {kDeflate, kLzs}) {
        auto* packet = DaemonCompressed(payload, algorithm, algorithm);
        std::memset(packet->data + 24, 0xFF, packet->length - 24);
        EXPECT_EQ(VpnIpcompDecompress(packet, Sa(algorithm), true), DropReason::TunnelDecompressionFailed)
            << algorithm;
        SysPacketFree(packet);
    }

    // LZS data that goes on behind its end marker.
    g_global.unusual_paths = 0;
    auto* whole = DaemonCompressed(payload, kLzs, kLzs);
    auto* longer = MakeIpPacket(whole->length + 1, kIpProtocolIpcomp);
    std::memcpy(longer->data + 20, whole->data + 20, whole->length - 20);
    longer->data[whole->length] = 0x5A;
    longer->interface = &interface;
    EXPECT_EQ(VpnIpcompDecompress(longer, Sa(kLzs), true), DropReason::TunnelDecompressionFailed);
    EXPECT_EQ(longer->data[9], kIpProtocolIpcomp);
    EXPECT_NE(g_global.unusual_paths & (1u << static_cast<unsigned>(UnusualPath::LzsDecompressFailed)), 0u);
    EXPECT_EQ(VpnIpcompDecompress(whole, Sa(kLzs), true), DropReason::NoErr);
    for (auto* packet : {whole, longer})
        SysPacketFree(packet);
}

// What the interception trace is shown after decompression, and a packet that it keeps.
TEST_F(DriverIpcomp, TheInterceptionTraceSeesEachDecompressedPacket) {
    static std::vector<std::vector<std::uint8_t>> seen;
    static bool keep = false;
    seen.clear();
    auto& hooks = VpnIpHooks();
    const auto saved = hooks.lea_trace;
    hooks.lea_trace = [](VpnPacket* packet) {
        seen.emplace_back(packet->data, packet->data + packet->length);
        if (!keep)
            return Verdict::Pass;
        SysPacketFree(packet);
        return Verdict::Taken;
    };
    const auto payload = Compressible(700);
    for (const std::uint16_t algorithm : {kDeflate, kLzs}) {
        SCOPED_TRACE(algorithm);
        auto* packet = DaemonCompressed(payload, algorithm, algorithm);
        ASSERT_EQ(VpnIpcompDecompress(packet, Sa(algorithm), true), DropReason::NoErr);
        ASSERT_NE(packet, nullptr);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), std::vector<std::uint8_t>(packet->data, packet->data + packet->length));
        EXPECT_EQ(seen.back().size(), 20 + payload.size());
        EXPECT_EQ(seen.back()[9], kIpProtocolUdp);
        SysPacketFree(packet);
    }
    EXPECT_EQ(seen.size(), 2u);

    // A refused packet is not shown.
    auto* bad = DaemonCompressed(payload, kDeflate, kDeflate);
    std::memset(bad->data + 24, 0xFF, bad->length - 24);
    EXPECT_EQ(VpnIpcompDecompress(bad, Sa(kDeflate), true), DropReason::TunnelDecompressionFailed);
    SysPacketFree(bad);
    EXPECT_EQ(seen.size(), 2u);

    // One that the trace could not copy it has dropped: the caller holds nothing.
    keep = true;
    auto* kept = DaemonCompressed(payload, kLzs, kLzs);
    EXPECT_EQ(VpnIpcompDecompress(kept, Sa(kLzs), true), DropReason::NoErr);
    EXPECT_EQ(kept, nullptr);
    EXPECT_EQ(seen.size(), 3u);
    keep = false;
    hooks.lea_trace = saved;
}

// Output that would not fit an IP datagram is refused, not wrapped into a short total length.
TEST_F(DriverIpcomp, RefusesAnExpansionPastAnIpDatagram) {
    for (const std::size_t inner : {std::size_t{65515}, std::size_t{65516}, std::size_t{67000}}) {
        const std::vector<std::uint8_t> zeros(inner, 0);
        for (const std::uint16_t algorithm : {kDeflate, kLzs}) {
            SCOPED_TRACE(::testing::Message() << inner << " bytes, algorithm " << algorithm);
            std::vector<std::uint8_t> compressed(70000);
            std::size_t size = 0;
            if (algorithm == kDeflate) {
                uLongf length = compressed.size();
                ASSERT_EQ(compress(compressed.data(), &length, zeros.data(), zeros.size()), Z_OK);
                size = length;
            } else {
                lzs::Scratch scratch;
                lzs::init_history(scratch);
                lzs::Stream stream{zeros.data(), zeros.size(), compressed.data(), compressed.size()};
                ASSERT_NE(lzs::compress(scratch, stream, lzs::SourceFlush | lzs::DestinationFlush, 8) &
                              lzs::Flushed,
                          0u);
                size = compressed.size() - stream.destination_count;
            }
            auto* packet = MakeIpPacket(static_cast<std::uint32_t>(24 + size), kIpProtocolIpcomp);
            packet->data[20] = kIpProtocolUdp;
            packet->data[23] = static_cast<std::uint8_t>(algorithm);
            std::memcpy(packet->data + 24, compressed.data(), size);
            packet->interface = &interface;
            const auto reason = VpnIpcompDecompress(packet, Sa(algorithm), true);
            if (20 + inner <= 65535) {
                ASSERT_EQ(reason, DropReason::NoErr);
                EXPECT_EQ(packet->length, 20 + inner);
                EXPECT_EQ(Word(*packet, 2), 20 + inner);
            } else {
                EXPECT_EQ(reason, DropReason::TunnelIpcompTooBig);
                EXPECT_EQ(packet->data[9], kIpProtocolIpcomp);
            }
            SysPacketFree(packet);
        }
    }
}

}  // namespace
}  // namespace korvell::engine::test
