#include "lib/libuser/random.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "lib/libuser/clock.h"
#include "lib/libuser/config.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/md5.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/machine.h"
#include "platform/self.h"

namespace korvell::user {
namespace {

constexpr std::size_t kDiskBlockSize = 1024;
constexpr std::size_t kDiskRewindEvery = 2048;
constexpr auto kDiskTimingLimit = std::chrono::microseconds(1'500'000);
constexpr std::uint8_t kDiskFill = 'P';
// Bytes of the system's random source mixed into every seeding.
constexpr std::size_t kSystemRandomSize = 32;

void put_le32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::array<std::uint8_t, 4> le32_bytes(std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes{};
    put_le32(bytes.data(), value);
    return bytes;
}

}  // namespace

random_sources default_random_sources() {
    return {
        .process_id = [] { return platform::current_process_id(); },
        .host_id = [] { return gethostid(); },
        .addresses =
            [] {
                std::vector<std::uint32_t> addresses;
                ifaddrlist(addresses);
                return addresses;
            },
        .disk_timing = disk_write_timing,
        .system_random = [](std::span<std::uint8_t> out) { return platform::random_bytes(out); },
    };
}

random_pool::random_pool(random_sources sources) : sources_(std::move(sources)) {}

// The new pool is MD5(time, data, pool) followed by the first 32 bytes of the old pool.
void random_pool::mix(std::span<const std::uint8_t> data) {
    timeval now{};
    clock_gettimeofday(&now);
    std::uint8_t time_bytes[8];
    put_le32(time_bytes, static_cast<std::uint32_t>(now.tv_sec));
    put_le32(time_bytes + 4, static_cast<std::uint32_t>(now.tv_usec));
    Md5 md5;
    md5.update(time_bytes);
    md5.update(data);
    md5.update(pool_);
    const md5_digest digest = md5.finish();
    std::memmove(pool_ + kMd5DigestSize, pool_, kRandomPoolSize - kMd5DigestSize);
    std::memcpy(pool_, digest.data(), kMd5DigestSize);
}

void random_pool::seed(int strength) {
    const std::uint32_t pid = sources_.process_id();
    const std::uint32_t host = sources_.host_id();
    const std::vector<std::uint32_t> addresses = sources_.addresses();
    std::array<std::uint8_t, kRandomSampleSize> sample{};
    if (strength >= kRandomKeyMaterial)
        sources_.disk_timing(sample);
    mix(sample);
    mix(le32_bytes(pid));
    mix(le32_bytes(host));
    if (!addresses.empty()) {
        std::vector<std::uint8_t> bytes(addresses.size() * 4);
        for (std::size_t i = 0; i < addresses.size(); ++i)
            std::memcpy(bytes.data() + 4 * i, &addresses[i], 4);  // as stored: network order
        mix(bytes);
    }
    // The system's own random bytes, so that a pool never rests on guessable data alone.
    std::array<std::uint8_t, kSystemRandomSize> system{};
    if (sources_.system_random(system))
        mix(system);
    mix({});
    strength_ = strength;
    ++counter_;
}

std::uint32_t random_pool::draw(std::uint32_t stir_mask, int strength) {
    std::scoped_lock hold(mutex_);
    const std::uint32_t pid = sources_.process_id();
    if (owner_pid_ != static_cast<std::int64_t>(pid)) {
        owner_pid_ = pid;
        if (counter_ != 0)
            mix(le32_bytes(pid));
        next_word_ = 4;
    }
    if (strength_ < strength)
        seed(strength);
    if (next_word_ >= 4) {
        ++counter_;
        if ((counter_ & stir_mask) == 0)
            mix({});
        std::uint8_t counter_bytes[4];
        put_le32(counter_bytes, counter_);
        Md5 md5;
        md5.update(pool_);
        md5.update(counter_bytes);
        const md5_digest block = md5.finish();
        for (int i = 0; i < 4; ++i)
            block_[i] = get_le32(block.data() + 4 * i);
        next_word_ = 0;
    }
    return block_[next_word_++];
}

void random_pool::add(std::span<const std::uint8_t> data) {
    std::scoped_lock hold(mutex_);
    mix(data);
}

random_pool& process_random_pool() {
    static random_pool* pool = new random_pool;
    return *pool;
}

std::uint32_t crypt_random(std::uint32_t stir_mask, int strength) {
    return process_random_pool().draw(stir_mask, strength);
}

std::uint32_t gethostid() {
    const auto id = platform::machine_id();
    if (!id)
        return 0;
    const md5_digest digest = Md5().update(*id).finish();
    return get_le32(digest.data());
}

void disk_write_timing(std::span<std::uint8_t> sample) {
    const auto file = platform::ScratchFile::create();
    if (!file)
        return;
    const auto start = std::chrono::steady_clock::now();
    std::array<std::uint8_t, kDiskBlockSize> block{};
    block.fill(kDiskFill);
    std::size_t remaining = sample.size() & ~std::size_t{3};
    std::size_t at = 0;
    auto now = start;
    while (remaining > 0) {
        if (remaining % kDiskRewindEvery == 0)
            file->rewind();
        file->write_synced(block);
        now = std::chrono::steady_clock::now();
        const auto ticks = static_cast<std::uint32_t>(now.time_since_epoch().count());
        put_le32(sample.data() + at, ticks);
        at += 4;
        remaining -= 4;
        if (now - start > kDiskTimingLimit)
            break;
    }
    if (config_get_flag("random.init_msg", false)) {
        const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        detail::report({.event = msg::event::RandomSeeded,
                        .reason = msg::reason::BadValue,
                        .text = {},
                        .system_error = -1,
                        .code = msg::reason::Notice,
                        .args = {{msg::param::Milliseconds, static_cast<std::int32_t>(taken)}}});
    }
}

}  // namespace korvell::user
