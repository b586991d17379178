// The log service's side of the driver's log records that lives in the library: which packets
// are not worth a report (the no-report port list), and the extra parameters that each
// message record carries from fixed places of the record.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/qovl_msg.h"
#include "lib/libuser/tunhndl.h"
#include "platform/wire.h"

namespace korvell::user {

// A message record as the driver writes it: the message id, the -1 mark, a tunnel handle, five
// value words and a NUL-terminated text from offset 68.
inline constexpr std::size_t kRecordMarkOffset = 8;
inline constexpr std::uint32_t kMessageRecordMark = 0xFFFFFFFF;
inline constexpr std::size_t kRecordHandleOffset = 28;
inline constexpr std::size_t kRecordValueOffset = 40;
inline constexpr std::size_t kRecordTextOffset = 68;

// The parameters of one record. Texts are copies bounded by the record, so the record may go
// before the message is built.
struct RecordParams {
    std::vector<qovl_param> params;
    std::deque<std::string> texts;  // stable addresses for the string triples
};

// The extra parameters for the record's message id; empty when the id carries none, the mark
// is missing, or a field it names lies beyond the record (that field is left out).
RecordParams record_event_params(wire::Bytes record);

// One entry of the no-report list.
struct NoReportPort {
    std::uint8_t protocol;  // 6 or 17
    std::uint16_t port;
};

// The list as a value is read: "port/protocol" pieces split at blanks, tabs and commas; a port
// that is no number is a service of that protocol; unknown names and pieces without a slash
// are skipped.
std::vector<NoReportPort> parse_no_report_ports(std::string_view value);

// The process's list from firelogd.no_report_port, rebuilt after config.cf changes.
struct NoReportState {
    std::vector<NoReportPort> ports;
    bool built = false;
    file_change_state config_change;
};
NoReportState& no_report_state();

// True when the IPv4 packet (as far as it was captured) is TCP or UDP to a listed port.
bool no_report_port(wire::Bytes packet, const std::vector<NoReportPort>& list);
bool no_report_port(wire::Bytes packet);

// The handle's text form, then " <name>" when the tunnel has a configured name.
std::string tunnel_display_text(const tunnel_handle& handle);

}  // namespace korvell::user
