#include "driver/linux/hooks.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "driver/linux/fd.h"
#include "driver/linux/rtnl.h"

namespace korvell::linuxdrv {

namespace {

// Our filters have this handle and priority on every hook; their programs carry this prefix.
constexpr std::uint32_t kFilterHandle = 0x4b56;
constexpr std::uint32_t kFilterPriority = 1;
constexpr std::string_view kProgramPrefix = "korvell_";

// eBPF instruction encoding (the kernel's own helper macros are not exported to user space).
constexpr std::uint8_t kR0 = 0, kR1 = 1, kR2 = 2;
constexpr std::int16_t kMarkOffset = offsetof(__sk_buff, mark);

constexpr bpf_insn load_word(std::uint8_t dst, std::uint8_t src, std::int16_t offset) {
    return {BPF_LDX | BPF_MEM | BPF_W, dst, src, offset, 0};
}
constexpr bpf_insn store_word(std::uint8_t dst, std::int16_t offset, std::uint8_t src) {
    return {BPF_STX | BPF_MEM | BPF_W, dst, src, offset, 0};
}
constexpr bpf_insn move(std::uint8_t dst, std::int32_t value) {
    return {BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, value};
}
constexpr bpf_insn jump_unless_equal(std::uint8_t reg, std::int32_t value, std::int16_t skip) {
    return {BPF_JMP | BPF_JNE | BPF_K, reg, 0, skip, value};
}
constexpr bpf_insn call(std::int32_t helper) {
    return {BPF_JMP | BPF_CALL, 0, 0, 0, helper};
}
constexpr bpf_insn finish() {
    return {BPF_JMP | BPF_EXIT, 0, 0, 0, 0};
}

constexpr auto kMark = static_cast<std::int32_t>(kFrameMark);

// Adapter hooks: a marked frame passes with the mark cleared; any other goes to `target`.
std::array<bpf_insn, 10> adapter_program(int target, std::uint32_t flags) {
    return {{
        load_word(kR2, kR1, kMarkOffset),
        jump_unless_equal(kR2, kMark, 4),
        move(kR2, 0),
        store_word(kR1, kMarkOffset, kR2),
        move(kR0, TC_ACT_OK),
        finish(),
        move(kR1, target),
        move(kR2, static_cast<std::int32_t>(flags)),
        call(BPF_FUNC_redirect),
        finish(),
    }};
}

// TAP hooks: everything the driver writes is marked and goes to the adapter.
std::array<bpf_insn, 6> tap_program(int adapter, std::uint32_t flags) {
    return {{
        move(kR2, kMark),
        store_word(kR1, kMarkOffset, kR2),
        move(kR1, adapter),
        move(kR2, static_cast<std::int32_t>(flags)),
        call(BPF_FUNC_redirect),
        finish(),
    }};
}

int quiet(enum libbpf_print_level, const char*, va_list) {
    return 0;
}

// The library's own messages name kernel refusals that the driver expects, such as a query of
// a link without our qdisc.
void silence_library() {
    static const bool silenced = (libbpf_set_print(quiet), true);
    (void)silenced;
}

template <std::size_t N>
Fd load(const char* name, const std::array<bpf_insn, N>& program) {
    return Fd(bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, name, "Dual MIT/GPL", program.data(), program.size(),
                            nullptr));
}

bool attach(int link, bpf_tc_attach_point point, int program) {
    silence_library();
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = link;
    hook.attach_point = point;
    const int created = bpf_tc_hook_create(&hook);
    if (created != 0 && created != -EEXIST) {
        errno = -created;
        return false;
    }
    bpf_tc_opts options{};
    options.sz = sizeof options;
    options.prog_fd = program;
    options.handle = kFilterHandle;
    options.priority = kFilterPriority;
    // Replace: a filter left by a killed driver is mended by the next start.
    options.flags = BPF_TC_F_REPLACE;
    const int attached = bpf_tc_attach(&hook, &options);
    if (attached != 0) {
        errno = -attached;
        return false;
    }
    return true;
}

template <std::size_t N>
bool load_and_attach(int link, bpf_tc_attach_point point, const char* name,
                     const std::array<bpf_insn, N>& code) {
    const Fd program = load(name, code);
    // The filter holds the program; our descriptor may go once it is attached.
    return program.valid() && attach(link, point, program.get());
}

bool ours(int link, bpf_tc_attach_point point) {
    silence_library();
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = link;
    hook.attach_point = point;
    bpf_tc_opts options{};
    options.sz = sizeof options;
    options.handle = kFilterHandle;
    options.priority = kFilterPriority;
    if (bpf_tc_query(&hook, &options) != 0)
        return false;
    const Fd program(bpf_prog_get_fd_by_id(options.prog_id));
    if (!program.valid())
        return false;
    bpf_prog_info info{};
    std::uint32_t size = sizeof info;
    if (bpf_obj_get_info_by_fd(program.get(), &info, &size) != 0)
        return false;
    return std::string_view(info.name).starts_with(kProgramPrefix);
}

bool detach(int link, bpf_tc_attach_point point) {
    if (!ours(link, point))
        return false;
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = link;
    hook.attach_point = point;
    bpf_tc_opts options{};
    options.sz = sizeof options;
    options.handle = kFilterHandle;
    options.priority = kFilterPriority;
    return bpf_tc_detach(&hook, &options) == 0;
}

}  // namespace

bool Hooks::attach_taps(int adapter, int lower_tap, int upper_tap) {
    return load_and_attach(lower_tap, BPF_TC_INGRESS, "korvell_lower", tap_program(adapter, 0)) &&
           load_and_attach(upper_tap, BPF_TC_INGRESS, "korvell_upper", tap_program(adapter, BPF_F_INGRESS));
}

bool Hooks::attach_adapter(int adapter, int lower_tap, int upper_tap) {
    return load_and_attach(adapter, BPF_TC_INGRESS, "korvell_in", adapter_program(lower_tap, 0)) &&
           load_and_attach(adapter, BPF_TC_EGRESS, "korvell_out", adapter_program(upper_tap, 0));
}

bool Hooks::detach_adapter(int adapter) {
    const bool ingress = detach(adapter, BPF_TC_INGRESS);
    const bool egress = detach(adapter, BPF_TC_EGRESS);
    if (!ingress && !egress)
        return false;
    Rtnl rtnl;
    if (rtnl.valid() && rtnl.filters(adapter, true).empty() && rtnl.filters(adapter, false).empty()) {
        bpf_tc_hook hook{};
        hook.sz = sizeof hook;
        hook.ifindex = adapter;
        hook.attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS);
        bpf_tc_hook_destroy(&hook);
    }
    return true;
}

int Hooks::detach_all() {
    Rtnl rtnl;
    if (!rtnl.valid())
        return -1;
    int mended = 0;
    for (const auto& link : rtnl.links())
        if (detach_adapter(link.index))
            ++mended;
    return mended;
}

}  // namespace korvell::linuxdrv
