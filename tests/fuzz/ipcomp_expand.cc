// A received IPComp packet: the first byte picks the SA's algorithm and whether its CPI is a
// negotiated one; the rest is the packet from its IP header on.
#include <algorithm>
#include <array>
#include <cstdint>

#include "lib/libvpn/ipcomp.h"

using korvell::vpn::IpcompAlgorithm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static korvell::vpn::Ipcomp ipcomp{korvell::vpn::IpcompSettings{}};
    static std::array<std::uint8_t, korvell::vpn::kIpcompBufferSize> buffer;
    if (size < 1)
        return 0;
    const auto algorithm = (data[0] & 1) != 0 ? IpcompAlgorithm::Lzs : IpcompAlgorithm::Deflate;
    const std::uint16_t cpi = (data[0] & 2) != 0 ? 0x1234 : static_cast<std::uint16_t>(algorithm);
    const std::size_t length = std::min(size - 1, buffer.size());
    std::copy_n(data + 1, length, buffer.begin());
    ipcomp.expand(buffer, length, algorithm, cpi);
    return 0;
}
