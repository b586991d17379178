// Filter expressions as the driver runs them. The driver's filter machine runs a program over
// the bare IP or ARP datagram and starts with the packet's EtherType in its accumulator; the
// stock packet-filter library knows no such link type, so an expression is compiled for
// Ethernet and its loads are moved: the program first keeps the accumulator in M[15], the
// EtherType load reads M[15], and every other packet load loses the 14 bytes of the Ethernet
// header (a load inside that header cannot be moved and is a compile error).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::filterexpr {

struct Instruction {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
    friend bool operator==(const Instruction&, const Instruction&) = default;
};

// The compiled program, or nothing with the compiler's text in `error` (which is also reported
// as an event).
std::optional<std::vector<Instruction>> compile(std::string_view expression, bool optimize,
                                                std::uint32_t netmask, std::string& error);

// The program moved from Ethernet frames to bare datagrams, or nothing with `error` set.
std::optional<std::vector<Instruction>> for_datagrams(std::span<const Instruction> ethernet,
                                                      std::string& error);

// The program as the driver's capture block carries it: 8 little-endian bytes an instruction.
std::vector<std::uint8_t> to_bytes(std::span<const Instruction> program);

// Runs a program over a datagram in user space, starting with `accumulator` as the driver does:
// what the program returns (0 rejects).
std::uint32_t run(std::span<const Instruction> program, std::uint32_t accumulator,
                  std::span<const std::uint8_t> datagram);

// The packet classes of packet_check.cf: the name of the first class whose program accepts the
// packet, cut to `size` - 1 characters; nothing when none does. Loaded on first use.
std::optional<std::string> packet_check_match(std::size_t size, std::uint32_t accumulator,
                                              std::span<const std::uint8_t> packet);
// Forgets the loaded classes (tests).
void packet_check_reset();

}  // namespace korvell::filterexpr
