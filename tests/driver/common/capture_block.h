// CAPTURE_SET_FILTER blocks for the engine tests: a capture entry of a mode with its program.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/common/vpnrawpacket.h"
#include "platform/wire.h"

namespace korvell::engine::iptest {

inline constexpr BpfInstruction kAcceptAll{0x06, 0, 0, 0xFFFF};  // ret #65535
// ldb [9]; jeq #17; ret #65535; ret #0: UDP only.
inline const std::vector<BpfInstruction> kUdpOnly = {
    {0x30, 0, 0, 9}, {0x15, 0, 1, 17}, {0x06, 0, 0, 0xFFFF}, {0x06, 0, 0, 0}};

inline std::vector<std::uint8_t> block(CaptureMode mode, const std::vector<BpfInstruction>& program,
                                       std::uint32_t interface = 0, std::uint8_t generation = 0,
                                       std::uint8_t level = 0) {
    CaptureBlock head{};
    head.interface = interface;
    head.instruction_count = static_cast<std::uint32_t>(program.size());
    head.mode = static_cast<std::uint8_t>(mode);
    head.level = level;
    head.generation = generation;
    head.description.fill('d');  // not terminated: the driver must end it itself
    std::vector<std::uint8_t> out(sizeof(head) + program.size() * sizeof(BpfInstruction));
    wire::store(out, 0, head);
    for (std::size_t i = 0; i < program.size(); ++i)
        wire::store(out, sizeof(head) + i * sizeof(BpfInstruction), program[i]);
    return out;
}

}  // namespace korvell::engine::iptest
