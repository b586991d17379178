// What the driver tools share: their word splitting and numbers, the first lines of their usage,
// and the host set up from the runtime library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/drvutil/vpn_tool.h"

namespace korvell::drvutil {

bool iequal(std::string_view a, std::string_view b);
// The first n characters of the word are those of the command, in any case.
bool iprefix(std::string_view word, std::string_view command, std::size_t n);
// The words of a line; separators never make empty words.
std::vector<std::string_view> split(std::string_view text, std::string_view separators);
// A whole decimal number of at most ten digits, or nothing.
std::optional<std::uint64_t> decimal(std::string_view text);

// A resource text with its %s filled, or the argument alone when it has no text.
std::string filled_text(const ToolHost& host, std::uint32_t id, std::string_view argument);
// "usage: <program> [-ah] [params]", the two options and the "commands:" heading.
void usage_head(const ToolHost& host, std::string_view program);

// The tool's host through the runtime library, after its start-up under `facility`.
ToolHost standard_tool_host(std::uint32_t facility);
void standard_tool_end();

}  // namespace korvell::drvutil
