#include "daemons/logkeeperd/ports.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "daemons/logkeeperd/consolidation.h"
#include "daemons/logkeeperd/message.h"
#include "messages/catalogue.h"
#include "platform/socket.h"

namespace korvell::logkeeper {
namespace {

using platform::Readiness;
using Steady = std::chrono::steady_clock;

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// One receive of what has arrived; nothing when the connection has ended or failed.
std::optional<std::size_t> receive(int socket, std::span<std::uint8_t> into) {
    const long got = platform::receive_some(socket, into);
    if (got > 0)
        return static_cast<std::size_t>(got);
    if (got < 0 && would_block())
        return 0;
    return std::nullopt;
}

}  // namespace

PortNumbers read_port_numbers(const ConfigReader& config) {
    PortNumbers ports;
    ports.log = config.number("logkeeperd.logPort", ports.log);
    ports.notify = config.number("logkeeperd.notifyPort", ports.notify);
    ports.rollover = config.number("logkeeperd.rolloverPort", ports.rollover);
    return ports;
}

user::PortHandle open_listener(std::uint32_t port_flag, int number) {
    return user::msgIPC_open_number(user::ipc::kListen | port_flag, number);
}

// ---- log port

void LogPortServer::run(const platform::StopSignal& stopping) {
    while (!stopping) {
        const auto ready = platform::wait_readable(listener_->socket, {stopping.fd()}, std::nullopt);
        if (ready != Readiness::Ready)
            continue;
        // Peers other than 127.0.0.1 are closed by the accept.
        auto connection = user::msgIPC_accept(*listener_);
        if (!connection)
            continue;
        connections_.spawn([this, port = std::shared_ptr<user::msgIPC_port>(std::move(connection)),
                            &stopping] { serve(*port, stopping); });
    }
    // Connections made before the stop but not yet accepted still deliver what they sent.
    while (platform::wait_readable(listener_->socket, std::chrono::milliseconds(0)) == Readiness::Ready) {
        auto connection = user::msgIPC_accept(*listener_);
        if (!connection)
            break;
        connections_.spawn([this, port = std::shared_ptr<user::msgIPC_port>(std::move(connection)),
                            &stopping] { serve(*port, stopping); });
    }
    connections_.join_all();
}

void LogPortServer::serve(user::msgIPC_port& connection, const platform::StopSignal& stopping) {
    ConnectionState state;
    MessageFolder folder(settings_, clock_, [this](Batch batch) { output_.push(std::move(batch)); });
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    std::optional<Steady::time_point> stop_seen;
    for (;;) {
        // At the stop, what has already arrived is still taken, for a bounded time against a
        // sender that never pauses; then the connection ends.
        const bool last_round = stopping.raised();
        if (last_round && !stop_seen)
            stop_seen = Steady::now();
        if (stop_seen && Steady::now() - *stop_seen > kStopDrainTime)
            break;
        const auto ready =
            platform::wait_readable(connection.socket, {stopping.fd()},
                                    last_round ? std::optional(std::chrono::milliseconds(0)) : std::nullopt);
        if (ready == Readiness::Failed || (ready == Readiness::TimedOut && last_round))
            break;
        if (ready == Readiness::TimedOut)
            continue;
        const auto got = receive(connection.socket, std::span(buffer).first(MessageFolder::room(state)));
        if (!got)
            break;
        Batch passed;
        const auto status = folder.read(state, std::span(buffer).first(*got), passed);
        if (!passed.empty())
            output_.push(std::move(passed));
        if (status != ReadStatus::Continue) {
            const auto length = static_cast<std::int32_t>(state.rejected_length);
            report(report_,
                   status == ReadStatus::TooShort ? msg::event::LogMessageTooShort
                                                  : msg::event::LogMessageTooLong,
                   {user::arg::integer(msg::param::Length, length)});
            break;
        }
    }
    // Repeats still counted are written, not dropped with the connection.
    folder.flush(state);
}

// ---- notify port

struct NotifyServer::Client {
    explicit Client(user::PortHandle handle) : port(std::move(handle)) {}
    void drop() {
        dropped = true;
        dropped_wake.signal();
    }
    user::PortHandle port;
    std::atomic<bool> dropped{false};
    platform::Wakeup dropped_wake;  // ends the reader's wait
};

void NotifyServer::run(const platform::StopSignal& stopping) {
    auto noted = Steady::now();
    while (!stopping) {
        const auto reread_in = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(Steady::duration::zero(), noted + kConfigRereadInterval - Steady::now()));
        const auto ready = platform::wait_readable(listener_->socket, {stopping.fd()}, reread_in);
        const auto now = Steady::now();
        if (ready != Readiness::Ready) {
            if (now - noted >= kConfigRereadInterval) {
                noted = now;
                if (reread_settings_)
                    reread_settings_();
            }
            continue;
        }
        if (now - noted > kConfigRereadInterval) {
            noted = now;
            if (reread_log_text_)
                reread_log_text_();
        }
        auto port = user::msgIPC_accept(*listener_);
        if (!port)
            continue;
        platform::set_nonblocking(port->socket, true);
        auto client = std::make_shared<Client>(std::move(port));
        const auto id = hub_.add({
            [client](wire::Bytes batch) {
                return !client->dropped && user::msgIPC_send(*client->port, batch.data(), batch.size()) ==
                                               static_cast<long>(batch.size());
            },
            [client] { client->drop(); },
        });
        if (id == 0) {
            report(report_, msg::event::LogClientsTooMany);
            continue;  // the connection closes with its last holder
        }
        if (!clients_.spawn([this, client, id, &stopping] { serve(client, id, stopping); }))
            hub_.remove(id);
    }
    hub_.close_all();
    clients_.join_all();
}

