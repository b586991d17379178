#include "lib/libuser/random.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "test_install.h"

namespace korvell::user {
namespace {

// An independent model of the pool's mixing, on OpenSSL's MD5 and the test clock's fixed time.
void reference_md5(const std::vector<std::uint8_t>& input, std::uint8_t digest[16]) {
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr), 1);
}

struct model {
    std::array<std::uint8_t, kRandomPoolSize> pool{};
    std::uint32_t counter = 0;

    static std::vector<std::uint8_t> le32(std::uint32_t v) {
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    }
    void mix(const std::vector<std::uint8_t>& data, std::uint32_t seconds) {
        std::vector<std::uint8_t> input = le32(seconds);
        const auto zero = le32(0);
        input.insert(input.end(), zero.begin(), zero.end());
        input.insert(input.end(), data.begin(), data.end());
        input.insert(input.end(), pool.begin(), pool.end());
        std::uint8_t digest[16];
        reference_md5(input, digest);
        std::memmove(pool.data() + 16, pool.data(), 32);
        std::memcpy(pool.data(), digest, 16);
    }
    std::array<std::uint32_t, 4> block() {
        std::vector<std::uint8_t> input(pool.begin(), pool.end());
        const auto c = le32(counter);
        input.insert(input.end(), c.begin(), c.end());
        std::uint8_t digest[16];
        reference_md5(input, digest);
        std::array<std::uint32_t, 4> words{};
        std::memcpy(words.data(), digest, 16);  // little-endian host
        return words;
    }
};

struct counted_sources {
    int timings = 0;
    std::uint32_t pid = 4321;
};

random_sources fixed_sources(counted_sources& counts) {
    return {
        .process_id = [&counts] { return counts.pid; },
        .host_id = [] { return 0x01020304u; },
        .addresses = [] { return std::vector<std::uint32_t>{}; },
        .disk_timing = [&counts](std::span<std::uint8_t>) { ++counts.timings; },
        .system_random =
            [](std::span<std::uint8_t> out) {
                std::fill(out.begin(), out.end(), std::uint8_t{0xAB});
                return true;
            },
    };
}

TEST(RandomPool, FiveDrawsSeedOnceAndUseOneBlockThenTheNext) {
    const std::uint32_t now = 2'000'000;
    test::set_time(now);
    counted_sources counts;
    random_pool pool(fixed_sources(counts));
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 5; ++i)
        words.push_back(pool.draw(kRandomStirMask, kRandomProcess));

    model m;
    m.mix(std::vector<std::uint8_t>(kRandomSampleSize, 0), now);
    m.mix(model::le32(4321), now);
    m.mix(model::le32(0x01020304), now);
    m.mix(std::vector<std::uint8_t>(32, 0xAB), now);
    m.mix({}, now);
    m.counter = 2;  // one for the seeding, one for the first block
    const auto first = m.block();
    m.counter = 3;
    const auto second = m.block();
    EXPECT_EQ(words, (std::vector<std::uint32_t>{first[0], first[1], first[2], first[3], second[0]}));
    EXPECT_EQ(counts.timings, 0);
}

TEST(RandomPool, KeyMaterialTimesDiskWritesOnceAndAChildReseeds) {
    counted_sources counts;
    random_pool pool(fixed_sources(counts));
    pool.draw(kRandomStirMask, kRandomProcess);
    const std::uint32_t a = pool.draw(kRandomStirMask, kRandomKeyMaterial);
    pool.draw(kRandomStirMask, kRandomKeyMaterial);
    EXPECT_EQ(counts.timings, 1);
    // A child process (another id) must not continue the parent's block.
    random_pool twin(fixed_sources(counts));
    twin.draw(kRandomStirMask, kRandomProcess);
    twin.draw(kRandomStirMask, kRandomKeyMaterial);
    counts.pid = 9999;
    EXPECT_NE(twin.draw(kRandomStirMask, kRandomKeyMaterial), a);
}

TEST(RandomPool, AddedDataChangesTheNextBlock) {
    test::set_time(2'000'000);
    counted_sources counts;
    random_pool plain(fixed_sources(counts)), mixed(fixed_sources(counts));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(plain.draw(kRandomStirMask, kRandomProcess), mixed.draw(kRandomStirMask, kRandomProcess));
    const std::uint8_t data[] = {1, 2, 3};
    mixed.add(data);
    EXPECT_NE(plain.draw(kRandomStirMask, kRandomProcess), mixed.draw(kRandomStirMask, kRandomProcess));
}

TEST(RandomPool, DiskTimingFillsTheSample) {
    std::array<std::uint8_t, 16> sample{};
    disk_write_timing(sample);
    EXPECT_NE(sample, (std::array<std::uint8_t, 16>{}));
}

TEST(HostId, IsStableAndComesFromTheMachineId) {
    EXPECT_EQ(gethostid(), gethostid());
    EXPECT_NE(gethostid(), 0u);  // the build machine has a machine id
}

}  // namespace
}  // namespace korvell::user
