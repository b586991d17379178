// The types of the driver log's records queued so far, drained through a large buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/common/vpnlog.h"
#include "platform/wire.h"

namespace korvell::engine::testing {

inline std::vector<std::uint32_t> LoggedTypes() {
    std::vector<std::uint32_t> types;
    std::vector<std::uint8_t> buffer(1 << 16);
    while (const auto size = VpnLogRead(buffer)) {
        wire::ByteReader reader{std::span(buffer).first(size)};
        while (const auto header = reader.peek<LogRecordHeader>()) {
            if (!reader.take(kLogFixedPart + header->payload_length))
                break;
            types.push_back(header->type);
        }
    }
    return types;
}

}  // namespace korvell::engine::testing
