// The fatal-signal handler: a crash becomes one event in the log before the process ends.
#include <signal.h>

#include <cstring>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/event.h"
#include "lib/libuser/report.h"
#include "lib/libuser/thread.h"
#include "messages/catalogue.h"

namespace korvell::user {
namespace {

constexpr std::uint32_t kReasonNoMemory = msg::reason::NoMemory;

// Appends text to a bounded buffer, keeping one byte for the terminating NUL.
class StackText {
  public:
    explicit StackText(std::span<char> buffer) : buffer_(buffer) {}
    void put(std::string_view text) {
        for (char c : text) {
            if (length_ + 1 >= buffer_.size())
                return;
            buffer_[length_++] = c;
        }
    }
    void put_hex(std::uint64_t value) {
        char digits[16];
        std::size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        put("0x");
        while (count > 0)
            put(std::string_view(&digits[--count], 1));
    }
    void drop_last(std::size_t count) { length_ -= std::min(count, length_); }
    std::size_t finish() {
        if (!buffer_.empty())
            buffer_[std::min(length_, buffer_.size() - 1)] = '\0';
        return length_;
    }

  private:
    std::span<char> buffer_;
    std::size_t length_ = 0;
};

std::string_view kind_of(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "Access violation";
        case SIGILL:
            return "Illegal instruction";
        default:
            return {};
    }
}

void on_fatal_signal(const platform::FatalSignal& what) {
    char text[512];
    fatal_signal_text(what, text);
    const qovl_param params[] = {
        arg::facility(msg::param::Facility, kUserLibraryFacility),
        arg::reason(msg::param::Reason, kReasonNoMemory),
        arg::text(msg::param::Object, text),
        arg::error_number(msg::param::SystemError, kNoSystemError),
        arg::second_code(msg::param::SecondCode, msg::code::Crash),
        arg::integer(msg::param::SignalNumber, what.signal),
    };
    qovl_event_fatal(msg::event::FatalSignal, params);
}

void prepare_thread() {
    platform::prepare_thread_for_fatal_signals();
}

}  // namespace

std::size_t fatal_signal_text(const platform::FatalSignal& what, std::span<char> buffer) {
    StackText out(buffer);
    const auto kind = kind_of(what.signal);
    if (kind.empty() && !what.has_registers) {
        out.put("[Unknown exception] ");
        return out.finish();
    }
    out.put("[");
    if (kind.empty()) {
        out.put("Signal ");
        char digits[12];
        std::size_t count = 0;
        unsigned value = static_cast<unsigned>(what.signal);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0)
            out.put(std::string_view(&digits[--count], 1));
    } else {
        out.put(kind);
    }
    out.put(" at ");
    out.put_hex(what.address);
    out.put(": ");
    if (what.has_registers) {
        for (const auto& reg : what.registers) {
            if (reg.name == nullptr)
                continue;
            out.put(reg.name);
            out.put("=");
            out.put_hex(reg.value);
            out.put(", ");
        }
        out.drop_last(2);  // the final ", " gives way to "] "
    }
    out.put("] ");
    return out.finish();
}

void death_handler_install() {
    if (!config_get_flag("trap.catch", true))
        return;
    platform::install_fatal_signal_handler(on_fatal_signal);
    thread_set_start_hook(prepare_thread);
}

}  // namespace korvell::user
