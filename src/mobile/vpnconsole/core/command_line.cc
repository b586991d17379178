#include "mobile/vpnconsole/core/command_line.h"

#include <algorithm>

#include "platform/no_case.h"

namespace korvell::console {
namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '/';
}

std::vector<std::string_view> tokens_of(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_separator(text[i]))
            ++i;
        if (i > start)
            tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

std::vector<std::string> names_of(std::string_view list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view name = list.substr(start, comma - start);
        names.emplace_back(name.substr(0, kCommandNameSize));
        start = comma + 1;
    }
    return names;
}

bool equal_name(std::string_view a, std::string_view b) {
    return platform::equal_ignoring_case(a.substr(0, kCommandNameSize), b.substr(0, kCommandNameSize));
}

}  // namespace

std::optional<CommandLine> parse_command_line(std::string_view text) {
    CommandLine line;
    std::optional<std::string_view> list;
    for (const std::string_view token : tokens_of(text)) {
        switch (token[0]) {
            case 'n':
            case 'd':
                (token[0] == 'n' ? line.connect : line.disconnect) = true;
                if (token.size() > 1 && token[1] == ':')
                    list = token.substr(2);
                break;
            case 'i':
            case 'p':
                break;
            default:
                return std::nullopt;
        }
    }
    if (line.connect && line.disconnect)
        return std::nullopt;
    if (list && !list->empty())
        line.names = names_of(*list);
    return line;
}

std::string join_arguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty())
            text += ' ';
        text += argument;
    }
    return text;
}

bool command_name_matches(std::string_view name, std::string_view address, std::string_view group) {
    return equal_name(name, address) || (!group.empty() && equal_name(name, group));
}

std::string LogonCommand::take() {
    if (!pending_)
        return own_;
    std::string text = std::move(*pending_);
    pending_.reset();
    return text;
}

}  // namespace korvell::console
