#include "daemons/logkeeperd/writer.h"

namespace korvell::logkeeper {

Batch LogWriter::pack(Batch first) {
    Batch batch = std::move(first);
    if (kBatchHeaderSize + batch.size() > capacity_)
        return batch;  // written alone, as it is
    while (auto next = links_.input.try_pop_if([&](const Batch& element) {
        return kBatchHeaderSize + batch.size() + element.size() <= capacity_;
    }))
        batch.insert(batch.end(), next->begin(), next->end());
    return batch;
}

void LogWriter::write(Batch batch) {
    WriteResult result{};
    {
        std::lock_guard lock(shared_.write_lock);
        result = files_.write_batch(batch, links_.host_address());
    }
    if (result.status == WriteStatus::NoRoom && links_.roll_now) {
        links_.roll_now();
        std::lock_guard lock(shared_.write_lock);
        result = files_.write_batch(batch, links_.host_address());
    }
    if (result.status == WriteStatus::Written) {
        batch.resize(result.bytes);
        links_.output.push(std::move(batch));
    }
}

void LogWriter::check_size() {
    const auto limit = static_cast<std::uint64_t>(rollover_size_kb(settings_.max_log_size_kb.load()));
    if (files_.size() / kKilobyte <= limit || shared_.requested.exchange(true))
        return;
    // A request that does not arrive is asked again after the next batch.
    if (!links_.request_rollover || !links_.request_rollover())
        shared_.requested = false;
}

std::size_t LogWriter::drain() {
    std::size_t written = 0;
    while (auto element = links_.input.try_pop()) {
        write(pack(std::move(*element)));
        ++written;
    }
    check_size();
    return written;
}

void LogWriter::run() {
    while (auto element = links_.input.wait_pop()) {
        write(pack(std::move(*element)));
        drain();
    }
}

}  // namespace korvell::logkeeper
