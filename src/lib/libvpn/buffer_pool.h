// A named pool of large work buffers shared by packet threads. A taken entry stays locked until it is
// released; at most a configured number of idle entries are kept, more are made on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace korvell::vpn {

class BufferPool {
  public:
    // `max_free_entries` is the idle entries kept ("<name>.max_free_entries").
    BufferPool(std::string name, std::size_t data_size, int max_free_entries);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    class Lease;

    // An idle entry, or else a new one; empty when memory runs out. The buffer is made on first use.
    Lease take();

    const std::string& name() const { return name_; }
    int in_use() const;
    int entries() const;

  private:
    struct Entry {
        std::mutex held;
        std::unique_ptr<std::uint8_t[]> data;
    };

    Entry* get_idle();
    Entry* create();
    void release(Entry* entry, bool discard);

    const std::string name_;
    const std::size_t data_size_;
    const int max_free_;
    mutable std::mutex mutex_;  // guards entries_, cursor_ and in_use_
    std::vector<std::unique_ptr<Entry>> entries_;
    std::size_t cursor_ = 0;
    int in_use_ = 0;
};

// A taken entry; gives it back when it goes out of scope, or discard() frees it at once.
class BufferPool::Lease {
  public:
    Lease() = default;
    Lease(Lease&& other) noexcept : pool_(other.pool_), entry_(other.entry_), data_(other.data_) {
        other.pool_ = nullptr;
        other.entry_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    explicit operator bool() const { return entry_ != nullptr && !data_.empty(); }
    std::span<std::uint8_t> data() const { return data_; }
    void discard();

  private:
    friend class BufferPool;
    Lease(BufferPool* pool, Entry* entry, std::span<std::uint8_t> data)
        : pool_(pool), entry_(entry), data_(data) {}

    BufferPool* pool_ = nullptr;
    Entry* entry_ = nullptr;
    std::span<std::uint8_t> data_;
};

}  // namespace korvell::vpn
