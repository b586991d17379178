// The library's traces: texts of the string table with their inserts, sent to the log service
// under the message id of their level when the level shares a bit with the log mask.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mobile/vantaapi/text_inserts.h"

namespace korvell::vantaapi {

inline constexpr std::uint32_t kDefaultLogMask = 0x3FFFFFFF;

std::uint32_t& log_mask();
// The text of `code` with its inserts placed, cut at 256 characters.
std::string format_text(unsigned code, std::initializer_list<Insert> inserts = {});
// The same, with the inserts read from a variable argument list by the slots' formats.
std::string format_arguments(unsigned code, va_list arguments);
void trace(unsigned level, unsigned code, std::initializer_list<Insert> inserts = {});
void trace_api(unsigned code, std::initializer_list<Insert> inserts = {});
// Sends a formatted text under the message id of `level`, whatever the mask says.
void log_text(unsigned level, const std::string& text);
std::string dotted(std::uint32_t address);

}  // namespace korvell::vantaapi
