// The builder behind qovl_build_message: a message grows in the caller's fixed buffer and moves
// to the heap when a parameter would not fit, unless the caller cannot use the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/libuser/event.h"

namespace korvell::user {

inline constexpr std::size_t kSecondsOffset = 4;
inline constexpr std::size_t kParamCountOffset = 40;

// The time stamp of a message being built, from the library clock.
EventStamp event_clock_now();

class MessageBuilder {
  public:
    // Drop leaves out parameters that do not fit the buffer (the fatal-signal path, which must
    // not allocate).
    enum class Overflow { Heap, Drop };

    MessageBuilder(BuildBuffer& buffer, std::uint32_t msgid, std::uint32_t facility,
                   Overflow overflow = Overflow::Heap);
    MessageBuilder(const MessageBuilder&) = delete;
    MessageBuilder& operator=(const MessageBuilder&) = delete;

    // Appends the triples up to the first whose name is 0.
    void add(ParamList params);
    void add(const qovl_param& param);
    void stamp(const EventStamp& stamp);
    // The message built so far, in the buffer or on the heap.
    std::span<std::uint8_t> message();
    // The heap copy when the message left the buffer; empty otherwise.
    std::vector<std::uint8_t> take_heap();

  private:
    std::uint8_t* data();
    bool reserve(std::size_t padded);

    BuildBuffer& buffer_;
    Overflow overflow_;
    std::vector<std::uint8_t> heap_;
    bool moved_ = false;
    std::size_t length_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace korvell::user
