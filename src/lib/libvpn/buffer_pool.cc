#include "lib/libvpn/buffer_pool.h"

#include <algorithm>
#include <new>

namespace korvell::vpn {

BufferPool::BufferPool(std::string name, std::size_t data_size, int max_free_entries)
    : name_(std::move(name)), data_size_(data_size), max_free_(std::max(0, max_free_entries)) {}

BufferPool::~BufferPool() = default;

int BufferPool::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

int BufferPool::entries() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(entries_.size());
}

// From the cursor to the end, then from the head up to the cursor: the first entry not held.
BufferPool::Entry* BufferPool::get_idle() {
    const std::size_t count = entries_.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = (cursor_ + i) % count;
        Entry* entry = entries_[at].get();
        if (entry->held.try_lock()) {
            cursor_ = (at + 1) % count;
            ++in_use_;
            return entry;
        }
    }
    return nullptr;
}

BufferPool::Entry* BufferPool::create() {
    auto entry = std::unique_ptr<Entry>(new (std::nothrow) Entry);
    if (!entry)
        return nullptr;
    entry->held.lock();
    Entry* raw = entry.get();
    entries_.push_back(std::move(entry));
    ++in_use_;
    return raw;
}

BufferPool::Lease BufferPool::take() {
    Entry* entry = nullptr;
    {
        std::lock_guard lock(mutex_);
        entry = get_idle();
        if (entry == nullptr)
            entry = create();
    }
    if (entry == nullptr)
        return {};
    // The entry is held by us alone now, so its buffer can be made outside the pool's lock.
    if (!entry->data)
        entry->data.reset(new (std::nothrow) std::uint8_t[data_size_]);
    if (!entry->data) {
        release(entry, true);
        return {};
    }
    return Lease(this, entry, {entry->data.get(), data_size_});
}

void BufferPool::release(Entry* entry, bool discard) {
    std::unique_ptr<Entry> doomed;
    std::lock_guard lock(mutex_);
    --in_use_;
    entry->held.unlock();
    const int idle = static_cast<int>(entries_.size()) - in_use_;
    if (!discard && idle <= max_free_)
        return;
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.get() == entry; });
    if (it == entries_.end())
        return;
    const auto index = static_cast<std::size_t>(it - entries_.begin());
    doomed = std::move(*it);
    entries_.erase(it);
    if (index < cursor_)
        --cursor_;
    if (cursor_ >= entries_.size())
        cursor_ = 0;
}

BufferPool::Lease::~Lease() {
    if (pool_ != nullptr && entry_ != nullptr)
        pool_->release(entry_, false);
}

void BufferPool::Lease::discard() {
    if (pool_ != nullptr && entry_ != nullptr)
        pool_->release(entry_, true);
    pool_ = nullptr;
    entry_ = nullptr;
}

}  // namespace korvell::vpn
