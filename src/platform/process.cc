#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
// This C library's header declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/no_case.h"

namespace korvell::platform {
namespace {

constexpr std::string_view kExeSuffix = ".exe";
constexpr int kSignalStatusBase = 128;
constexpr int kNotRunStatus = 127;  // the child could not run its program
constexpr char kResumeByte = 'r';

bool is_executable_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

int status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    return kSignalStatusBase + info.si_status;
}

// The entries of this process's environment ("NAME=value") whose name is not withheld; they
// point into the environment, which the child keeps as it is until its exec.
std::vector<char*> environment_without(std::span<const std::string_view> withheld) {
    std::vector<char*> kept;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(withheld.begin(), withheld.end(), name) == withheld.end())
            kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void run_child(int hold, int report, const std::vector<char*>& argv,
                            const std::vector<char*>& environment) {
    sigset_t all;
    sigemptyset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        ::signal(signal, SIG_DFL);
    ::setsid();  // detached from the creator's terminal and its signals
    // Only the standard descriptors and the two pipes stay open while it is held: a held
    // child that kept another one's hold pipe would keep that one from seeing its creator go.
    int keep[] = {std::min(hold, report), std::max(hold, report)};
    unsigned from = 3;
    for (const int fd : keep) {
        if (fd < static_cast<int>(from))
            continue;
        if (fd > static_cast<int>(from))
            ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0U);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0U);
    if (hold >= 0) {
        char byte = 0;
        long got;
        do {
            got = ::read(hold, &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1)
            ::_exit(kNotRunStatus);  // the creator went away without resuming it
    }
    // Nothing but the standard descriptors passes to the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environment.data());
    const int error = errno;
    (void)::write(report, &error, sizeof error);
    ::_exit(kNotRunStatus);
}

}  // namespace

std::string without_exe(std::string_view name) {
    if (name.size() > kExeSuffix.size() &&
        equal_ignoring_case(name.substr(name.size() - kExeSuffix.size()), kExeSuffix))
        name.remove_suffix(kExeSuffix.size());
    return std::string(name);
}

std::optional<std::string> find_program(std::string_view program, std::span<const std::string> directories) {
    const std::string name = without_exe(program);
    if (name.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name))
            return name;
        return std::nullopt;
    }
    std::vector<std::string> search(directories.begin(), directories.end());
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const auto piece = rest.substr(0, colon);
            if (!piece.empty())
                search.emplace_back(piece);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    int error = ENOENT;
    for (const auto& directory : search) {
        std::string candidate = directory;
        candidate.append("/").append(name);
        if (is_executable_file(candidate))
            return candidate;
        if (errno != ENOENT)
            error = errno;
    }
    errno = error;
    return std::nullopt;
}

std::optional<Process> Process::spawn(const std::vector<std::string>& argv, bool suspended,
                                      std::span<const std::string_view> withheld) {
    if (argv.empty()) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (!is_executable_file(argv[0]))
        return std::nullopt;
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const std::vector<char*> environment = environment_without(withheld);

    int hold[2] = {-1, -1};
    int report[2];
    if (suspended && ::pipe2(hold, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd hold_read(hold[0]), hold_write(hold[1]);
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd report_read(report[0]), report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0)
        run_child(hold_read.get(), report_write.get(), pointers, environment);
    hold_read.reset();
    report_write.reset();
    UniqueFd pidfd(::pidfd_open(pid, 0));
    if (!pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        errno = error;
        return std::nullopt;
    }
    if (!suspended) {
        // The report pipe closes at exec; an errno arrives only when exec failed.
        int error = 0;
        long got;
        do {
            got = ::read(report_read.get(), &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<long>(sizeof error)) {
            ::waitpid(pid, nullptr, 0);
            errno = error;
            return std::nullopt;
        }
    }
    Process process;
    process.pid_ = pid;
    process.pidfd_ = std::move(pidfd);
    process.hold_ = std::move(hold_write);
    return process;
}

std::optional<Process> Process::create_suspended(const std::vector<std::string>& argv,
                                                 std::span<const std::string_view> withheld) {
    return spawn(argv, true, withheld);
}

std::optional<Process> Process::start(const std::vector<std::string>& argv,
                                      std::span<const std::string_view> withheld) {
    return spawn(argv, false, withheld);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      hold_(std::move(other.hold_)),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        hold_ = std::move(other.hold_);
        status_ = other.status_;
    }
    return *this;
}

Process::~Process() = default;

bool Process::resume() {
    if (!hold_)
        return pidfd_.valid();
    const char byte = kResumeByte;
    long written;
    do {
        written = ::write(hold_.get(), &byte, 1);
    } while (written < 0 && errno == EINTR);
    hold_.reset();
    return written == 1;
}

void Process::terminate() {
    if (!pidfd_ || status_)
        return;
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    hold_.reset();
    wait(std::nullopt);
}

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (status_)
        return status_;
    if (!pidfd_)
        return std::nullopt;
    pollfd entry{pidfd_.get(), POLLIN, 0};
    const int limit = timeout ? static_cast<int>(timeout->count()) : -1;
    int ready;
    do {
        ready = ::poll(&entry, 1, limit);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return std::nullopt;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0)
        return std::nullopt;
    status_ = status_of(info);
    return status_;
}

bool Process::has_ended() {
    return wait(std::chrono::milliseconds(0)).has_value();
}

bool Process::wait_all(std::span<Process* const> processes,
                       std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        std::vector<pollfd> pending;
        for (Process* process : processes) {
            if (!process->has_ended() && process->pidfd_)
                pending.push_back({process->pidfd_.get(), POLLIN, 0});
        }
        if (pending.empty())
            return true;
        int limit = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            limit = static_cast<int>(left.count());
        }
        if (::poll(pending.data(), pending.size(), limit) < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace korvell::platform
