// The console of a command-line program: bounded line reads and the prompt that reads a line
// with echo off.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace korvell::platform {

inline constexpr std::size_t kPasswordLineMax = 255;

// One line of `in` without its line end (LF, then a CR before it), its first `max` characters
// kept and the rest of the line read and dropped. Nothing at the end of input before any
// character.
std::optional<std::string> read_bounded_line(std::FILE* in, std::size_t max);

// Writes the prompt (after a line feed unless it begins with one) to standard output and reads
// one line of standard input with echo off when it is a terminal, at most kPasswordLineMax
// characters. Nothing at the end of input.
std::optional<std::string> getpass(std::string_view prompt);

}  // namespace korvell::platform
