#include "driver/common/tcpseq.h"

#include <algorithm>

namespace korvell::engine {

std::optional<std::uint8_t> tcp_window_scale(wire::Bytes options) {
    wire::ByteReader in(options);
    while (!in.empty()) {
        const auto kind = in.u8();
        if (!kind || *kind == kTcpOptionEnd)
            return std::nullopt;
        if (*kind == kTcpOptionNop)
            continue;
        const auto length = in.u8();
        if (!length || *length < 2)
            return std::nullopt;
        const auto body = in.take(*length - 2u);
        if (!body)
            return std::nullopt;
        if (*kind == kTcpOptionWindowScale && body->size() == 1)
            return std::min<std::uint8_t>((*body)[0], kTcpMaxWindowShift);
    }
    return std::nullopt;
}

}  // namespace korvell::engine
