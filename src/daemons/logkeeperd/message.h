// What the log service reads and stamps in a received event message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemons/logkeeperd/batch_queue.h"
#include "daemons/logkeeperd/clock.h"

#include "lib/libuser/qovl_msg.h"
#include "platform/wire.h"

namespace korvell::logkeeper {

using user::QovlMsgHeader;
using user::QovlParamHeader;
using wire::le32;

inline constexpr std::size_t kHeaderSize = user::kMessageHeaderSize;
// Bytes from here on decide whether two messages are the same: the length, time stamp and
// record number before it differ between repeats.
inline constexpr std::size_t kCompareFrom = offsetof(QovlMsgHeader, identity1);

inline std::optional<QovlMsgHeader> header_of(std::span<const std::uint8_t> message) {
    return wire::load<QovlMsgHeader>(message, 0);
}

inline void set_word(std::span<std::uint8_t> message, std::size_t offset, std::uint32_t value) {
    wire::store(message, offset, le32(value));
}

// The first id of an event's severity class, 46S0000.
inline std::uint32_t severity_base(std::uint32_t msgid) {
    return msgid / user::kSeverityStep * user::kSeverityStep;
}

// A parameter of a record that the service writes into its files itself (markers, and the
// failures that happen while the log cannot take events through its own port).
struct RecordParam {
    std::uint32_t name;
    user::ParamType type;
    std::uint32_t number = 0;
    std::string text;  // for the string types
};

inline RecordParam number_param(std::uint32_t name, user::ParamType type, std::uint32_t value) {
    return {name, type, value, {}};
}
inline RecordParam text_param(std::uint32_t name, std::string value) {
    return {name, user::ParamType::String, 0, std::move(value)};
}

// One event message of the log service's facility, as a program would have sent it: record
// number and host address 0 (the writer stamps them).
Batch build_record(std::uint32_t msgid, std::span<const RecordParam> params, TimePoint now,
                   std::uint32_t process_id);

}  // namespace korvell::logkeeper
