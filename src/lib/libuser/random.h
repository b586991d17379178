// The random pool for key material and other unpredictable choices: 48 bytes stirred with MD5,
// seeded from the process, the host, its addresses and the system's random source, and for key
// material also from the timing of forced disk writes. Also the host id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "lib/libuser/lock.h"

namespace korvell::user {

inline constexpr std::size_t kRandomPoolSize = 48;
inline constexpr std::size_t kRandomSampleSize = 256;

// Strengths that callers ask for: process data alone, or with disk-write timing (key material).
inline constexpr int kRandomProcess = 1;
inline constexpr int kRandomKeyMaterial = 2;
// The stir mask of key material: the pool is stirred with the time once every 1024 blocks.
inline constexpr std::uint32_t kRandomStirMask = 1023;

// Where a pool takes its seed; a test replaces them to make a pool predictable.
struct random_sources {
    std::function<std::uint32_t()> process_id;
    std::function<std::uint32_t()> host_id;
    std::function<std::vector<std::uint32_t>()> addresses;  // one IPv4 address per interface
    std::function<void(std::span<std::uint8_t>)> disk_timing;
    std::function<bool(std::span<std::uint8_t>)> system_random;
};
random_sources default_random_sources();

class random_pool {
  public:
    explicit random_pool(random_sources sources = default_random_sources());
    random_pool(const random_pool&) = delete;
    random_pool& operator=(const random_pool&) = delete;

    std::uint32_t draw(std::uint32_t stir_mask, int strength);
    void add(std::span<const std::uint8_t> data);

  private:
    void mix(std::span<const std::uint8_t> data);
    void seed(int strength);

    random_sources sources_;
    mutex_t mutex_;
    std::uint8_t pool_[kRandomPoolSize]{};
    std::uint32_t block_[4]{};
    int next_word_ = 4;  // 4: the block is used up
    std::uint32_t counter_ = 0;
    int strength_ = 0;
    std::int64_t owner_pid_ = -1;
};

// The process's pool; never destroyed, so threads may draw while the process ends.
random_pool& process_random_pool();

std::uint32_t crypt_random(std::uint32_t stir_mask, int strength);

// A stable 32-bit id of this machine, the same for every account: from the machine id; 0 when
// the machine has none.
std::uint32_t gethostid();

// Fills the sample with the timing of forced disk writes, 4 bytes a write, for at most 1.5 s.
void disk_write_timing(std::span<std::uint8_t> sample);

}  // namespace korvell::user
