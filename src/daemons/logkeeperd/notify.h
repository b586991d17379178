// The notify outlet: every batch the write thread has stored goes, byte for byte as stored, to
// each connected notify client, and then on to the text log (or the system log). A client that
// cannot take a batch within the send patience is dropped; the others keep receiving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "daemons/logkeeperd/batch_queue.h"
#include "daemons/logkeeperd/settings.h"
#include "platform/wire.h"

namespace korvell::logkeeper {

// The listener and the clients share one set of at most this many sockets.
inline constexpr std::size_t kMaxNotifySockets = 64;
inline constexpr std::size_t kMaxNotifyClients = kMaxNotifySockets - 1;

struct NotifyClient {
    // Sends a whole batch within the send patience; false when it could not.
    std::function<bool(wire::Bytes)> send;
    // Ends the connection (its reader sees the end and removes the client).
    std::function<void()> close;
};

class NotifyHub {
  public:
    using Id = std::uint64_t;

    // The client's id, or 0 when the set is full (the caller closes the connection).
    Id add(NotifyClient client);
    void remove(Id id);
    // Sends the batch to every client; the number dropped because they could not take it.
    std::size_t distribute(wire::Bytes batch);
    std::size_t size() const;
    // Closes every client.
    void close_all();

  private:
    struct Entry {
        Id id;
        NotifyClient client;
    };
    mutable std::mutex mutex_;  // held for the whole distribution of one batch
    std::list<Entry> clients_;
    Id next_id_ = 1;
};

// The notify sender: distributes each batch of the notify queue, then routes it on.
class NotifySender {
  public:
    struct Links {
        BatchQueue& input;
        NotifyHub& hub;
        // The text-log thread's queue.
        std::function<void(Batch)> text;
        // The system-log destination; it consumes the batch at once, so nothing accumulates.
        std::function<void(const Batch&)> system_log;
    };

    NotifySender(const Settings& settings, Links links) : settings_(settings), links_(std::move(links)) {}

    void handle(Batch batch);
    // Until the input queue is closed and empty.
    void run();

  private:
    const Settings& settings_;
    Links links_;
};

}  // namespace korvell::logkeeper
