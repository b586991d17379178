// The filter configuration tool `filter`: flushes the driver's filter and group tables and loads
// them from filter.cf and entgroup.cf, and switches its reset and fragment options.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/drvutil/vpn_tool.h"

namespace korvell::drvutil {

namespace code {
inline constexpr std::uint32_t FilterAdd = 0xCD143018;
inline constexpr std::uint32_t FilterFlush = 0xCD14301C;
inline constexpr std::uint32_t FilterDisableFrag = 0xCD143020;
inline constexpr std::uint32_t FilterEnableFrag = 0xCD143024;
inline constexpr std::uint32_t FilterDisableRst = 0xCD143028;
inline constexpr std::uint32_t FilterEnableRst = 0xCD14302C;
inline constexpr std::uint32_t GroupAdd = 0xCD143038;
inline constexpr std::uint32_t GroupFlush = 0xCD14303C;
}  // namespace code

// The whole program after the library's start: the exit code.
int run_filter(std::span<const std::string> arguments, ToolHost& host);

}  // namespace korvell::drvutil
