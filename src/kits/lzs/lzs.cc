#include "kits/lzs/lzs.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvell::lzs {

namespace {

constexpr std::size_t kMinMatch = 2;
constexpr std::size_t kShortOffsetLimit = 128;  // offsets below this take the 7-bit form
constexpr unsigned kShortOffsetBits = 7;
constexpr unsigned kLongOffsetBits = 11;
constexpr unsigned kLengthNibble = 0xF;
constexpr std::size_t kFirstNibbleLength = 8;  // lengths from 8 up are "1111" and nibbles
constexpr std::size_t kHashSize = 1 << 16;     // one head for every pair of bytes
constexpr std::int32_t kNone = -1;

// Writes bits most significant first; fails once the destination is full.
class BitWriter {
  public:
    BitWriter(std::uint8_t* out, std::size_t size) : out_(out), size_(size) {}

    bool put(std::uint32_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            if (fill_ == 0) {
                if (used_ == size_)
                    return false;
                out_[used_++] = 0;
            }
            if ((value >> i) & 1U)
                out_[used_ - 1] |= static_cast<std::uint8_t>(0x80U >> fill_);
            fill_ = (fill_ + 1) % 8;
        }
        return true;
    }
    // Zero bits up to the byte boundary are already in place: the byte was cleared when begun.
    void pad() { fill_ = 0; }
    std::size_t used() const { return used_; }

  private:
    std::uint8_t* out_;
    std::size_t size_;
    std::size_t used_ = 0;
    unsigned fill_ = 0;  // bits already used of the last byte
};

class BitReader {
  public:
    BitReader(const std::uint8_t* in, std::size_t size) : in_(in), size_(size) {}

    bool get(unsigned bits, std::uint32_t& value) {
        value = 0;
        for (unsigned i = 0; i < bits; ++i) {
            if (position_ == size_ * 8)
                return false;
            const unsigned bit = (in_[position_ / 8] >> (7 - position_ % 8)) & 1U;
            value = (value << 1) | bit;
            ++position_;
        }
        return true;
    }
    std::size_t bytes_used() const { return (position_ + 7) / 8; }

  private:
    const std::uint8_t* in_;
    std::size_t size_;
    std::size_t position_ = 0;
};

bool put_length(BitWriter& out, std::size_t length) {
    switch (length) {
        case 2:
            return out.put(0b00, 2);
        case 3:
            return out.put(0b01, 2);
        case 4:
            return out.put(0b10, 2);
        case 5:
            return out.put(0b1100, 4);
        case 6:
            return out.put(0b1101, 4);
        case 7:
            return out.put(0b1110, 4);
        default:
            break;
    }
    if (!out.put(kLengthNibble, 4))
        return false;
    std::size_t rest = length - kFirstNibbleLength;
    while (rest >= kLengthNibble) {
        if (!out.put(kLengthNibble, 4))
            return false;
        rest -= kLengthNibble;
    }
    return out.put(static_cast<std::uint32_t>(rest), 4);
}

bool get_length(BitReader& in, std::size_t& length) {
    std::uint32_t bits = 0;
    if (!in.get(2, bits))
        return false;
    if (bits != 0b11) {
        length = 2 + bits;
        return true;
    }
    if (!in.get(2, bits))
        return false;
    if (bits != 0b11) {
        length = 5 + bits;
        return true;
    }
    length = kFirstNibbleLength;
    for (;;) {
        if (!in.get(4, bits))
            return false;
        length += bits;
        if (bits != kLengthNibble)
            return true;
    }
}

std::size_t pair_hash(const std::uint8_t* p) {
    return (static_cast<std::size_t>(p[0]) << 8) | p[1];
}

}  // namespace

struct Scratch::Tables {
    std::array<std::int32_t, kHashSize> head;      // latest position of each byte pair
    std::array<std::int32_t, kHistorySize> chain;  // earlier position with the same pair
};

Scratch::Scratch() : tables_(std::make_unique<Tables>()) {
    init_history(*this);
}
Scratch::~Scratch() = default;

void init_history(Scratch& scratch) {
    auto& tables = scratch.tables();
    tables.head.fill(kNone);
    tables.chain.fill(kNone);
}

