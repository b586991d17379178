#include "driver/common/bpf.h"

#include <array>

namespace korvell::engine {

namespace {

// Instruction classes, sizes, modes and operations of the BSD packet filter.
enum : std::uint16_t {
    kLd = 0x00,
    kLdx = 0x01,
    kSt = 0x02,
    kStx = 0x03,
    kAlu = 0x04,
    kJmp = 0x05,
    kRet = 0x06,
    kMisc = 0x07,

    kWord = 0x00,
    kHalf = 0x08,
    kByte = 0x10,

    kImm = 0x00,
    kAbs = 0x20,
    kInd = 0x40,
    kMem = 0x60,
    kLen = 0x80,
    kMsh = 0xA0,

    kAdd = 0x00,
    kSub = 0x10,
    kMul = 0x20,
    kDiv = 0x30,
    kOr = 0x40,
    kAnd = 0x50,
    kLsh = 0x60,
    kRsh = 0x70,
    kNeg = 0x80,
    kMod = 0x90,
    kXor = 0xA0,

    kJa = 0x00,
    kJeq = 0x10,
    kJgt = 0x20,
    kJge = 0x30,
    kJset = 0x40,

    kSrcK = 0x00,
    kSrcX = 0x08,
    kRetA = 0x10,

    kTax = 0x00,
    kTxa = 0x80,
};

constexpr std::uint16_t op_class(std::uint16_t code) {
    return code & 0x07;
}
constexpr std::uint16_t op_size(std::uint16_t code) {
    return code & 0x18;
}
constexpr std::uint16_t op_mode(std::uint16_t code) {
    return code & 0xE0;
}
constexpr std::uint16_t op_alu(std::uint16_t code) {
    return code & 0xF0;
}
constexpr std::uint16_t op_src(std::uint16_t code) {
    return code & 0x08;
}

// Loads of `width` bytes at `offset`, big-endian, never past the packet.
bool load(std::span<const std::uint8_t> packet, std::uint64_t offset, std::uint32_t width,
          std::uint32_t& out) {
    if (offset + width > packet.size())
        return false;
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i)
        value = value << 8 | packet[offset + i];
    out = value;
    return true;
}

std::uint32_t width_of(std::uint16_t code) {
    switch (op_size(code)) {
        case kWord:
            return 4;
        case kHalf:
            return 2;
        case kByte:
            return 1;
        default:
            return 0;
    }
}

bool uses_scratch(std::uint16_t code) {
    const auto cls = op_class(code);
    return cls == kSt || cls == kStx || ((cls == kLd || cls == kLdx) && op_mode(code) == kMem);
}

bool known_alu(std::uint16_t op) {
    switch (op) {
        case kAdd:
        case kSub:
        case kMul:
        case kDiv:
        case kOr:
        case kAnd:
        case kLsh:
        case kRsh:
        case kNeg:
        case kMod:
        case kXor:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool bpf_validate(std::span<const BpfInstruction> program) {
    const std::uint64_t count = program.size();
    if (count == 0)
        return false;
    for (std::uint64_t pc = 0; pc < count; ++pc) {
        const BpfInstruction& in = program[pc];
        const std::uint16_t code = in.code;
        const std::uint32_t k = in.k;
        if (uses_scratch(code) && k >= kBpfScratchWords)
            return false;
        switch (op_class(code)) {
            case kAlu:
                if ((op_alu(code) == kDiv || op_alu(code) == kMod) && op_src(code) == kSrcK && k == 0)
                    return false;
                break;
            case kJmp:
                // Targets in 64 bits, so that a huge offset cannot wrap back into the program.
                if ((code & 0xF0) == kJa) {
                    if (pc + 1 + k >= count)
                        return false;
                } else if (pc + 1 + in.jt >= count || pc + 1 + in.jf >= count) {
                    return false;
                }
                break;
            default:
                break;
        }
    }
    return op_class(program.back().code) == kRet;
}

std::uint32_t bpf_run(std::span<const BpfInstruction> program, std::span<const std::uint8_t> packet,
                      std::uint16_t ether_type) {
    if (program.empty())
        return kBpfAcceptAll;
    std::uint32_t a = ether_type;
    std::uint32_t x = 0;
    std::array<std::uint32_t, kBpfScratchWords> memory{};
    const auto length = static_cast<std::uint32_t>(packet.size());

    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const BpfInstruction& in = program[pc];
        const std::uint16_t code = in.code;
        const std::uint32_t k = in.k;
        switch (op_class(code)) {
            case kRet:
                return (code & 0x18) == kRetA ? a : (op_src(code) == kSrcX ? x : k);
            case kLd:
                switch (op_mode(code)) {
                    case kImm:
                        a = k;
                        break;
                    case kAbs:
                        if (width_of(code) == 0 || !load(packet, k, width_of(code), a))
                            return 0;
                        break;
                    case kInd:
                        if (width_of(code) == 0 ||
                            !load(packet, static_cast<std::uint64_t>(x) + k, width_of(code), a))
                            return 0;
                        break;
                    case kMem:
                        if (k >= kBpfScratchWords)
                            return 0;
                        a = memory[k];
                        break;
                    case kLen:
                        a = length;
                        break;
                    default:
                        return 0;
                }
                break;
            case kLdx:
                switch (op_mode(code)) {
                    case kImm:
                        x = k;
                        break;
                    case kMem:
                        if (k >= kBpfScratchWords)
                            return 0;
                        x = memory[k];
                        break;
                    case kLen:
                        x = length;
                        break;
                    case kMsh: {
                        std::uint32_t byte = 0;
                        if (!load(packet, k, 1, byte))
                            return 0;
                        x = (byte & 0x0F) << 2;
                        break;
                    }
                    default:
                        return 0;
                }
                break;
            case kSt:
                if (k >= kBpfScratchWords)
                    return 0;
                memory[k] = a;
                break;
            case kStx:
                if (k >= kBpfScratchWords)
                    return 0;
                memory[k] = x;
                break;
            case kAlu: {
                const std::uint16_t op = op_alu(code);
                if (!known_alu(op))
                    return 0;
                const std::uint32_t operand = op_src(code) == kSrcX ? x : k;
                switch (op) {
                    case kAdd:
                        a += operand;
                        break;
                    case kSub:
                        a -= operand;
                        break;
                    case kMul:
                        a *= operand;
                        break;
                    case kDiv:
                        if (operand == 0)
                            return 0;
                        a /= operand;
                        break;
                    case kMod:
                        if (operand == 0)
                            return 0;
                        a %= operand;
                        break;
                    case kOr:
                        a |= operand;
                        break;
                    case kAnd:
                        a &= operand;
                        break;
                    case kXor:
                        a ^= operand;
                        break;
                    case kLsh:
                        a = operand < 32 ? a << operand : 0;
                        break;
                    case kRsh:
                        a = operand < 32 ? a >> operand : 0;
                        break;
                    case kNeg:
                        a = 0u - a;
                        break;
                    default:
                        return 0;
                }
                break;
            }
            case kJmp: {
                std::uint64_t next;
                const std::uint16_t op = code & 0xF0;
                const std::uint32_t operand = op_src(code) == kSrcX ? x : k;
                if (op == kJa) {
                    next = pc + 1 + static_cast<std::uint64_t>(k);
                } else {
                    bool taken;
                    switch (op) {
                        case kJeq:
                            taken = a == operand;
                            break;
                        case kJgt:
                            taken = a > operand;
                            break;
                        case kJge:
                            taken = a >= operand;
                            break;
                        case kJset:
                            taken = (a & operand) != 0;
                            break;
                        default:
                            return 0;
                    }
                    next = pc + 1 + (taken ? in.jt : in.jf);
                }
                if (next >= program.size())
                    return 0;
                pc = static_cast<std::size_t>(next) - 1;
                break;
            }
            case kMisc:
                if ((code & 0xF8) == kTax)
                    x = a;
                else if ((code & 0xF8) == kTxa)
                    a = x;
                else
                    return 0;
                break;
            default:
                return 0;
        }
    }
    return 0;  // ran off the end: a program that passed validation cannot
}

}  // namespace korvell::engine
