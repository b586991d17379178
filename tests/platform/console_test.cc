#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvell::platform {
namespace {

// Every line that the input holds, read as a prompt reads them, up to the end of input.
std::vector<std::optional<std::string>> read_all(std::string input, std::size_t max) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(::fmemopen(input.data(), input.size(), "r"),
                                                       std::fclose);
    std::vector<std::optional<std::string>> lines;
    for (;;) {
        lines.push_back(read_bounded_line(in.get(), max));
        if (!lines.back())
            return lines;
    }
}

TEST(Console, LinesAreReadToTheirEndAndCutToTheirBound) {
    using Lines = std::vector<std::optional<std::string>>;
    const std::string long_line(300, 'p');
    struct Case {
        std::string input;
        Lines expected;
    };
    const Case cases[] = {
        {"\n", {"", std::nullopt}},                              // an empty line is a text, not the end
        {"secret\r\nnext\n", {"secret", "next", std::nullopt}},  // CR LF ends a line like LF
        {"it's a 'quote'\n", {"it's a 'quote'", std::nullopt}},  // an apostrophe is a character
        {long_line + "\nafter\n", {long_line.substr(0, kPasswordLineMax), "after", std::nullopt}},
        {"last", {"last", std::nullopt}},  // a last line without its LF
        {"", {std::nullopt}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_all(c.input, kPasswordLineMax), c.expected) << c.input.substr(0, 20);
}

}  // namespace
}  // namespace korvell::platform
