#include "daemons/logkeeperd/notify.h"

#include <vector>

namespace korvell::logkeeper {

NotifyHub::Id NotifyHub::add(NotifyClient client) {
    std::lock_guard lock(mutex_);
    if (clients_.size() >= kMaxNotifyClients)
        return 0;
    const Id id = next_id_++;
    clients_.push_back({id, std::move(client)});
    return id;
}

void NotifyHub::remove(Id id) {
    std::lock_guard lock(mutex_);
    clients_.remove_if([id](const Entry& entry) { return entry.id == id; });
}

std::size_t NotifyHub::distribute(wire::Bytes batch) {
    std::lock_guard lock(mutex_);
    std::size_t dropped = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->client.send(batch)) {
            ++it;
            continue;
        }
        if (it->client.close)
            it->client.close();
        it = clients_.erase(it);
        ++dropped;
    }
    return dropped;
}

std::size_t NotifyHub::size() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

void NotifyHub::close_all() {
    std::lock_guard lock(mutex_);
    for (auto& entry : clients_)
        if (entry.client.close)
            entry.client.close();
    clients_.clear();
}

void NotifySender::handle(Batch batch) {
    links_.hub.distribute(batch);
    if (settings_.log_system.load()) {
        if (links_.system_log)
            links_.system_log(batch);
    } else if (settings_.log_text.load() && links_.text) {
        links_.text(std::move(batch));
    }
}

void NotifySender::run() {
    while (auto batch = links_.input.wait_pop())
        handle(std::move(*batch));
}

}  // namespace korvell::logkeeper
