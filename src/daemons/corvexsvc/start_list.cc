#include "daemons/corvexsvc/start_list.h"

#include <algorithm>
#include <cstdlib>

#include "platform/no_case.h"

namespace korvell::corvexsvc {
namespace {

constexpr std::string_view kStartWord = "@start";
constexpr std::string_view kBackgroundWord = "/b";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

bool begins_without_case(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && platform::equal_ignoring_case(text.substr(0, word.size()), word);
}

// The word, then at least one blank; the rest after the blanks.
std::optional<std::string_view> after_word(std::string_view text, std::string_view word) {
    if (!begins_without_case(text, word))
        return std::nullopt;
    text.remove_prefix(word.size());
    if (text.empty() || !is_blank(text.front()))
        return std::nullopt;
    return skip_blanks(text);
}

// Windows writes paths with backslashes; here the program's path uses slashes.
std::string program_path(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

std::optional<std::string_view> command_of_line(std::string_view line) {
    const auto end = line.find_first_of("\r\n");
    if (end != std::string_view::npos)
        line = line.substr(0, end);
    const auto after_start = after_word(skip_blanks(line), kStartWord);
    if (!after_start)
        return std::nullopt;
    const auto command = after_word(*after_start, kBackgroundWord);
    if (!command || command->empty())
        return std::nullopt;
    return command;
}

std::vector<std::string> split_command_line(std::string_view command_line) {
    std::vector<std::string> tokens;
    std::string_view rest = skip_blanks(command_line);
    while (!rest.empty()) {
        std::string token;
        if (rest.front() == '"') {
            const auto close = rest.find('"', 1);
            token = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
            rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        } else {
            auto end = std::find_if(rest.begin(), rest.end(), is_blank);
            token = std::string(rest.begin(), end);
            rest = rest.substr(static_cast<std::size_t>(end - rest.begin()));
        }
        tokens.push_back(std::move(token));
        rest = skip_blanks(rest);
    }
    return tokens;
}

std::string expand_variables(std::string_view text, const Environment& environment) {
    std::string out;
    while (!text.empty()) {
        const auto open = text.find('%');
        if (open == std::string_view::npos) {
            out.append(text);
            break;
        }
        out.append(text.substr(0, open));
        const auto close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        const std::string name(text.substr(open + 1, close - open - 1));
        const auto value = name.empty() ? std::nullopt : environment(name);
        if (value) {
            out.append(*value);
            text.remove_prefix(close + 1);
        } else {
            // An unknown name stays as written; its closing "%" may open the next one.
            out.append(text.substr(open, close - open));
            text.remove_prefix(close);
        }
    }
    return out;
}

std::string process_name_of(std::string_view command_line) {
    std::string_view program;
    if (!command_line.empty() && command_line.front() == '"') {
        const auto close = command_line.find('"', 1);
        program =
            command_line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        program = command_line.substr(0, command_line.find_first_of(" \t"));
    }
    const auto separator = program.find_last_of("\\/");
    return std::string(separator == std::string_view::npos ? program : program.substr(separator + 1));
}

std::optional<DaemonEntry> parse_line(std::string_view line, const Environment& environment,
                                      const ListNotes& notes) {
    line = line.substr(0, line.find_first_of("\r\n"));
    const auto command = command_of_line(line);
    if (!command)
        return std::nullopt;
    if (notes.line_read)
        notes.line_read(*command);
    DaemonEntry entry;
    entry.command_line = std::string(*command);
    entry.process_name = process_name_of(*command);
    std::size_t expanded_length = 0;
    for (const auto& token : split_command_line(*command)) {
        entry.argv.push_back(expand_variables(token, environment));
        expanded_length += entry.argv.back().size() + 1;
    }
    if (line.size() > kLineLength || expanded_length > kCommandLineLength + 1 || entry.argv.empty()) {
        if (notes.too_long)
            notes.too_long(*command);
        return std::nullopt;
    }
    entry.argv[0] = program_path(entry.argv[0]);
    return entry;
}

std::vector<DaemonEntry> parse_list(std::string_view text, const Environment& environment,
                                    const ListNotes& notes) {
    std::vector<DaemonEntry> entries;
    std::size_t skipped = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto entry = parse_line(line, environment, entries.size() < kListRoom ? notes : ListNotes{});
        if (!entry)
            continue;
        if (entries.size() >= kListRoom) {
            ++skipped;
            continue;
        }
        if (notes.accepted)
            notes.accepted(*entry);
        entries.push_back(std::move(*entry));
    }
    if (skipped > 0 && notes.list_full)
        notes.list_full(skipped);
    return entries;
}

std::optional<std::string> process_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

}  // namespace korvell::corvexsvc
