#include "lib/libvpn/ipcomp.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "lib/libvpn/ip.h"

namespace korvell::vpn {
namespace {

constexpr std::uint8_t kUdp = 17;
constexpr std::uint16_t kNegotiatedCpi = 0x1234;

// An IPv4 packet with a 20-byte header and the given payload, in a buffer with room to grow.
std::vector<std::uint8_t> packet(std::span<const std::uint8_t> payload, std::size_t room = 0x10020) {
    std::vector<std::uint8_t> p(room, 0xEE);
    const std::uint8_t header[20] = {0x45, 0, 0,   0, 0x12, 0x34, 0x40, 0,  64,  kUdp,
                                     0,    0, 192, 0, 2,    2,    198,  51, 100, 1};
    std::copy(std::begin(header), std::end(header), p.begin());
    std::copy(payload.begin(), payload.end(), p.begin() + 20);
    ip::put16(p, ip::kTotalLengthAt, static_cast<std::uint16_t>(20 + payload.size()));
    ip::set_header_checksum(std::span(p).first(20));
    return p;
}

std::vector<std::uint8_t> repetitive(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>("korvell "[i % 8]);
    return v;
}

std::vector<std::uint8_t> noise(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 2463534242U;
    for (auto& b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

TEST(Ipcomp, CompressesAndExpandsBackToTheSamePacketWithEitherAlgorithm) {
    for (const auto algorithm : {IpcompAlgorithm::Deflate, IpcompAlgorithm::Lzs}) {
        Ipcomp ipcomp({});
        const auto payload = repetitive(1400);
        auto p = packet(payload);
        const auto original = std::vector<std::uint8_t>(p.begin(), p.begin() + 1420);

        const auto out = ipcomp.compress(p, 1420, algorithm, kNegotiatedCpi);
        ASSERT_EQ(out.status, IpcompStatus::Compressed);
        EXPECT_LT(out.length, 200U);
        EXPECT_EQ(p[ip::kProtocolAt], ip::kProtocolIpcomp);
        EXPECT_EQ(ip::get16(p, ip::kTotalLengthAt), out.length);
        EXPECT_EQ(ip::internet_checksum(std::span(p).first(20)), 0);
        EXPECT_EQ(p[20], kUdp);  // next header
        EXPECT_EQ(p[21], 0);     // flags
        EXPECT_EQ(ip::get16(p, 22), kNegotiatedCpi);
        if (algorithm == IpcompAlgorithm::Deflate) {
            EXPECT_EQ(p[24], 0x78);  // zlib's stream header
        }

        const auto back = ipcomp.expand(p, out.length, algorithm, kNegotiatedCpi);
        ASSERT_EQ(back.status, IpcompStatus::Expanded);
        ASSERT_EQ(back.length, 1420U);
        EXPECT_TRUE(std::equal(original.begin(), original.end(), p.begin()));
    }
}

TEST(Ipcomp, SendsShortOrIncompressiblePayloadsAsTheyAre) {
    Ipcomp ipcomp({});
    auto short_one = packet(repetitive(89));
    EXPECT_EQ(ipcomp.compress(short_one, 109, IpcompAlgorithm::Deflate, 1).status,
              IpcompStatus::SentUncompressed);
    auto ninety = packet(repetitive(90));
    EXPECT_EQ(ipcomp.compress(ninety, 110, IpcompAlgorithm::Deflate, 1).status, IpcompStatus::Compressed);
    auto random = packet(noise(90));
    EXPECT_EQ(ipcomp.compress(random, 110, IpcompAlgorithm::Lzs, 1).status, IpcompStatus::SentUncompressed);
    EXPECT_EQ(random[ip::kProtocolAt], kUdp);
    EXPECT_EQ(ipcomp.compress(random, 110, static_cast<IpcompAlgorithm>(7), 1).status,
              IpcompStatus::UnknownAlgorithm);
}

// An LZS datagram written out by hand: literals 'A', 'B', a string of six at offset 2, the end marker.
TEST(Ipcomp, ExpandsAHandWrittenLzsDatagram) {
    const std::uint8_t body[] = {kUdp, 0, 0, 3, 0x20, 0x90, 0xB0, 0x5B, 0x80};
    auto p = packet(body);
    p[ip::kProtocolAt] = ip::kProtocolIpcomp;
    Ipcomp ipcomp({});
    const auto r = ipcomp.expand(p, 20 + sizeof body, IpcompAlgorithm::Lzs, kNegotiatedCpi);
    ASSERT_EQ(r.status, IpcompStatus::Expanded);
    EXPECT_EQ(std::string(p.begin() + 20, p.begin() + 28), "ABABABAB");
    EXPECT_EQ(p[ip::kProtocolAt], kUdp);
    EXPECT_EQ(ip::get16(p, ip::kTotalLengthAt), 28);
    EXPECT_EQ(ip::internet_checksum(std::span(p).first(20)), 0);
}

TEST(Ipcomp, RefusesAForeignCpiAndAWrongWellKnownOneOnlyUnderTheStrictCheck) {
    const auto payload = repetitive(400);
    for (const bool strict : {true, false}) {
        Ipcomp ipcomp({.strict_decompression_check = strict});
        auto p = packet(payload);
        const auto out = ipcomp.compress(p, 420, IpcompAlgorithm::Lzs, kNegotiatedCpi);
        ASSERT_EQ(out.status, IpcompStatus::Compressed);

        auto foreign = p;
        ip::put16(foreign, 22, kNegotiatedCpi + 1);
        EXPECT_EQ(ipcomp.expand(foreign, out.length, IpcompAlgorithm::Lzs, kNegotiatedCpi).status,
                  IpcompStatus::CpiMismatch);

        auto deflate_cpi = p;
        ip::put16(deflate_cpi, 22, static_cast<std::uint16_t>(IpcompAlgorithm::Deflate));
        EXPECT_EQ(ipcomp.expand(deflate_cpi, out.length, IpcompAlgorithm::Lzs, kNegotiatedCpi).status,
                  strict ? IpcompStatus::AlgorithmMismatch : IpcompStatus::Expanded);
    }
}

TEST(Ipcomp, DropsDamagedTruncatedAndOversizedDatagrams) {
    Ipcomp ipcomp({});
    const auto payload = repetitive(3000);
    auto p = packet(payload);
    const auto out = ipcomp.compress(p, 3020, IpcompAlgorithm::Deflate, kNegotiatedCpi);
    ASSERT_EQ(out.status, IpcompStatus::Compressed);

    auto cut = p;
    EXPECT_EQ(ipcomp.expand(cut, out.length - 3, IpcompAlgorithm::Deflate, kNegotiatedCpi).status,
              IpcompStatus::ExpandFailed);
    EXPECT_EQ(ipcomp.expand(cut, 22, IpcompAlgorithm::Deflate, kNegotiatedCpi).status,
              IpcompStatus::Malformed);
    auto flipped = p;
    flipped[30] ^= 0x40;
    EXPECT_EQ(ipcomp.expand(flipped, out.length, IpcompAlgorithm::Deflate, kNegotiatedCpi).status,
              IpcompStatus::ExpandFailed);
    // Room for the header and 2999 bytes only.
    auto small = std::vector<std::uint8_t>(p.begin(), p.begin() + 3019);
    EXPECT_EQ(ipcomp.expand(small, out.length, IpcompAlgorithm::Deflate, kNegotiatedCpi).status,
              IpcompStatus::TooLong);
}

TEST(Ipcomp, TakesAnOutOfRangeDeflateLevelAsTheDefault) {
    Ipcomp twelve({.deflate_level = 12});
    Ipcomp standard({.deflate_level = -1});
    const auto payload = repetitive(5000);
    std::vector<std::uint8_t> a(6000), b(6000);
    EXPECT_EQ(twelve.deflate_compress(payload, a), standard.deflate_compress(payload, b));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

TEST(BufferPool, KeepsOnlyTheConfiguredNumberOfIdleBuffers) {
    BufferPool pool("ipcomp.buffer", 64, 2);
    {
        auto a = pool.take();
        auto b = pool.take();
        auto c = pool.take();
        ASSERT_TRUE(a && b && c);
        EXPECT_NE(a.data().data(), b.data().data());
        EXPECT_EQ(pool.in_use(), 3);
        EXPECT_EQ(pool.entries(), 3);
    }
    EXPECT_EQ(pool.in_use(), 0);
    EXPECT_EQ(pool.entries(), 2);
    auto again = pool.take();
    EXPECT_EQ(pool.entries(), 2);
    again.discard();
    EXPECT_EQ(pool.entries(), 1);
}

TEST(BufferPool, GivesEachOfManyThreadsABufferOfItsOwn) {
    BufferPool pool("ipcomp.buffer", 16, 2);
    constexpr int kThreads = 6;
    std::barrier all_holding(kThreads);
    std::vector<std::thread> threads;
    std::vector<std::uint8_t*> seen(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto lease = pool.take();
            seen[t] = lease.data().data();
            all_holding.arrive_and_wait();
        });
    for (auto& t : threads)
        t.join();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(pool.entries(), 2);
}

}  // namespace
}  // namespace korvell::vpn
