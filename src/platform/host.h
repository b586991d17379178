// What a process learns of and asks from its host: processor affinity, the host name, the
// fatal signals, and the listing of a directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::platform {

// The processors the process may run on, bit n for processor n (the first 64 only).
std::optional<std::uint64_t> processor_affinity();
// Pins the process to the processors of the mask; false with errno set when refused.
bool set_processor_affinity(std::uint64_t mask);

// The host name as the system gives it, at most 256 bytes; nothing with errno set on failure.
std::optional<std::string> host_name();

// What a fatal signal handler is told: the signal, the faulting address and the registers.
struct FatalSignal {
    int signal = 0;
    std::uintptr_t address = 0;
    bool has_registers = false;
    // Named as on x86-64, in the order they are written into a report.
    struct Register {
        const char* name;
        std::uint64_t value;
    };
    Register registers[9] = {};
};
// Installs `handler` for SIGSEGV and SIGILL on an alternate stack of the calling thread. The
// handler runs in signal context: it may only build text on the stack and write it out.
using FatalSignalHandler = void (*)(const FatalSignal& what);
bool install_fatal_signal_handler(FatalSignalHandler handler);
// Gives the calling thread an alternate signal stack, so that a stack overflow is reported too.
bool prepare_thread_for_fatal_signals();
// Ends the process with a breakpoint trap (a debugger may take it).
[[noreturn]] void raise_breakpoint();

// One entry of a directory, without "." and "..".
struct DirectoryEntry {
    std::string name;
};
// The entries of a directory in the order the system lists them; nothing with errno set when
// it cannot be read.
std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& path);
// The modification time of a file (seconds since 1970); nothing with errno set.
std::optional<std::time_t> modification_time(const std::string& path);
// Creates a directory with the mode; false with errno set (EEXIST for one that exists).
bool create_directory(const std::string& path, mode_t mode);
// Deletes a file; false with errno set.
bool remove_file(const std::string& path);

// Opens a regular file for reading, judged on the open descriptor: a link is not followed, and
// a FIFO or device is refused at once rather than waited on. Nothing (errno set) otherwise.
std::FILE* open_regular_file(const std::string& path);
// Opens the file as open_regular_file does when no account but root can change it either (root
// owns it and neither group nor others may write it), so that what is read is what was checked.
// Nothing when it is not. A program running as root reads settings that name programs for it
// only from such files.
std::FILE* open_if_only_root_writes(const std::string& path);
// True when the process runs as root.
bool running_as_root();

// Sleeps at least this long, also when signals interrupt it.
void sleep_for_milliseconds(std::uint64_t milliseconds);

}  // namespace korvell::platform
