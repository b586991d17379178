// Secrets and key material leave no copy behind in memory that is freed or reused. The stores go
// through OPENSSL_cleanse, which the compiler keeps also for an object that dies right after.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvell::vpn {

inline void wipe(std::span<std::uint8_t> bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The whole buffer goes, also a short string's, which lives in the string object itself.
inline void wipe(std::string& s) {
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

inline void wipe(std::vector<std::uint8_t>& bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// Wipes each byte vector of a range when the scope ends, however it ends (the vectors keep their
// size).
template <typename Range>
class WipeOnExit {
  public:
    explicit WipeOnExit(Range& range) : range_(range) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        for (auto& bytes : range_)
            wipe(std::span<std::uint8_t>(bytes));
    }

  private:
    Range& range_;
};

}  // namespace korvell::vpn
