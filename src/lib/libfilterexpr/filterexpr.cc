#include "lib/libfilterexpr/filterexpr.h"

#include <pcap/pcap.h>

#include <array>
#include <memory>
#include <mutex>

#include "lib/libuser/cfgfile.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/wire.h"

namespace korvell::filterexpr {

namespace {

constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kEtherTypeOffset = 12;
constexpr std::uint32_t kKeptAccumulator = 15;  // the scratch word that holds the EtherType
constexpr int kSnapshot = 4096;
constexpr std::size_t kLineSize = 512;
constexpr std::uint32_t kClassNetmask = 0xFFFFFF00;

struct PcapClose {
    void operator()(pcap_t* p) const { pcap_close(p); }
};

Instruction of(const bpf_insn& in) {
    return {in.code, in.jt, in.jf, in.k};
}
bpf_insn to_insn(const Instruction& in) {
    return {in.code, in.jt, in.jf, in.k};
}

}  // namespace

std::optional<std::vector<Instruction>> for_datagrams(std::span<const Instruction> ethernet,
                                                      std::string& error) {
    // A length load ("less", "greater") counted the frame's link header: an "add #14" follows
    // it, and jumps are stretched over the added instructions.
    const auto length_load = [](const Instruction& in) { return in.code == (BPF_LD | BPF_W | BPF_LEN); };
    std::vector<std::size_t> position(ethernet.size() + 1);
    for (std::size_t i = 0, at = 0; i <= ethernet.size(); ++i) {
        position[i] = at;
        if (i < ethernet.size())
            at += length_load(ethernet[i]) ? 2 : 1;
    }
    const auto stretched = [&](std::size_t from, std::uint32_t offset) -> std::optional<std::uint32_t> {
        const std::size_t target = from + 1 + offset;
        if (target > ethernet.size())
            return std::nullopt;
        return static_cast<std::uint32_t>(position[target] - position[from] - 1);
    };
    std::vector<Instruction> out;
    out.reserve(position.back() + 1);
    // The prefix keeps the EtherType the driver starts with; jumps are relative, so the
    // instructions after it keep their targets.
    out.push_back({BPF_ST, 0, 0, kKeptAccumulator});
    for (std::size_t i = 0; i < ethernet.size(); ++i) {
        const auto& in = ethernet[i];
        Instruction moved = in;
        const auto cls = BPF_CLASS(in.code);
        const auto mode = BPF_MODE(in.code);
        const bool packet_load =
            (cls == BPF_LD && (mode == BPF_ABS || mode == BPF_IND)) || (cls == BPF_LDX && mode == BPF_MSH);
        if (packet_load) {
            if (cls == BPF_LD && mode == BPF_ABS && BPF_SIZE(in.code) == BPF_H && in.k == kEtherTypeOffset) {
                moved = {BPF_LD | BPF_MEM, 0, 0, kKeptAccumulator};
            } else if (in.k < kEthernetHeader) {
                error = "the expression reads the link header, which captured datagrams do not have";
                return std::nullopt;
            } else {
                moved.k = in.k - kEthernetHeader;
            }
        } else if (cls == BPF_LDX && mode == BPF_LEN) {
            error = "the expression loads the frame length into the index register";
            return std::nullopt;
        } else if (cls == BPF_JMP) {
            const bool always = BPF_OP(in.code) == BPF_JA;
            const auto k = always ? stretched(i, in.k) : std::optional<std::uint32_t>(in.k);
            const auto jt = always ? std::optional<std::uint32_t>(0) : stretched(i, in.jt);
            const auto jf = always ? std::optional<std::uint32_t>(0) : stretched(i, in.jf);
            if (!k || !jt || !jf || *jt > 255 || *jf > 255) {
                error = "the expression jumps beyond its program";
                return std::nullopt;
            }
            moved.k = *k;
            moved.jt = static_cast<std::uint8_t>(*jt);
            moved.jf = static_cast<std::uint8_t>(*jf);
        }
        out.push_back(moved);
        if (length_load(in))
            out.push_back({BPF_ALU | BPF_ADD | BPF_K, 0, 0, kEthernetHeader});
    }
    return out;
}

std::optional<std::vector<Instruction>> compile(std::string_view expression, bool optimize,
                                                std::uint32_t netmask, std::string& error) {
    std::unique_ptr<pcap_t, PcapClose> dead(pcap_open_dead(DLT_EN10MB, kSnapshot));
    if (!dead) {
        error = "pcap_open_dead failed";
        return std::nullopt;
    }
    const std::string text(expression);
    bpf_program program{};
    if (pcap_compile(dead.get(), &program, text.c_str(), optimize ? 1 : 0, netmask) != 0) {
        error = pcap_geterr(dead.get());
    } else {
        std::vector<Instruction> ethernet;
        for (unsigned i = 0; i < program.bf_len; ++i)
            ethernet.push_back(of(program.bf_insns[i]));
        pcap_freecode(&program);
        if (auto moved = for_datagrams(ethernet, error))
            return moved;
    }
    user::detail::report({msg::event::FilterExpressionError,
                          msg::reason::FileFormat,
                          text,
                          0,
                          msg::reason::Failure,
                          {{msg::param::CompilerText, error}}});
    return std::nullopt;
}

std::vector<std::uint8_t> to_bytes(std::span<const Instruction> program) {
    std::vector<std::uint8_t> out(program.size() * 8);
    for (std::size_t i = 0; i < program.size(); ++i) {
        wire::store(out, i * 8, wire::le16(program[i].code));
        out[i * 8 + 2] = program[i].jt;
        out[i * 8 + 3] = program[i].jf;
        wire::store(out, i * 8 + 4, wire::le32(program[i].k));
    }
    return out;
}

std::uint32_t run(std::span<const Instruction> program, std::uint32_t accumulator,
                  std::span<const std::uint8_t> datagram) {
    // The library's interpreter starts with 0: a load of the accumulator goes in front.
    std::vector<bpf_insn> prefixed;
    prefixed.reserve(program.size() + 1);
    prefixed.push_back({BPF_LD | BPF_IMM, 0, 0, accumulator});
    for (const auto& in : program)
        prefixed.push_back(to_insn(in));
    const auto length = static_cast<unsigned>(datagram.size());
    return bpf_filter(prefixed.data(), datagram.data(), length, length);
}

namespace {

struct PacketClass {
    std::vector<Instruction> program;
    std::string name;
};

struct Classes {
    std::mutex lock;
    bool loaded = false;
    std::vector<PacketClass> list;
};
Classes& classes() {
    static Classes instance;
    return instance;
}

void report_line(msg::Id event, const std::string& text, std::vector<user::detail::report_arg> args) {
    user::detail::report({event, msg::reason::FileFormat, text, 0, msg::reason::Failure, std::move(args)});
}

void load_classes(std::vector<PacketClass>& list) {
    const auto& path = user::path_packet_check_cf();
    auto* reader = user::cfg_open(path, "r");
    if (reader == nullptr)
        return;
    std::array<char, kLineSize> buffer{};
    int number = 0;
    while (user::cfg_gets(buffer, reader) != nullptr) {
        ++number;
        std::string_view line(buffer.data());
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.empty() || line.front() == '#' || line.front() == '\r' || line.front() == '\n')
            continue;
        const auto semicolon = line.find(';');
        std::string_view name =
            semicolon == std::string_view::npos ? std::string_view{} : line.substr(semicolon + 1);
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
        name = name.substr(0, name.find_first_of("\r\n"));
        if (name.empty()) {
            report_line(msg::event::PacketClassNoName, path, {{msg::param::Number2, number}});
            continue;
        }
        const std::string expression(line.substr(0, semicolon));
        std::string error;
        auto program = compile(expression, true, kClassNetmask, error);
        if (!program) {
            report_line(msg::event::PacketClassBadExpression, expression,
                        {{msg::param::CompilerText, error}});
            continue;
        }
        list.push_back({std::move(*program), std::string(name)});
    }
    user::cfg_close(reader);
}

}  // namespace

std::optional<std::string> packet_check_match(std::size_t size, std::uint32_t accumulator,
                                              std::span<const std::uint8_t> packet) {
    auto& all = classes();
    {
        std::lock_guard guard(all.lock);
        if (!all.loaded) {
            load_classes(all.list);
            all.loaded = true;
        }
    }
    // Never changed once loaded: read without the lock.
    for (const auto& entry : all.list) {
        if (run(entry.program, accumulator, packet) != 0)
            return size == 0 ? std::string() : entry.name.substr(0, size - 1);
    }
    return std::nullopt;
}

void packet_check_reset() {
    auto& all = classes();
    std::lock_guard guard(all.lock);
    all.loaded = false;
    all.list.clear();
}

}  // namespace korvell::filterexpr
