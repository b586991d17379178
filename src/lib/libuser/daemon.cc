#include "lib/libuser/daemon.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/libuser/cfgfile.h"
#include "lib/libuser/config.h"
#include "lib/libuser/event.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/random.h"
#include "lib/libuser/report.h"
#include "lib/libuser/thread.h"
#include "messages/catalogue.h"
#include "platform/named_event.h"

namespace korvell::user {
namespace {

constexpr std::size_t kProgramNameLength = 31;
constexpr std::string_view kSmpSupportSuffix = ".smp_support";
constexpr std::uint32_t kRandomStirMask = 1023;
constexpr int kRandomStrengthProcess = 1;
constexpr std::uint32_t kRandomIndexMask = 0x7FFF;
constexpr int kWatcherMissingEventExit = 1;
constexpr int kUncleanExit = 1;

// Set once by the first daemonize; the watcher reads it.
std::atomic<bool> g_managed{false};

// quick_exit flushes nothing; registered before any other handler, this runs after them all.
void flush_streams_at_end() {
    static std::once_flag once;
    std::call_once(once, [] { std::at_quick_exit([] { std::fflush(nullptr); }); });
}

[[noreturn]] void watch_for_stop() {
    const bool managed = g_managed.load();
    const std::string name(managed ? kServiceEventName : kToggleEventName);
    auto event = platform::NamedEvent::open(name);
    if (!event) {
        qovl_error(msg::event::StopEventMissing, kUserLibraryFacility, msg::reason::NotFound, name.c_str(),
                   kNoSystemError, kSecondCodeDefault);
        std::_Exit(kWatcherMissingEventExit);
    }
    event->wait(std::nullopt);  // a failed wait ends the daemon too
    if (config_get_flag("exit.cleanly", true))
        end_process(0);
    std::_Exit(kUncleanExit);
}

void pin_to_one_processor() {
    const auto mask = platform::processor_affinity();
    if (!mask)
        return;
    const std::uint32_t r = crypt_random(kRandomStirMask, kRandomStrengthProcess) & kRandomIndexMask;
    const auto processor = pick_processor(*mask, r);
    if (!processor)
        return;
    if (!platform::set_processor_affinity(std::uint64_t{1} << *processor))
        qovl_error(msg::event::AffinityNotSet, kUserLibraryFacility, msg::reason::SystemCallFailed, nullptr,
                   errno, kSecondCodeDefault);
}

// Host sections of configuration files name this machine by its name, an alias or an address.
bool host_section_names_this_host(const char* name) {
    return is_this_host(name, false) == 1;
}

}  // namespace

void end_process(int status) {
    flush_streams_at_end();
    std::quick_exit(status);
}

void at_process_end(void (*handler)()) {
    flush_streams_at_end();
    std::atexit(handler);
    std::at_quick_exit(handler);
}

int initlibuser() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A program may end while other threads still hold OpenSSL objects, so the library
        // must not free its own state at exit.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        nt_platform();
        threads_init();
        cfg_set_host_test(host_section_names_this_host);
    });
    return 0;
}

std::optional<std::string> daemon_program_name(std::string_view argv0) {
    const auto separator = argv0.find_last_of("\\/");
    if (separator == std::string_view::npos)
        return std::nullopt;
    std::string_view name = argv0.substr(separator + 1);
    name = name.substr(0, std::min(name.size(), kProgramNameLength));
    if (const auto dot = name.find('.'); dot != std::string_view::npos)
        name = name.substr(0, dot);
    return std::string(name);
}

bool is_managed_daemon(std::span<const char* const> arguments) {
    if (arguments.empty())
        return false;
    return std::any_of(arguments.begin() + 1, arguments.end(), [](const char* argument) {
        return argument != nullptr && std::string_view(argument).starts_with(kManagedArgument);
    });
}

std::optional<unsigned> pick_processor(std::uint64_t mask, std::uint32_t random_word) {
    const int count = std::popcount(mask);
    if (count < 2)
        return std::nullopt;
    auto index = random_word % static_cast<unsigned>(count);
    for (unsigned bit = 0;; ++bit) {
        if (!(mask & (std::uint64_t{1} << bit)))
            continue;
        if (index-- == 0)
            return bit;
    }
}

int daemonize(int exit_status, bool report, int argc, const char* const* argv) {
    threads_init();
    const std::span<const char* const> arguments(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
    if (!arguments.empty() && arguments[0] != nullptr) {
        if (const auto name = daemon_program_name(arguments[0])) {
            if (!config_get_flag(*name + std::string(kSmpSupportSuffix), true))
                pin_to_one_processor();
        }
    }
    g_managed.store(is_managed_daemon(arguments));
    try {
        std::thread(watch_for_stop).detach();
    } catch (const std::system_error& failure) {
        const int error = failure.code().value();
        if (report)
            qovl_error(msg::event::WatcherNotStarted, kUserLibraryFacility, msg::reason::NoMemory, nullptr,
                       error, kSecondCodeDefault,
                       {arg::resource(msg::param::Slot1, msg::res::WatcherThread)});
        if (exit_status != 0)
            end_process(exit_status);
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace korvell::user
