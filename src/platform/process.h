// Processes started from an argument vector, never through a shell. A process can be created
// suspended: the program is checked to be executable, the child is forked and held on a pipe
// until it is resumed, and only then does it run the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.h"

namespace korvell::platform {

// The program name without a final ".exe" (in any case), which names the same program here.
std::string without_exe(std::string_view name);

// The file that runs for `program`: a name with a slash as it stands, else the first
// executable of that name in `directories`, then in PATH. ".exe" is ignored. Nothing with
// errno set (ENOENT, EACCES) when no executable file answers.
std::optional<std::string> find_program(std::string_view program, std::span<const std::string> directories);

class Process {
  public:
    // Forks a child that waits for resume() before it runs argv[0] with these arguments, in
    // this process's environment less the variables named in `withheld`. argv[0] must name an
    // executable file (see find_program); nothing with errno set when it does not, or when the
    // child cannot be made.
    static std::optional<Process> create_suspended(const std::vector<std::string>& argv,
                                                   std::span<const std::string_view> withheld = {});
    // Runs at once.
    static std::optional<Process> start(const std::vector<std::string>& argv,
                                        std::span<const std::string_view> withheld = {});

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();  // neither kills nor waits: the process lives on, as a started program does

    pid_t pid() const { return pid_; }
    bool resume();
    // Ends the process at once (also a suspended one) and collects it.
    void terminate();
    // Collects the process once it has ended; its exit status (a signal s gives 128 + s), or
    // nothing when it still runs after the time limit.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout);
    bool has_ended();

    // Waits until every process has ended or the time is up; true when all have ended.
    static bool wait_all(std::span<Process* const> processes,
                         std::optional<std::chrono::milliseconds> timeout);

  private:
    Process() = default;
    static std::optional<Process> spawn(const std::vector<std::string>& argv, bool suspended,
                                        std::span<const std::string_view> withheld);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd hold_;  // write end of the pipe that keeps a suspended child waiting
    std::optional<int> status_;
};

}  // namespace korvell::platform
