// The rule every list export follows: size 0 for an empty list, the size needed and 13 for a
// buffer that is too small, 1 for a missing buffer, else every record copied.
#pragma once

#include <cstddef>
#include <vector>

#include "mobile/vantaapi/codes.h"

namespace korvell::vantaapi {

template <typename Record, typename Source, typename Fill>
unsigned copy_list(const std::vector<Source>& all, Record* buffer, unsigned* size, Fill fill) {
    if (size == nullptr)
        return rc::NullParameter;
    const auto needed = static_cast<unsigned>(all.size() * sizeof(Record));
    if (all.empty()) {
        *size = 0;
        return rc::Success;
    }
    if (*size < needed) {
        *size = needed;
        return rc::BufferTooSmall;
    }
    if (buffer == nullptr)
        return rc::NullParameter;
    *size = needed;
    for (std::size_t i = 0; i < all.size(); ++i)
        fill(all[i], buffer[i]);
    return rc::Success;
}

template <typename Record>
unsigned copy_list(const std::vector<Record>& all, Record* buffer, unsigned* size) {
    return copy_list(all, buffer, size, [](const Record& from, Record& to) { to = from; });
}

}  // namespace korvell::vantaapi
