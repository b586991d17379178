// Turns each record of the packet driver's log into one event message with typed parameters:
// the record-type table, the parameter letters, the packet texts, and the connection records
// that become statistics records. Every field is bounded by the bytes the record carries.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemons/logkeeperd/clock.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/event.h"
#include "lib/libuser/stats.h"
#include "platform/wire.h"

namespace korvell::logkeeper {

// The fixed part of a driver record, ahead of its payload.
inline constexpr std::size_t kDriverRecordHeader = 68;
inline constexpr std::size_t kShortInfoRecordHeader = 40;
inline constexpr std::uint32_t kShortInfoRecordType = 4690034;
inline constexpr std::uint32_t kConnectionRecordType = 38;
inline constexpr std::uint32_t kLastTableType = 87;
inline constexpr std::uint32_t kMessageRecordMark = 0xFFFFFFFF;
inline constexpr std::uint32_t kFirstMessageId = 4610000;

struct RecordTypeRow {
    std::uint32_t type;
    std::string_view name;  // its suppression key is logkeeperd.suppress.<name>; empty: none
    std::uint32_t message_id;
    std::string_view letters;
};
// The row of a record type; types above 87 share the placeholder row.
const RecordTypeRow& record_type_row(std::uint32_t type);

// The longest packet annotation (class name and captured bytes).
inline constexpr std::size_t kAnnotationMax = 380;

// Settings the formatter reads at start.
struct FormatSettings {
    bool log_packet_data = false;
    bool check_packet_data = true;  // name the captured bytes by their packet class
    // The class of a captured IPv4 datagram (packet_check.cf), or nothing.
    std::function<std::optional<std::string>(wire::Bytes datagram)> classify;
    bool log_names = false;  // shipped off: reverse look-ups would run under the formatter's lock
    bool check_all_udp_for_bo = false;
    std::function<bool(std::string_view name)> suppressed;     // logkeeperd.suppress.<NAME>
    std::function<std::string(std::uint32_t s_addr)> resolve;  // a host's name, or empty
};

// Sends one event: the program's sends it to the log port like any other client.
using EventSender = std::function<void(std::uint32_t msgid, user::ParamList params,
                                       const user::EventStamp* stamp, std::uint32_t facility)>;

// At most 24 parameters; string values are owned copies.
class ParamBuilder {
  public:
    static constexpr std::size_t kMax = 24;
    void number(std::uint32_t name, user::ParamType type, std::uint32_t value);
    void text(std::uint32_t name, std::string value);
    std::size_t size() const { return params_.size(); }
    user::ParamList params() const { return params_; }
    const std::vector<user::qovl_param>& list() const { return params_; }

  private:
    std::vector<user::qovl_param> params_;
    std::deque<std::string> texts_;
};

// What Back Orifice's check found in a UDP payload.
struct BackOrificeMatch {
    bool found = false;
    bool standard_key = false;
    std::uint8_t command = 0;
};
BackOrificeMatch back_orifice_check(wire::Bytes payload, bool check_all);

class RecordFormatter {
  public:
    RecordFormatter(FormatSettings settings, EventSender send, Clock clock);
    ~RecordFormatter();

    // emit_driver_record: builds and sends the event of one record.
    void emit(wire::Bytes record, int duplicates = 0);
    // render_record_params: appends what the letters call for; the row's message id.
    std::uint32_t render(ParamBuilder& out, wire::Bytes record, std::string_view letters);
    // Ends cached connections older than `age` seconds that the check says are gone.
    void connection_flush(std::int64_t age);
    std::size_t cached_connections() const { return connections_.size(); }

    // The driver's check that it still holds a connection (0: it does). None on this host
    // until the device layer serves it: then nothing is flushed.
    std::function<int(std::uint32_t key1, std::uint32_t key2, std::uint8_t protocol)> connection_check;
    // Drops a connection in the driver when an operator ends it through the control server (TCP
    // by its fast-path key, others by addresses and ports). Called on the control server's thread.
    std::function<void(const user::drv_conn_key& key, const user::drv_connection& connection)>
        connection_drop;

  private:
    struct Connection;
    using Key = std::tuple<std::uint8_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint16_t>;

    void connection_record(wire::Bytes record);
    void register_control(Connection& entry, const Key& key);
    std::string annotation(wire::Bytes record, int duplicates) const;

    FormatSettings settings_;
    EventSender send_;
    Clock clock_;
    std::map<Key, std::unique_ptr<Connection>> connections_;
};

}  // namespace korvell::logkeeper
