// The write thread's work: packs queued elements into batches of at most logkeeperd.maxcache
// bytes, stamps and appends them under the write lock, hands each written batch on to the
// notify sender, and asks for a rollover once the file has grown past its limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "daemons/logkeeperd/batch_queue.h"
#include "daemons/logkeeperd/log_files.h"
#include "daemons/logkeeperd/rollover.h"
#include "daemons/logkeeperd/settings.h"

namespace korvell::logkeeper {

inline constexpr std::size_t kBatchHeaderSize = 8;  // next link and length of a log_batch element
inline constexpr std::uint64_t kKilobyte = 1024;

class LogWriter {
  public:
    struct Links {
        BatchQueue& input;
        BatchQueue& output;
        std::function<std::uint32_t()> host_address;
        // Asks the rollover thread for a rollover (the size trigger); false when it cannot.
        std::function<bool()> request_rollover;
        // Rolls over at once, for a batch that the file's 32-bit offsets cannot take.
        std::function<void()> roll_now;
    };

    LogWriter(const Settings& settings, LogFiles& files, RolloverShared shared, Links links)
        : settings_(settings),
          files_(files),
          shared_(shared),
          links_(std::move(links)),
          capacity_(settings.max_cache.load()) {}

    // Writes everything queued now; then checks the size. Returns the batches written.
    std::size_t drain();
    // Waits for elements until the input queue is closed and empty.
    void run();

  private:
    Batch pack(Batch first);
    void write(Batch batch);
    void check_size();

    const Settings& settings_;
    LogFiles& files_;
    RolloverShared shared_;
    Links links_;
    std::size_t capacity_;  // of the batch buffer, fixed when the thread starts
};

}  // namespace korvell::logkeeper