unsigned compress(Scratch& scratch, Stream& stream, unsigned flags, unsigned performance) {
    auto& tables = scratch.tables();
    const std::uint8_t* in = stream.source;
    const std::size_t size = stream.source_count;
    BitWriter out(stream.destination, stream.destination_count);
    const unsigned depth = std::max(1U, performance * 4);

    std::size_t position = 0;
    bool full = false;
    auto remember = [&](std::size_t at) {
        if (at + 1 >= size)
            return;
        const auto hash = pair_hash(in + at);
        tables.chain[at % kHistorySize] = tables.head[hash];
        tables.head[hash] = static_cast<std::int32_t>(at);
    };

    while (position < size && !full) {
        std::size_t best_length = 0;
        std::size_t best_offset = 0;
        if (position + kMinMatch <= size) {
            std::int32_t candidate = tables.head[pair_hash(in + position)];
            for (unsigned tries = 0; candidate != kNone && tries < depth; ++tries) {
                const auto from = static_cast<std::size_t>(candidate);
                const std::size_t offset = position - from;
                if (offset == 0 || offset > kMaxOffset)
                    break;
                std::size_t length = 0;
                while (position + length < size && in[from + length] == in[position + length])
                    ++length;
                if (length > best_length || (length == best_length && offset < best_offset)) {
                    best_length = length;
                    best_offset = offset;
                }
                const auto next = tables.chain[from % kHistorySize];
                if (next == kNone || static_cast<std::size_t>(next) >= from)
                    break;
                candidate = next;
            }
        }
        if (best_length >= kMinMatch) {
            const bool short_offset = best_offset < kShortOffsetLimit;
            full = !out.put(1, 1) || !out.put(short_offset ? 1 : 0, 1) ||
                   !out.put(static_cast<std::uint32_t>(best_offset),
                            short_offset ? kShortOffsetBits : kLongOffsetBits) ||
                   !put_length(out, best_length);
            if (full)
                break;
            for (std::size_t i = 0; i < best_length; ++i)
                remember(position + i);
            position += best_length;
        } else {
            full = !out.put(in[position], 9);  // a literal: bit 0 and the byte
            if (full)
                break;
            remember(position);
            ++position;
        }
    }

    unsigned result = 0;
    if (!full && (flags & SourceFlush) != 0) {
        // The end marker: a string token with the 7-bit offset 0.
        full = !out.put(0b11, 2) || !out.put(0, kShortOffsetBits);
        if (!full)
            result |= Flushed;
    }
    if ((flags & DestinationFlush) != 0)
        out.pad();
    if (position == size && !full)
        result |= SourceExhausted;
    if (full)
        result |= DestinationExhausted;
    stream.source += position;
    stream.source_count -= position;
    stream.destination += out.used();
    stream.destination_count -= out.used();
    return result;
}

unsigned decompress(Scratch& /*scratch*/, Stream& stream, unsigned /*flags*/) {
    // The output itself is the history: a datagram expands on its own.
    BitReader in(stream.source, stream.source_count);
    std::uint8_t* out = stream.destination;
    const std::size_t room = stream.destination_count;
    std::size_t produced = 0;
    unsigned result = 0;

    for (;;) {
        std::uint32_t kind = 0;
        if (!in.get(1, kind))
            break;
        if (kind == 0) {
            std::uint32_t byte = 0;
            if (!in.get(8, byte))
                break;
            if (produced == room) {
                result |= DestinationExhausted;
                break;
            }
            out[produced++] = static_cast<std::uint8_t>(byte);
            continue;
        }
        std::uint32_t short_form = 0;
        std::uint32_t offset = 0;
        if (!in.get(1, short_form) || !in.get(short_form != 0 ? kShortOffsetBits : kLongOffsetBits, offset))
            break;
        if (short_form != 0 && offset == 0) {
            result |= Flushed;
            break;
        }
        std::size_t length = 0;
        if (offset == 0 || offset > produced || !get_length(in, length))
            break;
        if (room - produced < length) {
            result |= DestinationExhausted;
            break;
        }
        // Byte by byte: a string may overlap the bytes it produces.
        for (std::size_t i = 0; i < length; ++i, ++produced)
            out[produced] = out[produced - offset];
    }

    const std::size_t consumed = std::min(in.bytes_used(), stream.source_count);
    if ((result & Flushed) != 0 && consumed == stream.source_count)
        result |= SourceExhausted;
    stream.source += consumed;
    stream.source_count -= consumed;
    stream.destination += produced;
    stream.destination_count -= produced;
    return result;
}

}  // namespace korvell::lzs
