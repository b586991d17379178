// The inserts of the library's texts, placed as the library itself places them: %N takes the
// N-th insert as it is, %N!d! (or any %N!x!) an integer one; a slot without an insert stays
// empty. Header-only, so that a program on the library's interface fills a text the same way.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvell::vantaapi {

// One insert of a text: %N takes a string, %N!d! an integer.
using Insert = std::variant<std::string, long>;

inline std::string fill_inserts(std::string_view text, std::span<const Insert> inserts) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') {
            out += c;
            continue;
        }
        const auto slot = static_cast<std::size_t>(text[i + 1] - '1');
        i += 1;
        // A "!d!" (or any "!x!") format after the number: the insert is an integer.
        if (i + 1 < text.size() && text[i + 1] == '!') {
            const auto close = text.find('!', i + 2);
            if (close != std::string_view::npos)
                i = close;
        }
        if (slot < inserts.size()) {
            if (const auto* number = std::get_if<long>(&inserts[slot]))
                out += std::to_string(*number);
            else
                out += std::get<std::string>(inserts[slot]);
        }
    }
    return out;
}

}  // namespace korvell::vantaapi
