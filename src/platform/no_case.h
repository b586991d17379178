// Names that compare without regard to ASCII case: registry values, program names, profile keys
// and dial-up entries.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace korvell::platform {

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace korvell::platform
