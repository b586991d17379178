#include "daemons/corvexsvc/start_list.h"

#include <gtest/gtest.h>

#include <map>

namespace korvell::corvexsvc {
namespace {

Environment fixed(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end())
            return std::nullopt;
        return found->second;
    };
}

const Environment kInstall = fixed({{"VURIROZOD", "/opt/korvell vpn"}, {"LEVEL", "3 -x"}});

TEST(StartList, TakesOnlyStartLinesInAnyCaseAndSplitsBeforeExpanding) {
    struct Case {
        const char* line;
        std::optional<std::string> process_name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"@START /B %VURIROZOD%\\logkeeper.exe -mgtd\r",
         "logkeeper.exe",
         {"/opt/korvell vpn/logkeeper.exe", "-mgtd"}},
        {"   @start   /b  vantaroute -mgtd", "vantaroute", {"vantaroute", "-mgtd"}},
        {"@start /b \"C:\\Program Files\\Korvell\\tunmgrd.exe\" -v",
         "tunmgrd.exe",
         {"C:/Program Files/Korvell/tunmgrd.exe", "-v"}},
        // A value with blanks stays one argument: it is expanded after the split.
        {"@start /b ikehostd -level %LEVEL%", "ikehostd", {"ikehostd", "-level", "3 -x"}},
        // An unknown variable stays as written.
        {"@start /b statsd %NOPE%", "statsd", {"statsd", "%NOPE%"}},
        {"@start tunmgrd", std::nullopt, {}},
        {"@start /btunmgrd", std::nullopt, {}},
        {"@startx /b tunmgrd", std::nullopt, {}},
        {"# @start /b tunmgrd", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"@start /b ", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = parse_line(c.line, kInstall);
        ASSERT_EQ(entry.has_value(), c.process_name.has_value());
        if (entry) {
            EXPECT_EQ(entry->process_name, *c.process_name);
            EXPECT_EQ(entry->argv, c.argv);
        }
    }
}

TEST(StartList, KeepsFiftyEntriesAndReportsTheRest) {
    std::string text;
    for (int i = 0; i < 53; ++i)
        text += "@start /b daemon" + std::to_string(i) + "\n";
    std::size_t skipped = 0;
    ListNotes notes;
    notes.list_full = [&](std::size_t count) { skipped = count; };
    const auto entries = parse_list(text, kInstall, notes);
    ASSERT_EQ(entries.size(), kListRoom);
    EXPECT_EQ(entries.back().process_name, "daemon49");
    EXPECT_EQ(skipped, 3u);
}

TEST(StartList, SkipsALineLongerThanALineMayBe) {
    std::vector<std::string> too_long;
    ListNotes notes;
    notes.too_long = [&](std::string_view line) { too_long.emplace_back(line); };
    const std::string longest = "@start /b d " + std::string(kLineLength - 12, 'a');
    const std::string text = longest + "\n" + longest + "a\n@start /b last\n";
    const auto entries = parse_list(text, kInstall, notes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].process_name, "last");
    EXPECT_EQ(too_long.size(), 1u);
}

}  // namespace
}  // namespace korvell::corvexsvc
