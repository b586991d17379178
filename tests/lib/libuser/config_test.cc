#include "lib/libuser/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "lib/libuser/cfgfile.h"
#include "lib/libuser/paths.h"
#include "test_install.h"

namespace korvell::user {
namespace {

using test::in_install;
using test::read_file;
using test::reports;
using test::write_file;

std::string this_host = "gw1";
bool fake_host_test(const char* name) {
    return this_host == name;
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg_set_host_test(fake_host_test);
        this_host = "gw1";
        reports().reports.clear();
    }
    void TearDown() override {
        cfg_set_host_test(nullptr);
        test::remove_file(path_configdir_lck());
    }

    // Writes config.cf and makes the cache read it again.
    static void set_config(const std::string& contents) {
        write_file(path_config_cf(), contents);
        config_cache_flush();
    }

    static std::string cached(const std::string& key) { return config_get_string(key, "<none>"); }

    static std::string direct(const std::string& file, const std::string& key) {
        std::array<char, 256> buffer{};
        if (inifile_get_value(file, key, buffer) < 0)
            return "<none>";
        return buffer.data();
    }
};

TEST_F(ConfigTest, LinesGiveTrimmedValuesAndIgnoreCommentsAndLinesWithoutEquals) {
    const std::string text =
        "Key = value \r\n"
        "  spaced=value\n"
        "empty=\n"
        "#commented=value\n"
        "no equals here\n"
        "hash=a#b\n"
        " {gw2}\n"
        "K.A=upper\n";
    set_config(text);
    const std::string other = in_install("other.cf");
    write_file(other, text);
    struct {
        const char* key;
        const char* value;
    } const cases[] = {
        {"key", "value"},        {"spaced", "value"}, {"empty", ""},    {"#commented", "<none>"},
        {"commented", "<none>"}, {"hash", "a#b"},     {"k.a", "upper"}, {"no equals here", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cached(c.key), c.value) << c.key;
        EXPECT_EQ(direct(other, c.key), c.value) << c.key;
    }
}

TEST_F(ConfigTest, QuotedValuesAreUnescapedOnlyInTheCache) {
    const std::string text =
        "octal=\"a\\101b\"\n"
        "letter=\"x\\ty\"\n"
        "slashes=\"a\\\\b\"\n"
        "controls=\"\\a\\b\\n\\r\\\"\"\n"
        "lone=\"\n"
        "high=\"\\501\"\n";
    set_config(text);
    EXPECT_EQ(cached("octal"), "aAb");
    EXPECT_EQ(cached("letter"), "xty");
    EXPECT_EQ(cached("slashes"), "a\\b");
    EXPECT_EQ(cached("controls"), "\a\b\n\r\"");
    EXPECT_EQ(cached("lone"), "");
    EXPECT_EQ(cached("high"), "A");  // the low 8 bits of octal 501
    const std::string other = in_install("quoted.cf");
    write_file(other, text);
    EXPECT_EQ(direct(other, "octal"), "\"a\\101b\"");
    EXPECT_EQ(direct(other, "slashes"), "\"a\\\\b\"");
}

TEST_F(ConfigTest, FirstOfTwoEqualKeysWinsAndIsReportedOncePerLoad) {
    set_config("k.a=first\nK.A=second\n");
    EXPECT_EQ(cached("k.a"), "first");
    EXPECT_EQ(cached("K.a"), "first");
    ASSERT_EQ(reports().count(msg::event::ConfigKeyTwice), 1);
    const auto& what = reports().reports.front();
    ASSERT_EQ(what.args.size(), 3u);
    EXPECT_EQ(std::get<std::string>(what.args[0].value), "K.A");
    EXPECT_EQ(std::get<std::string>(what.args[1].value), "second");
    EXPECT_EQ(std::get<std::string>(what.args[2].value), "first");
}

TEST_F(ConfigTest, HostSectionsApplyByTheFirstNameThatDenotesThisHost) {
    struct {
        const char* host;
        const char* header;
        bool applies;
    } const cases[] = {
        {"gw1", "{gw1}", true},   {"gw2", "{gw1}", false},      {"gw2", "{!gw1}", true},
        {"gw1", "{!gw1}", false}, {"c", "{!a, b}", false},      {"c", "{b, !a}", true},
        {"a", "{b, !a}", false},  {"b", "{b,!a}", true},        {"gw1", "{", false},
        {"gw1", "{}\r\n", false}, {"gw1", "{\tgw1}\r\n", true}, {"x", "{a !b}", true},
    };
    for (const auto& c : cases) {
        this_host = c.host;
        EXPECT_EQ(cfg_section_applies(c.header), c.applies) << c.header << " on " << c.host;
    }
}

TEST_F(ConfigTest, SectionForAnotherHostHidesItsLinesAndIsReported) {
    set_config("{gw1}\nk=1\n");
    EXPECT_EQ(config_get_number("k", 7), 1);
    EXPECT_EQ(reports().count(msg::event::ConfigNoSectionApplies), 0);

    this_host = "gw2";
    set_config("{gw1}\nk=1\n");
    EXPECT_EQ(config_get_number("k", 7), 7);
    EXPECT_EQ(reports().count(msg::event::ConfigNoSectionApplies), 1);

    // Other files report unless config.report_missing_section is off.
    const std::string other = in_install("sections.cf");
    write_file(other, "{gw1}\nk=1\n");
    EXPECT_EQ(direct(other, "k"), "<none>");
    EXPECT_EQ(reports().count(msg::event::ConfigNoSectionApplies), 2);
    set_config("config.report_missing_section=off\n");
    EXPECT_EQ(direct(other, "k"), "<none>");
    EXPECT_EQ(reports().count(msg::event::ConfigNoSectionApplies), 2);
}

TEST_F(ConfigTest, LineReaderCountsLinesAndSkipsSectionsOfOtherHosts) {
    const std::string file = in_install("reader.cf");
    write_file(file, "a=1\r\n{gw2}\nb=2\n{gw1}\nc=3\n");
    cfg_file_ptr reader(cfg_open(file, "rt"));
    ASSERT_NE(reader, nullptr);
    std::array<char, kConfigLineSize> line{};
    ASSERT_NE(cfg_gets(line, reader.get()), nullptr);
    EXPECT_STREQ(line.data(), "a=1\r\n");
    ASSERT_NE(cfg_gets(line, reader.get()), nullptr);
    EXPECT_STREQ(line.data(), "c=3\n");
    EXPECT_EQ(cfg_line_number(reader.get()), 5);
    EXPECT_EQ(cfg_gets(line, reader.get()), nullptr);
    EXPECT_EQ(cfg_open(in_install("absent.cf"), "rt"), nullptr);
}

TEST_F(ConfigTest, LineReaderOpensNoLinkAndDoesNotWaitOnAFifo) {
    const std::string target = in_install("reader-target.cf");
    const std::string linked = in_install("reader-link.cf");
    const std::string fifo = in_install("reader-fifo.cf");
    write_file(target, "secret=1\n");
    std::filesystem::remove(linked);
    std::filesystem::create_symlink(target, linked);
    test::remove_file(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever opens the FIFO: an open that waited for one would never return.
    for (const auto& [path, error] : {std::pair{linked, ELOOP}, std::pair{fifo, EINVAL}}) {
        errno = 0;
        EXPECT_EQ(cfg_open(path, "rt"), nullptr) << path;
        EXPECT_EQ(errno, error) << path;
    }
    EXPECT_EQ(cfg_open(target, "w"), nullptr);
    cfg_file_ptr reader(cfg_open(target, "r"));
    ASSERT_NE(reader, nullptr);
    std::array<char, kConfigLineSize> line{};
    ASSERT_NE(cfg_gets(line, reader.get()), nullptr);
    EXPECT_STREQ(line.data(), "secret=1\n");
    reader.reset();
    for (const auto& path : {target, linked, fifo})
        test::remove_file(path);
}

TEST_F(ConfigTest, NumbersTakeBasePrefixesAndRejectTrailingCharacters) {
    set_config(
        "hex=0x10\noct=010\ndec=12 \nbad=12abc\nneg=-1\nwrap=4294967297\n"
        "len63=" +
        std::string(62, '0') + "5\n" + "len64=" + std::string(63, '0') + "5\n");
    EXPECT_EQ(config_get_number("hex", -7), 16);
    EXPECT_EQ(config_get_number("oct", -7), 8);
    EXPECT_EQ(config_get_number("dec", -7), 12);
    EXPECT_EQ(config_get_number("neg", -7), -1);
    EXPECT_EQ(config_get_number("wrap", -7), 1);
    EXPECT_EQ(config_get_number("absent", -7), -7);
    EXPECT_EQ(config_get_number("len63", -7), 5);
    EXPECT_EQ(config_get_number("len64", -7), -7);
    EXPECT_EQ(reports().count(msg::event::ConfigNumberInvalid), 0);
    EXPECT_EQ(config_get_number("bad", -7), -7);
    ASSERT_EQ(reports().count(msg::event::ConfigNumberInvalid), 1);
    EXPECT_EQ(std::get<std::string>(reports().reports.back().args[1].value), "12abc");
}

TEST_F(ConfigTest, ANumberOutsideItsRangeGivesTheDefaultAndIsReported) {
    set_config("low=0\nhigh=70000\nneg=-1\nin=500\nedge=65535\n");
    EXPECT_EQ(config_get_number_within("in", 7, 1, 65535), 500);
    EXPECT_EQ(config_get_number_within("edge", 7, 1, 65535), 65535);
    EXPECT_EQ(config_get_number_within("absent", 7, 1, 65535), 7);
    EXPECT_EQ(reports().count(msg::event::ConfigNumberOutOfRange), 0);
    for (const auto& [key, value] :
         {std::pair{"low", "0"}, std::pair{"high", "70000"}, std::pair{"neg", "-1"}}) {
        EXPECT_EQ(config_get_number_within(key, 7, 1, 65535), 7) << key;
        const auto& what = reports().reports.back();
        EXPECT_EQ(what.event, msg::event::ConfigNumberOutOfRange);
        ASSERT_EQ(what.args.size(), 2u);
        EXPECT_EQ(std::get<std::string>(what.args[0].value), key);
        EXPECT_EQ(std::get<std::string>(what.args[1].value), value);
    }
    EXPECT_EQ(reports().count(msg::event::ConfigNumberOutOfRange), 3);
}

// A file that is there but refused is not waited on as a missing one is, and root is told once.
TEST_F(ConfigTest, ARefusedFileIsNotTriedAgainAndRootIsToldOnce) {
    const std::string target = in_install("refused-target.cf");
    const std::string linked = in_install("refused-link.cf");
    write_file(target, "k=1\n");
    std::filesystem::remove(linked);
    std::filesystem::create_symlink(target, linked);
    for (int i = 0; i < 2; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(direct(linked, "k"), "<none>");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(reports().count(msg::event::ConfigFileRefused), 1);
        const auto& what = reports().reports.back();
        EXPECT_EQ(what.text, linked);
        EXPECT_EQ(what.system_error, ELOOP);
    }
    // A missing file is still waited for, and told of nowhere.
    const std::string missing = in_install("refused-missing.cf");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(direct(missing, "k"), "<none>");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(reports().count(msg::event::ConfigFileRefused), ::geteuid() == 0 ? 1 : 0);
    for (const auto& path : {target, linked})
        test::remove_file(path);
}

TEST_F(ConfigTest, FlagsAreJudgedByTheirFirstCharacters) {
    set_config(
        "a=yes\nb=True\nc=on\nd=no\ne=false\nf=off\ng=0\nh=maybe\ni=o\nj=\nk=Enabled\nl=Disabled\n"
        "m=1" +
        std::string(62, 'x') + "\n" + "n=1" + std::string(63, 'x') + "\n");
    struct {
        const char* key;
        bool fallback;
        bool expected;
    } const cases[] = {
        {"a", false, true},  {"b", false, true}, {"c", false, true},  {"d", true, false},
        {"e", true, false},  {"f", true, false}, {"g", true, false},  {"h", true, true},
        {"h", false, false}, {"i", true, true},  {"j", true, true},   {"k", false, true},
        {"l", true, false},  {"m", false, true}, {"n", false, false}, {"absent", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config_get_flag(c.key, c.fallback), c.expected) << c.key;
    EXPECT_TRUE(config_is_enabled("absent"));
    EXPECT_FALSE(config_is_enabled("d"));
}

TEST_F(ConfigTest, LookupCountsDifferBetweenTheCacheAndTheDirectReader) {
    const std::string text = "v=" + std::string(15, 'v') + "\n";
    set_config(text);
    const std::string other = in_install("count.cf");
    write_file(other, text);
    std::array<char, 17> big{};
    std::array<char, 16> small{};
    EXPECT_EQ(inifile_get_value(path_config_cf(), "v", big), 15);
    EXPECT_EQ(inifile_get_value(path_config_cf(), "v", small), 15);
    EXPECT_EQ(inifile_get_value(other, "v", big), 16);
    errno = 0;
    EXPECT_EQ(inifile_get_value(other, "v", small), -1);
    EXPECT_EQ(errno, ENOMEM);
    std::array<char, 15> tiny{};
    errno = 0;
    EXPECT_EQ(inifile_get_value(path_config_cf(), "v", tiny), -1);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(inifile_get_value(other, "absent", big), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ConfigTest, RewrittenFileIsSeenAfterTheIntervalUnlessConfigurationIsLocked) {
    set_config("k=old\n");
    EXPECT_EQ(cached("k"), "old");
    write_file(path_config_cf(), "k=new\n");  // same second, same size: only the nanoseconds tell
    test::advance_time(15);
    EXPECT_EQ(cached("k"), "old");
    write_file(path_configdir_lck(), "");
    test::advance_time(1);
    EXPECT_EQ(cached("k"), "old");
    test::remove_file(path_configdir_lck());
    test::advance_time(16);
    EXPECT_EQ(cached("k"), "new");
}

TEST_F(ConfigTest, FileChangedSeesAMissingFileAndAFreshState) {
    const std::string file = in_install("watched.cf");
    write_file(file, "x=1\n");
    file_change_state state;
    EXPECT_TRUE(file_changed(file, state, 0));
    EXPECT_FALSE(file_changed(file, state, 0));  // same second: not looked at
    test::advance_time(1);
    EXPECT_FALSE(file_changed(file, state, 0));
    test::remove_file(file);
    test::advance_time(1);
    EXPECT_TRUE(file_changed(file, state, 0));
    test::advance_time(1);
    EXPECT_FALSE(file_changed(file, state, 0));
}

TEST_F(ConfigTest, SetValueReplacesTheWholeKeyInAnyCase) {
    const std::string file = in_install("set.cf");
    struct {
        const char* key;
        const char* before;
        const char* after;
    } const cases[] = {
        {"a.b", "a.b=1\nx=1\n", "a.b=2\nx=1\n"},
        {"a.b", "x=1\n", "x=1\na.b=2\n"},
        {"a.b", "x=1", "x=1\na.b=2\n"},
        {"a.b", "a.bc=1\nA.B = 1\r\n", "a.bc=1\na.b=2\n"},
        {"a.b", "#a.b=0\na.b=1\n", "a.b=2\na.b=1\n"},
        {"a.b", "y=1\r\na.b=1\r\nz=1\r\n", "y=1\r\na.b=2\nz=1\r\n"},
        {"# a.b", "a.b=1\n", "# a.b=2\n"},
    };
    for (const auto& c : cases) {
        write_file(file, c.before);
        EXPECT_EQ(inifile_set_value(file, c.key, "2"), 0) << c.before;
        EXPECT_EQ(read_file(file), c.after) << c.before;
    }
    EXPECT_EQ(inifile_set_value(in_install("missing.cf"), "a", "1"), -1);
}

TEST_F(ConfigTest, SetValueNeverWritesThroughALinkLeftInPlaceOfItsCopy) {
    const std::string file = in_install("linked.cf");
    const std::string victim = in_install("victim.cf");
    write_file(file, "a=1\n");
    write_file(victim, "keep=1\n");
    ::chmod(file.c_str(), 0664);
    std::filesystem::remove(file + ".new");
    std::filesystem::create_symlink(victim, file + ".new");
    EXPECT_EQ(inifile_set_value(file, "a", "2"), 0);
    EXPECT_EQ(read_file(victim), "keep=1\n");
    EXPECT_EQ(read_file(file), "a=2\n");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0664));
}

TEST_F(ConfigTest, SetValueFailsWhenTheCopyCannotReplaceTheFile) {
    const std::string dir = in_install("target.cf");
    std::filesystem::create_directories(dir + "/inner");
    const std::string file = in_install("source.cf");
    write_file(file, "a=1\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(inifile_set_value(dir, "a", "2"), -1);  // the copy cannot replace a directory
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CopyFile failed\n");
    // The ".new" name taken by a directory: nothing can be written.
    std::filesystem::create_directories(file + ".new");
    EXPECT_EQ(inifile_set_value(file, "a", "2"), -1);
    EXPECT_EQ(read_file(file), "a=1\n");
}

TEST_F(ConfigTest, HostTestThatReadsSettingsGetsTheirDefaults) {
    static int seen = 0;
    cfg_set_host_test([](const char* name) {
        seen = config_get_number("firewall.max_ip_addresses", 64);
        return std::string(name) == "gw1";
    });
    set_config("firewall.max_ip_addresses=5\n{gw1}\nk=3\n");
    EXPECT_EQ(config_get_number("k", 0), 3);
    EXPECT_EQ(seen, 64);
    EXPECT_EQ(config_get_number("firewall.max_ip_addresses", 64), 5);
}

TEST_F(ConfigTest, HeaderTestsRunWithoutTheCacheLock) {
    // The real host test takes the interface lock, under which other threads read settings;
    // a load that held the cache lock while testing a header would deadlock with them.
    static int read_meanwhile = 0;
    cfg_set_host_test([](const char* name) {
        std::thread other([] { read_meanwhile = config_get_number("k", -1); });
        other.join();
        return std::string(name) == "gw1";
    });
    set_config("k=2\n{gw1}\nj=3\n");
    EXPECT_EQ(config_get_number("j", 0), 3);
    EXPECT_EQ(read_meanwhile, 2);  // read directly while the cache was loading
}

TEST_F(ConfigTest, ReportsAreMadeWithoutTheCacheLockAndTheirLookupsStayQuiet) {
    static int looked_up = 0;
    auto previous = detail::set_report_sink([](const detail::runtime_report&) {
        // Another thread must be able to read settings while a report of a load is made.
        std::thread other([] { looked_up = config_get_number("logkeeperd.logPort", 0); });
        other.join();
        // And a lookup inside the report that would report again stays quiet.
        config_get_number("bad", 0);
    });
    set_config("dup=1\ndup=2\nlogkeeperd.logPort=6869\nbad=x\n");
    EXPECT_EQ(config_get_number("dup", 0), 1);
    EXPECT_EQ(looked_up, 6869);
    detail::set_report_sink(previous);
}

TEST_F(ConfigTest, RootTakesProgramSettingsFromMachineCfWhenTheGroupCanWriteConfigCf) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    set_config("log.disk_space_exhausted_command=/tmp/from-config\n");
    write_file(path_machine_cf(), "log.disk_space_exhausted_command=/usr/sbin/from-machine\n");
    ::chmod(path_config_cf().c_str(), 0644);
    EXPECT_EQ(config_get_root_string("log.disk_space_exhausted_command", "stop"), "/tmp/from-config");
    ::chmod(path_config_cf().c_str(), 0664);
    EXPECT_EQ(config_get_root_string("log.disk_space_exhausted_command", "stop"), "/usr/sbin/from-machine");
    test::remove_file(path_machine_cf());
    EXPECT_EQ(config_get_root_string("log.disk_space_exhausted_command", "stop"), "stop");
    ::chmod(path_config_cf().c_str(), 0644);
}

TEST_F(ConfigTest, TheDriverBindingIsPlmxfuseOnlyWhenRootSelectsIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Case {
        const char* config;
        mode_t mode;
        const char* machine;
        std::string_view binding;
    };
    const Case cases[] = {
        {"", 0644, "", kDriverPlmxvpn},
        {"corvexsvc.driver_binding=plmxfuse\n", 0644, "", kDriverPlmxfuse},
        {"corvexsvc.driver_binding=something\n", 0644, "", kDriverPlmxvpn},
        // The group can write config.cf: root's choice is machine.cf's.
        {"corvexsvc.driver_binding=plmxfuse\n", 0664, "", kDriverPlmxvpn},
        {"corvexsvc.driver_binding=plmxvpn\n", 0664, "corvexsvc.driver_binding=plmxfuse\n", kDriverPlmxfuse},
    };
    for (const auto& c : cases) {
        set_config(c.config);
        ::chmod(path_config_cf().c_str(), c.mode);
        write_file(path_machine_cf(), c.machine);
        EXPECT_EQ(driver_binding(), c.binding) << c.config << " " << c.machine;
    }
    ::chmod(path_config_cf().c_str(), 0644);
    test::remove_file(path_machine_cf());
    set_config("");
}

TEST_F(ConfigTest, RootReadsProgramSettingsFromTheConfigFileItChecked) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    write_file(path_machine_cf(), "k=from-machine\n");
    // The group's file is cached, then a file of root's is put back before the next check.
    set_config("k=from-group\n");
    ::chmod(path_config_cf().c_str(), 0664);
    EXPECT_EQ(cached("k"), "from-group");
    const std::string roots = in_install("roots.cf");
    write_file(roots, "k=\"from-root\"\n");
    ::chmod(roots.c_str(), 0644);
    std::filesystem::rename(roots, path_config_cf());
    EXPECT_EQ(cached("k"), "from-group");
    EXPECT_EQ(config_get_root_string("k", "d"), "from-root");
    EXPECT_EQ(config_get_root_string("absent", "d"), "d");
    // A link in place of config.cf is not followed, even to a file of root's.
    write_file(roots, "k=linked\n");
    ::chmod(roots.c_str(), 0644);
    std::filesystem::remove(path_config_cf());
    std::filesystem::create_symlink(roots, path_config_cf());
    EXPECT_EQ(config_get_root_string("k", "d"), "from-machine");
    std::filesystem::remove(path_config_cf());
    test::remove_file(path_machine_cf());
    test::remove_file(roots);
    set_config("");
}

TEST_F(ConfigTest, GarbageFilesAreReadWithoutHarm) {
    std::mt19937 random(99);
    const std::string other = in_install("garbage.cf");
    for (int round = 0; round < 50; ++round) {
        std::string bytes(static_cast<std::size_t>(random() % 5000), '\0');
        for (auto& b : bytes) {
            // Mostly the characters that the syntax cares about, some long lines, any byte.
            constexpr std::string_view kSyntax = "{}!#=\"\\ \t\r\nk=";
            b = random() % 4 == 0 ? static_cast<char>(random()) : kSyntax[random() % kSyntax.size()];
        }
        set_config(bytes);
        write_file(other, bytes);
        std::array<char, 8> small{};
        config_get_number("k", 0);
        config_get_flag("k", false);
        inifile_get_value(path_config_cf(), "k", small);
        inifile_get_value(other, "k", small);
        // The line it replaces may be commented out or in another host's section, so only the
        // rewrite itself is certain.
        EXPECT_EQ(inifile_set_value(other, "k", "1"), 0);
    }
}

TEST_F(ConfigTest, StrnsafeEscapesAndNeverCutsAnEscape) {
    struct {
        std::string source;
        std::size_t size;
        std::string expected;
    } const cases[] = {
        {"a\"b", 16, "a\\\"b"},
        {"0123456789", 8, "012"},
        {"\\\t\n\r\b\v\f", 32, "\\\\\\t\\n\\r\\b\\v\\f"},
        {std::string("\x01\x7f\xc8", 3), 32, "\\001\\177\\310"},
        {"abc", 5, ""},
        {"ab\xc8", 7, "ab"},
    };
    for (const auto& c : cases) {
        std::array<char, 64> out{};
        out.fill('#');
        strnsafe(std::span(out.data(), c.size), c.source);
        EXPECT_EQ(std::string(out.data()), c.expected) << c.source;
    }
    std::array<char, 8> out{};
    EXPECT_STREQ(strnsafe_str(out, nullptr), "");
}

TEST_F(ConfigTest, WhitespaceHelpersLeaveHighBytesAlone) {
    std::string text = " \t x \xa0 \r\n";
    char* start = skip_whitespace(text.data());
    EXPECT_EQ(*start, 'x');
    char* end = trim_trailing_whitespace(start);
    EXPECT_EQ(std::string(start), "x \xa0");
    EXPECT_EQ(*end, '\0');
}

}  // namespace
}  // namespace korvell::user
