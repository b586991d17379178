#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace korvell::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Processes : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvell-process-XXXXXX";
        directory_ = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(directory_); }

    // A program that leaves a mark and ends with the code it is given.
    fs::path script(const std::string& name) {
        const auto path = directory_ / name;
        std::ofstream(path) << "#!/bin/sh\ntouch \"$1\"\nexit \"$2\"\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    fs::path directory_;
};

TEST_F(Processes, ASuspendedProcessRunsOnlyOnceResumed) {
    const auto program = script("marker");
    const auto mark = directory_ / "ran";
    auto process = Process::create_suspended({program, mark, "7"});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->wait(50ms), std::nullopt);
    EXPECT_FALSE(fs::exists(mark));
    ASSERT_TRUE(process->resume());
    EXPECT_EQ(process->wait(10s), 7);
    EXPECT_TRUE(fs::exists(mark));
}

TEST_F(Processes, ATerminatedSuspendedProcessNeverRunsItsProgram) {
    const auto mark = directory_ / "ran";
    auto process = Process::create_suspended({script("marker"), mark, "0"});
    ASSERT_TRUE(process);
    process->terminate();
    EXPECT_TRUE(process->has_ended());
    EXPECT_FALSE(fs::exists(mark));
}

TEST_F(Processes, AHeldProcessEndsWhenItsCreatorLetsGoThoughAnotherOneIsHeld) {
    const auto mark = directory_ / "ran";
    auto first = Process::create_suspended({script("marker"), mark, "0"});
    auto second = Process::create_suspended({script("marker"), mark, "0"});
    ASSERT_TRUE(first && second);
    const pid_t pid = first->pid();
    first.reset();  // its hold pipe closes without a resume
    int status = 0;
    pid_t ended = 0;
    for (int tries = 0; tries < 500 && ended == 0; ++tries) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ended, pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_FALSE(fs::exists(mark));
    second->terminate();
}

TEST_F(Processes, RefusesWhatIsNoExecutableFile) {
    errno = 0;
    EXPECT_FALSE(Process::create_suspended({(directory_ / "absent").string()}));
    EXPECT_EQ(errno, ENOENT);
    const auto plain = directory_ / "plain";
    std::ofstream(plain) << "data";
    EXPECT_FALSE(Process::start({plain.string()}));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(Process::start({}));
}

TEST_F(Processes, FindsAProgramInTheGivenDirectoriesWithExeIgnored) {
    const auto program = script("tunmgrd");
    const std::vector<std::string> directories = {directory_.string()};
    EXPECT_EQ(find_program("tunmgrd.EXE", directories), program.string());
    EXPECT_EQ(find_program(program.string() + ".exe", {}), program.string());
    EXPECT_EQ(find_program("no-such-program-here", directories), std::nullopt);
    EXPECT_EQ(without_exe("logkeeper.exe"), "logkeeper");
    EXPECT_EQ(without_exe(".exe"), ".exe");
}

TEST_F(Processes, AWithheldVariableIsMissingFromTheProgramsEnvironmentAndTheRestPass) {
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    ::setenv("KORVELL_PASSED", "kept", 1);
    const auto program = directory_ / "environment";
    std::ofstream(program) << "#!/bin/sh\necho \"${NOTIFY_SOCKET-unset} ${KORVELL_PASSED-unset}\" > \"$1\"\n";
    fs::permissions(program, fs::perms::owner_all);
    const auto seen = [&](const char* name, std::span<const std::string_view> withheld, bool suspended) {
        const auto out = directory_ / name;
        auto process = suspended ? Process::create_suspended({program, out}, withheld)
                                 : Process::start({program, out}, withheld);
        EXPECT_TRUE(process && process->resume());
        EXPECT_EQ(process ? process->wait(10s) : std::nullopt, 0);
        std::string line;
        std::getline(std::ifstream(out), line);
        return line;
    };
    constexpr std::string_view kNotify[] = {"NOTIFY_SOCKET"};
    EXPECT_EQ(seen("held", kNotify, true), "unset kept");
    EXPECT_EQ(seen("at-once", kNotify, false), "unset kept");
    EXPECT_EQ(seen("all", {}, false), "/run/systemd/notify kept");
    // The creator's own environment is left as it was.
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), "/run/systemd/notify");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("KORVELL_PASSED");
}

TEST_F(Processes, WaitsForAllOrTellsThatSomeStillRun) {
    auto quick = Process::start({script("quick"), directory_ / "q", "0"});
    auto held = Process::create_suspended({script("held"), directory_ / "h", "0"});
    ASSERT_TRUE(quick && held);
    Process* both[] = {&*quick, &*held};
    EXPECT_FALSE(Process::wait_all(both, 50ms));
    held->resume();
    EXPECT_TRUE(Process::wait_all(both, 10s));
}

}  // namespace
}  // namespace korvell::platform
