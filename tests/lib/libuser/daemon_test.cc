#include "lib/libuser/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/named_event.h"

namespace korvell::user {
namespace {

TEST(DaemonStartUp, TakesTheProgramNameBehindTheLastSeparatorOnlyWhenThereIsOne) {
    EXPECT_EQ(daemon_program_name("C:\\dir\\tunmgrd.exe"), "tunmgrd");
    EXPECT_EQ(daemon_program_name("/opt/x/tunmgrd"), "tunmgrd");
    EXPECT_EQ(daemon_program_name("tunmgrd"), std::nullopt);
    EXPECT_EQ(daemon_program_name("/x/a.b.c"), "a");
    EXPECT_EQ(daemon_program_name("/x/" + std::string(40, 'n')), std::string(31, 'n'));
}

TEST(DaemonStartUp, MarksADaemonManagedByAnArgumentThatBeginsWithTheMark) {
    const char* managed[] = {"tunmgrd", "-v", "-mgtd"};
    const char* prefixed[] = {"tunmgrd", "-mgtdx"};
    const char* other[] = {"tunmgrd", "-m"};
    const char* first_only[] = {"-mgtd"};
    EXPECT_TRUE(is_managed_daemon(managed));
    EXPECT_TRUE(is_managed_daemon(prefixed));
    EXPECT_FALSE(is_managed_daemon(other));
    EXPECT_FALSE(is_managed_daemon(first_only));
}

TEST(DaemonStartUp, PinsToTheChosenSetBitCountedFromTheLowest) {
    EXPECT_EQ(pick_processor(0b1011, 2), 3u);  // r mod 3 = 2: the third set bit
    EXPECT_EQ(pick_processor(0b1011, 0), 0u);
    EXPECT_EQ(pick_processor(0b1011, 4), 1u);
    EXPECT_EQ(pick_processor(0b1000, 7), std::nullopt);  // one processor: nothing to choose
    EXPECT_EQ(pick_processor(0, 7), std::nullopt);
}

TEST(FatalSignal, WritesTheKindTheAddressAndTheRegistersAndFitsTheBuffer) {
    platform::FatalSignal what;
    what.signal = SIGSEGV;
    what.address = 0x401000;
    what.has_registers = true;
    what.registers[0] = {"rax", 0x1};
    what.registers[1] = {"rip", 0x401000};
    char text[128];
    fatal_signal_text(what, text);
    EXPECT_STREQ(text, "[Access violation at 0x401000: rax=0x1, rip=0x401000] ");

    what.signal = SIGILL;
    what.has_registers = false;
    fatal_signal_text(what, text);
    EXPECT_STREQ(text, "[Illegal instruction at 0x401000: ] ");

    char small[8];
    EXPECT_EQ(fatal_signal_text(what, small), 7u);
    EXPECT_STREQ(small, "[Illega");
}

TEST(DaemonStartUpDeathTest, EndsWithCodeOneWhenTheServiceEventDoesNotExist) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* argv[] = {"/opt/x/tunmgrd", "-mgtd"};
    EXPECT_EXIT(
        {
            daemonize(0, false, 2, argv);
            for (;;)
                platform::sleep_for_milliseconds(1000);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(DaemonStartUpDeathTest, EndsCleanlyWhenTheServiceStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto service = platform::NamedEvent::create(kServiceEventName, platform::EventReset::Manual, false);
    ASSERT_TRUE(service);
    service->set();
    const char* argv[] = {"logkeeper", "-mgtd"};
    EXPECT_EXIT(
        {
            daemonize(0, false, 2, argv);
            for (;;)
                platform::sleep_for_milliseconds(1000);
        },
        ::testing::ExitedWithCode(0), "");
}

// A static whose destructor leaves a mark in the file, so that the parent sees whether it ran.
std::string g_end_file;
struct DestructorMark {
    ~DestructorMark() { std::ofstream(g_end_file, std::ios::app) << "destroyed\n"; }
};

TEST(ProcessEndDeathTest, RunsTheEndHandlersFlushesBufferedTextAndDestroysNoStatic) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Not by process id: the child runs this body again up to the statement.
    const auto path =
        std::filesystem::temp_directory_path() / ("korvell-process-end-" + std::to_string(::getuid()));
    std::filesystem::remove(path);
    g_end_file = path.string();
    EXPECT_EXIT(
        {
            static DestructorMark mark;
            std::FILE* out = std::fopen(g_end_file.c_str(), "a");
            if (out != nullptr)
                std::fputs("buffered\n", out);  // still in the stream's buffer at the end
            at_process_end([] { std::fputs("end handler\n", stderr); });
            end_process(3);
        },
        ::testing::ExitedWithCode(3), "end handler");
    std::string text;
    if (std::ifstream in(path); in)
        std::getline(in, text, '\0');
    EXPECT_EQ(text, "buffered\n");
    std::filesystem::remove(path);
}

TEST(FatalSignalDeathTest, ReportsACrashAndEndsWithABreakpointTrap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            death_handler_install();
            ::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace korvell::user
