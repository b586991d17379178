// LZS expansion of any byte stream: the IPComp payload of a received packet.
#include <array>
#include <cstdint>

#include "kits/lzs/lzs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static korvell::lzs::Scratch scratch;
    static std::array<std::uint8_t, 0x10000> out;
    korvell::lzs::init_history(scratch);
    korvell::lzs::Stream stream{data, size, out.data(), out.size()};
    korvell::lzs::decompress(scratch, stream, korvell::lzs::SourceFlush);
    return 0;
}
