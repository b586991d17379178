// A value of the engine that the packet path reads and counts without a lock while the
// parameter tree reads and writes it through its address: every access is a relaxed atomic
// one on plain storage, so that a row of the tree can point straight at it.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace korvell::engine {

template <typename T>
class Param {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);

  public:
    constexpr Param() = default;
    constexpr Param(T value) : value_(value) {}  // NOLINT(google-explicit-constructor)
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    T get() const { return std::atomic_ref<T>(const_cast<T&>(value_)).load(std::memory_order_relaxed); }
    void set(T value) { std::atomic_ref<T>(value_).store(value, std::memory_order_relaxed); }
    operator T() const { return get(); }  // NOLINT(google-explicit-constructor)
    Param& operator=(T value) {
        set(value);
        return *this;
    }

    // An atomic add for totals that several threads change (memory use, byte sums).
    T add(T amount) {
        return std::atomic_ref<T>(value_).fetch_add(amount, std::memory_order_relaxed) + amount;
    }
    T sub(T amount) {
        return std::atomic_ref<T>(value_).fetch_sub(amount, std::memory_order_relaxed) - amount;
    }
    // Atomic changes of single bits in a mask that several threads change, each its own bits.
    void set_bits(T bits) { std::atomic_ref<T>(value_).fetch_or(bits, std::memory_order_relaxed); }
    void clear_bits(T bits) {
        std::atomic_ref<T>(value_).fetch_and(static_cast<T>(~bits), std::memory_order_relaxed);
    }
    // A plain, unsynchronised increment for event counters: a lost count under a race is
    // accepted, a locked instruction a packet is not.
    void bump() { set(static_cast<T>(get() + 1)); }

    T* address() { return &value_; }

  private:
    alignas(std::atomic_ref<T>::required_alignment) T value_{};
};

using Param8 = Param<std::uint8_t>;
using Param32 = Param<std::uint32_t>;
using Param64 = Param<std::uint64_t>;

}  // namespace korvell::engine
