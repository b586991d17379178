// The process's event reporting: its facility, its one connection to the log port and the
// logging mutex that keeps the messages of different threads apart on that stream.
#include "lib/libuser/event.h"

#include <atomic>
#include <mutex>

#include "lib/libuser/dictionary.h"
#include "lib/libuser/message_builder.h"
#include "lib/libuser/render.h"

namespace korvell::user {

namespace {

// One a process. It is never destroyed: threads may still report while the process ends.
struct LoggingState {
    std::atomic<std::uint32_t> facility{0};
    std::recursive_mutex mutex;  // guards the connection
    PortHandle connection;
    // The log port of the last open, for the fatal-signal path, which reads no configuration.
    std::atomic<int> last_log_port{ipc::kDefaultLogPort};
};

LoggingState& logging() {
    static LoggingState* const instance = new LoggingState;
    return *instance;
}

// Set while this thread is inside a report. A report made then (by the configuration lookup
// that opening the log port makes, say) would recurse, and is dropped.
thread_local bool t_in_report = false;

class ReportScope {
  public:
    ReportScope() : outer_(t_in_report) { t_in_report = true; }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;
    ~ReportScope() { t_in_report = outer_; }

  private:
    bool outer_;
};

PortHandle open_log_port() {
    auto port = msgIPC_open(ipc::kLogPort);
    if (port)
        logging().last_log_port = msgIPC_port_number(ipc::kLogPort);
    return port;
}

long send_on(msgIPC_port& port, std::span<const std::uint8_t> message) {
    return msgIPC_send(port, message.data(), message.size());
}

ParamList as_list(std::initializer_list<qovl_param> params) {
    return {params.begin(), params.size()};
}

}  // namespace

bool qovl_in_report() {
    return t_in_report;
}

int qovl_init(std::uint32_t facility) {
    auto& state = logging();
    int handle = -1;
    {
        std::lock_guard lock(state.mutex);
        std::uint32_t expected = 0;
        if (facility != 0)
            state.facility.compare_exchange_strong(expected, facility);
        if (!state.connection) {
            ReportScope scope;
            state.connection = open_log_port();
        }
        handle = state.connection ? state.connection->socket : -1;
    }
    // Outside the logging mutex: the dictionary lock is taken before it when a load reports.
    if (state.facility != kLogkeeperFacility) {
        set_language({}, 0);
        translate_attach_resources();
    }
    return handle;
}

std::uint32_t qovl_set_facility(std::uint32_t facility) {
    logging().facility = facility;
    return facility;
}

std::uint32_t qovl_facility() {
    return logging().facility;
}

void qovl_close() {
    auto& state = logging();
    {
        std::lock_guard lock(state.mutex);
        state.connection.reset();
        state.facility = 0;
    }
    translate_detach();
}

int qovl_send(std::span<std::uint8_t> message) {
    if (t_in_report)
        return 0;
    const auto length = wire::load<le32>(message, 0);
    if (!length || *length < kMessageHeaderSize || *length > message.size())
        return -1;
    const auto bytes = message.first(*length);
    wire::store(bytes, kRecordNumberOffset, le32(0));

    auto& state = logging();
    ReportScope scope;
    std::lock_guard lock(state.mutex);
    if (!state.connection) {
        state.connection = open_log_port();
        if (!state.connection)
            return 0;
    }
    long sent = send_on(*state.connection, bytes);
    if (sent < 1) {
        state.connection = open_log_port();
        if (!state.connection)
            return -1;
        sent = send_on(*state.connection, bytes);
        if (sent < 1) {
            state.connection.reset();
            return -1;
        }
    }
    return static_cast<int>(sent);
}

int qovl_event_at(std::uint32_t msgid, ParamList params, const EventStamp* stamp, std::uint32_t facility) {
    if (t_in_report)
        return 0;
    BuildBuffer buffer;
    MessageBuilder builder(buffer, msgid, facility);
    builder.add(params);
    if (stamp != nullptr)
        builder.stamp(*stamp);
    return qovl_send(builder.message());
}

int qovl_event(std::uint32_t msgid, ParamList params) {
    return qovl_event_at(msgid, params, nullptr, qovl_facility());
}

int qovl_event(std::uint32_t msgid, std::initializer_list<qovl_param> params) {
    return qovl_event(msgid, as_list(params));
}

int qovl_event_from(std::uint32_t msgid, ParamList params, std::uint32_t facility) {
    return qovl_event_at(msgid, params, nullptr, facility);
}

int qovl_event_from(std::uint32_t msgid, std::initializer_list<qovl_param> params, std::uint32_t facility) {
    return qovl_event_at(msgid, as_list(params), nullptr, facility);
}

int qovl_event_fatal(std::uint32_t msgid, ParamList params) {
    BuildBuffer buffer;
    MessageBuilder builder(buffer, msgid, qovl_facility(), MessageBuilder::Overflow::Drop);
    builder.add(params);
    const auto message = builder.message();

    auto& state = logging();
    // A thread that is itself inside a report holds the mutex mid-message: it must not be
    // interleaved, so it gets a connection of its own too.
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (lock.owns_lock() && !t_in_report && state.connection) {
        const long sent = send_on(*state.connection, message);
        if (sent > 0)
            return static_cast<int>(sent);
    }
    // Opened on the last known port number and on the stack: reading configuration or
    // allocating here could wait on a lock that the failing thread holds.
    msgIPC_port own;
    if (!msgIPC_open_into(own, ipc::kLogPort, state.last_log_port.load()))
        return 0;
    const long sent = send_on(own, message);
    return sent > 0 ? static_cast<int>(sent) : -1;
}

int qovl_send_rollover(std::uint32_t value) {
    auto port = msgIPC_open(ipc::kRolloverPort);
    if (!port)
        return -1;
    RolloverRequest request;
    request.length = static_cast<std::uint32_t>(sizeof request);
    request.value = value;
    const long sent = msgIPC_send(*port, &request, sizeof request);
    return sent == static_cast<long>(sizeof request) ? 0 : -1;
}

int qovl_request_rollover() {
    return qovl_send_rollover(kRolloverNow);
}

}  // namespace korvell::user
