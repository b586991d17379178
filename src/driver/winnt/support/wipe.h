// Key material leaves no copy behind in freed memory.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <span>

namespace korvell::ndis {

inline void wipe(std::span<std::uint8_t> bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Wipes each byte vector of a range when the scope ends, however it ends.
template <typename Range>
class WipeOnExit {
  public:
    explicit WipeOnExit(Range& range) : range_(range) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        for (auto& bytes : range_)
            wipe(bytes);
    }

  private:
    Range& range_;
};

}  // namespace korvell::ndis
