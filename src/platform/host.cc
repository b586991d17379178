#include "platform/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/descriptor.h"
#include "platform/regular_file.h"

namespace korvell::platform {
namespace {

constexpr std::size_t kAffinityBits = 64;
constexpr std::size_t kHostNameLength = 256;
constexpr std::size_t kAlternateStackSize = 64 * 1024;
constexpr std::uint64_t kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1'000'000;

FatalSignalHandler g_fatal_handler = nullptr;

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    FatalSignal what;
    what.signal = signal;
    what.address = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
#if defined(__x86_64__)
    if (context != nullptr) {
        const auto* registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
        const FatalSignal::Register list[] = {
            {"rax", static_cast<std::uint64_t>(registers[REG_RAX])},
            {"rbx", static_cast<std::uint64_t>(registers[REG_RBX])},
            {"rcx", static_cast<std::uint64_t>(registers[REG_RCX])},
            {"rdx", static_cast<std::uint64_t>(registers[REG_RDX])},
            {"rsi", static_cast<std::uint64_t>(registers[REG_RSI])},
            {"rdi", static_cast<std::uint64_t>(registers[REG_RDI])},
            {"rbp", static_cast<std::uint64_t>(registers[REG_RBP])},
            {"rsp", static_cast<std::uint64_t>(registers[REG_RSP])},
            {"rip", static_cast<std::uint64_t>(registers[REG_RIP])},
        };
        for (std::size_t i = 0; i < std::size(list); ++i)
            what.registers[i] = list[i];
        what.has_registers = true;
        what.address = static_cast<std::uintptr_t>(registers[REG_RIP]);
    }
#else
    (void)context;
#endif
    // A second fault inside the handler takes the default action at once.
    ::signal(SIGSEGV, SIG_DFL);
    ::signal(SIGILL, SIG_DFL);
    if (g_fatal_handler != nullptr)
        g_fatal_handler(what);
    raise_breakpoint();
}

std::FILE* stream_of(UniqueFd fd) {
    std::FILE* stream = ::fdopen(fd.get(), "r");
    if (stream != nullptr)
        fd.release();
    return stream;
}

}  // namespace

std::optional<std::uint64_t> processor_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::nullopt;
    std::uint64_t mask = 0;
    for (std::size_t cpu = 0; cpu < kAffinityBits; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            mask |= std::uint64_t{1} << cpu;
    }
    return mask;
}

bool set_processor_affinity(std::uint64_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t cpu = 0; cpu < kAffinityBits; ++cpu) {
        if (mask & (std::uint64_t{1} << cpu))
            CPU_SET(cpu, &set);
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::optional<std::string> host_name() {
    char name[kHostNameLength + 1] = {};
    if (::gethostname(name, kHostNameLength) != 0)
        return std::nullopt;
    return std::string(name);
}

bool prepare_thread_for_fatal_signals() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return true;
    // The stack belongs to the thread for the rest of its life: a signal may come at any time.
    void* area = std::malloc(kAlternateStackSize);
    if (area == nullptr)
        return false;
    stack_t stack{};
    stack.ss_sp = area;
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(area);
        return false;
    }
    return true;
}

bool install_fatal_signal_handler(FatalSignalHandler handler) {
    g_fatal_handler = handler;
    prepare_thread_for_fatal_signals();
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGSEGV, &action, nullptr) == 0 && ::sigaction(SIGILL, &action, nullptr) == 0;
}

void raise_breakpoint() {
    ::signal(SIGTRAP, SIG_DFL);
    ::raise(SIGTRAP);
    ::_exit(128 + SIGTRAP);
}

std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& path) {
    DIR* stream = ::opendir(path.c_str());
    if (stream == nullptr)
        return std::nullopt;
    std::vector<DirectoryEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            entries.push_back({std::string(name)});
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return entries;
}

std::optional<std::time_t> modification_time(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_mtim.tv_sec;
}

bool create_directory(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

std::FILE* open_regular_file(const std::string& path) {
    struct stat info {};
    UniqueFd fd = open_regular(path, info);
    return fd ? stream_of(std::move(fd)) : nullptr;
}

std::FILE* open_if_only_root_writes(const std::string& path) {
    struct stat info {};
    UniqueFd fd = open_regular(path, info);
    if (!fd || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return nullptr;
    return stream_of(std::move(fd));
}

bool running_as_root() {
    return ::geteuid() == 0;
}

void sleep_for_milliseconds(std::uint64_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / kMillisecondsPerSecond),
                  static_cast<long>(milliseconds % kMillisecondsPerSecond) * kNanosecondsPerMillisecond};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace korvell::platform
