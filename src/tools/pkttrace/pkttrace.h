// The packet trace tool: compiles a filter expression and installs it as the driver's monitor
// filter at a trace level, until the user presses RETURN. The driver logs the matching
// packets; the tool prints none itself.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace korvell::pkttrace {

struct Options {
    std::uint8_t level = 1;
    std::string expression;
    int unknown_options = 0;  // letters other than v and V, each reported
};
Options read_options(std::span<const std::string> arguments);

// What the tool needs of the capture: each step answers an empty text on success, else the
// error text.
struct TraceHost {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    std::function<std::string()> open;
    std::function<std::string(const std::string& expression, std::vector<std::uint8_t>& program)> compile;
    std::function<std::string(std::span<const std::uint8_t> program, std::uint8_t level)> set_point;
    std::function<void()> wait_for_return;
    std::function<void()> close;
};

int run_pkttrace(std::span<const std::string> arguments, TraceHost& host);

}  // namespace korvell::pkttrace
