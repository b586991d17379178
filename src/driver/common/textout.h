// Appends formatted text to a fixed buffer through the kernel formatter, never past its end
// and always leaving room for the final NUL.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <span>

#include "driver/common/vpnlog.h"

namespace korvell::engine {

class TextOut {
  public:
    explicit TextOut(std::span<char> out) : out_(out) {}
    // At least `reserve` bytes remain.
    bool room(std::size_t reserve) const { return out_.size() > used_ && out_.size() - used_ >= reserve; }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (out_.empty() || used_ + 1 >= out_.size())
            return;
        std::va_list arguments;
        va_start(arguments, format);
        const int written = VpnVsprintf(out_.data() + used_, out_.size() - used_, format, arguments);
        va_end(arguments);
        if (written > 0)
            used_ = std::min(out_.size() - 1, used_ + static_cast<std::size_t>(written));
    }
    std::size_t used() const { return used_; }

  private:
    std::span<char> out_;
    std::size_t used_ = 0;
};

}  // namespace korvell::engine
