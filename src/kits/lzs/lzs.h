// LZS compression (ANSI X3.241) in the form that IPComp uses (RFC 1974, RFC 2395): a 2048-byte
// sliding history, literal and string tokens packed most significant bit first, and an end
// marker closing each datagram. Callers re-initialise the history before every datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvell::lzs {

// Result bits of compress() and decompress().
enum ResultBit : unsigned {
    SourceExhausted = 1,       // every input byte was consumed
    DestinationExhausted = 2,  // the output area filled up before the work was done
    Flushed = 4,               // compress: the end marker and padding were written;
                               // decompress: the end marker was found
};

// Flags of compress() and decompress().
enum Flag : unsigned {
    SourceFlush = 1,       // the input is the whole datagram: close it with the end marker
    DestinationFlush = 2,  // pad the last output byte with zero bits
};

// A source and a destination that a call advances past what it used.
struct Stream {
    const std::uint8_t* source = nullptr;
    std::size_t source_count = 0;
    std::uint8_t* destination = nullptr;
    std::size_t destination_count = 0;
};

// The kit's scratch area: the match finder's tables. One area serves one call at a time.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    struct Tables;
    Tables& tables() { return *tables_; }

  private:
    std::unique_ptr<Tables> tables_;
};

inline constexpr std::size_t kHistorySize = 2048;
inline constexpr std::size_t kMaxOffset = kHistorySize - 1;

// Forgets every earlier datagram.
void init_history(Scratch& scratch);

// Compresses all of the source in one call. `performance` trades speed for ratio: it bounds how
// many earlier positions are tried for each match (8 is the usual setting).
unsigned compress(Scratch& scratch, Stream& stream, unsigned flags, unsigned performance);

// Expands one datagram up to its end marker.
unsigned decompress(Scratch& scratch, Stream& stream, unsigned flags);

}  // namespace korvell::lzs