void NotifyServer::serve(const std::shared_ptr<Client>& client, NotifyHub::Id id,
                         const platform::StopSignal& stopping) {
    // What a client sends is read whole and put aside; it changes nothing of what it receives.
    std::vector<std::uint8_t> pending;
    std::uint8_t chunk[512];
    while (!stopping && !client->dropped) {
        const auto ready = platform::wait_readable(client->port->socket,
                                                   {stopping.fd(), client->dropped_wake.fd()}, std::nullopt);
        if (ready == Readiness::Failed)
            break;
        if (ready == Readiness::TimedOut)
            continue;
        const auto got = receive(client->port->socket, chunk);
        if (!got)
            break;
        pending.insert(pending.end(), chunk, chunk + *got);
        bool invalid = false;
        while (pending.size() >= sizeof(le32)) {
            const std::uint32_t length = *wire::load<le32>(pending, 0);
            if (length < kMinNotifyRequest || length > kMaxNotifyRequest) {
                invalid = true;
                break;
            }
            if (pending.size() < length)
                break;
            pending.erase(pending.begin(), pending.begin() + length);
        }
        if (invalid) {
            report(report_, msg::event::LogClientRequestInvalid);
            break;
        }
    }
    hub_.remove(id);
}

// ---- rollover port

void RolloverServer::run(const platform::StopSignal& stopping) {
    DayEnd day_end;
    while (!stopping) {
        wanted_wake_.clear();  // before the flags are looked at: a later want wakes the next wait
        const auto local = local_(clock_());
        if (day_end.due(local))
            wanted_ = true;
        if (wanted_.exchange(false)) {
            wanted_check_ = false;
            rollover_.roll();
        } else if (wanted_check_.exchange(false)) {
            rollover_.roll_if_not_today();
        }

        // Until the day's end, unless a request, the size trigger or the stop comes first.
        if (platform::wait_readable(listener_ ? listener_->socket : -1, {stopping.fd(), wanted_wake_.fd()},
                                    day_end_wait(local)) != Readiness::Ready)
            continue;
        auto client = user::msgIPC_accept(*listener_);
        if (!client)
            continue;
        if (client_count_ >= kMaxRolloverClients) {
            report(report_, msg::event::LogClientsTooMany);
            continue;
        }
        ++client_count_;
        if (!clients_.spawn([this, port = std::shared_ptr<user::msgIPC_port>(std::move(client)), &stopping] {
                serve(*port, stopping);
                --client_count_;
            }))
            --client_count_;
    }
    clients_.join_all();
}

void RolloverServer::serve(user::msgIPC_port& client, const platform::StopSignal& stopping) {
    std::vector<std::uint8_t> pending;
    auto started = Steady::now();
    while (!stopping) {
        // A request that stays incomplete would hold its connection for ever.
        std::optional<std::chrono::milliseconds> limit;
        if (!pending.empty())
            limit = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(Steady::duration::zero(), started + kRequestTimeout - Steady::now()));
        const auto ready = platform::wait_readable(client.socket, {stopping.fd()}, limit);
        if (ready == Readiness::Failed)
            break;
        if (ready == Readiness::TimedOut) {
            if (!pending.empty() && Steady::now() - started >= kRequestTimeout) {
                report(report_, msg::event::LogClientRequestInvalid);
                break;
            }
            continue;
        }
        std::uint8_t chunk[sizeof(user::RolloverRequest)];
        const auto got = receive(client.socket, std::span(chunk).first(sizeof chunk - pending.size()));
        if (!got) {
            if (!pending.empty())
                report(report_, msg::event::LogClientRequestInvalid);
            break;
        }
        if (pending.empty())
            started = Steady::now();
        pending.insert(pending.end(), chunk, chunk + *got);
        if (pending.size() < sizeof(user::RolloverRequest))
            continue;
        const auto request = *wire::load<user::RolloverRequest>(pending, 0);
        pending.clear();
        want(request.value == user::kRolloverIfNotToday ? wanted_check_ : wanted_);
    }
}

}  // namespace korvell::logkeeper
