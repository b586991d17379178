// A program that a test starts for its own use and that tells the test where to find it in one
// line (a bus address, a display number), ended when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace korvell::platform::testing {

class LineChild {
  public:
    // The program writes its line on standard output, or, when an argument is kFdArgument, on
    // the descriptor whose number takes that argument's place.
    static constexpr const char* kFdArgument = "{fd}";

    explicit LineChild(std::vector<std::string> argv) {
        int out[2];
        if (argv.empty() || ::pipe(out) != 0)
            return;
        bool to_stdout = true;
        for (auto& argument : argv)
            if (argument == kFdArgument) {
                argument = std::to_string(out[1]);
                to_stdout = false;
            }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (to_stdout)
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> pointers;
        for (auto& argument : argv)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        if (posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line_ += c;
        ::close(out[0]);
    }
    ~LineChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    // Empty when the program did not start or wrote nothing.
    const std::string& line() const { return line_; }

  private:
    pid_t pid_ = -1;
    std::string line_;
};

}  // namespace korvell::platform::testing
