// The packet-filter machine that runs capture filters: the BSD packet filter's instruction set as
// libpcap compiles it, over an IP datagram without link header. The accumulator starts with the
// packet's EtherType, so a program compiled for an Ethernet link still tells IP from ARP.
#pragma once

#include <cstdint>
#include <span>

#include "platform/wire.h"

namespace korvell::engine {

struct BpfInstruction {
    wire::le16 code;
    std::uint8_t jt;
    std::uint8_t jf;
    wire::le32 k;
};
static_assert(sizeof(BpfInstruction) == 8);

inline constexpr std::uint32_t kBpfScratchWords = 16;
inline constexpr std::uint32_t kBpfAcceptAll = 0xFFFFFFFF;

// True when the program can run safely: at least one instruction, every jump inside it, scratch
// words 0..15, no division by the constant 0, and a return at the end.
bool bpf_validate(std::span<const BpfInstruction> program);

// The program's verdict for the packet: the number of bytes to keep, 0 to refuse. An empty program
// accepts everything; a load past the packet, a division by a zero index and an unknown opcode
// refuse. Programs must have passed bpf_validate().
std::uint32_t bpf_run(std::span<const BpfInstruction> program, std::span<const std::uint8_t> packet,
                      std::uint16_t ether_type);

}  // namespace korvell::engine
