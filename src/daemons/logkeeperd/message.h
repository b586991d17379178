// What the log service reads and stamps in a received event message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

}  // namespace korvell::logkeeper
