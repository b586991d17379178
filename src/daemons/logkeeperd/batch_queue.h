// The queues that join the log service's threads. An element is one run of event messages
// back to back, each led by its own total length; the consumer owns what it takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace korvell::logkeeper {

using Batch = std::vector<std::uint8_t>;

class BatchQueue {
  public:
    void push(Batch batch) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(batch));
        }
        ready_.notify_one();
    }

    // Waits until an element is there or the queue is closed; nothing once closed and empty.
    std::optional<Batch> wait_pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty() || closed_; });
        return pop_locked();
    }

    std::optional<Batch> try_pop() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    // The first element when `fits` accepts it; it stays queued otherwise.
    template <typename Predicate>
    std::optional<Batch> try_pop_if(Predicate fits) {
        std::lock_guard lock(mutex_);
        if (items_.empty() || !fits(items_.front()))
            return std::nullopt;
        return pop_locked();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Wakes every waiter; later pushes are still taken, so nothing queued is lost at stop.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    std::optional<Batch> pop_locked() {
        if (items_.empty())
            return std::nullopt;
        Batch batch = std::move(items_.front());
        items_.pop_front();
        return batch;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Batch> items_;
    bool closed_ = false;
};

}  // namespace korvell::logkeeper
