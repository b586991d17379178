#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "lib/libvpn/report.h"
#include "messages/catalogue.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/codes.h"
#include "mobile/vantaapi/trace.h"
#include "mobile/vantaapi/vantaapi.h"

namespace korvell::vantaapi {

namespace {

struct Entry {
    unsigned id;
    const char* text;
};

// The library's string table, in ascending order of id.
constexpr Entry kTable[] = {
#include "mobile/vantaapi/texts.inc"
};

constexpr std::size_t kTextLimit = 256;
constexpr unsigned kDetailBit = 2;

const Entry* find(unsigned id) {
    const auto* end = std::end(kTable);
    const auto* at = std::lower_bound(std::begin(kTable), end, id,
                                      [](const Entry& entry, unsigned key) { return entry.id < key; });
    return at != end && at->id == id ? at : nullptr;
}

// Where the texts of a level go: errors, progress, detail.
msg::Id event_of(unsigned lvl) {
    if ((lvl & level::Error) != 0)
        return msg::event::CriticalText;
    if ((lvl & level::Progress) != 0)
        return msg::event::VantaapiProgress;
    if ((lvl & kDetailBit) != 0)
        return msg::event::InfoText;
    if ((lvl & level::ApiEntry) != 0)
        return msg::event::VantaapiProgress;
    return msg::event::InfoText;
}

}  // namespace

const char* VantaText(unsigned id) {
    const auto* entry = find(id);
    return entry != nullptr ? entry->text : "";
}

std::uint32_t& log_mask() {
    static std::uint32_t mask = kDefaultLogMask;
    return mask;
}

std::string format_text(unsigned code, std::initializer_list<Insert> inserts) {
    std::string out = fill_inserts(VantaText(code), std::span(inserts.begin(), inserts.size()));
    if (out.size() > kTextLimit)
        out.resize(kTextLimit);
    return out;
}

void log_text(unsigned level, const std::string& text) {
    namespace arg = user::arg;
    vpn::report(event_of(level), {arg::facility(msg::param::Facility, msg::facility::Vantaapi),
                                  arg::text(msg::param::Slot1, text)});
}

void trace(unsigned lvl, unsigned code, std::initializer_list<Insert> inserts) {
    if ((lvl & log_mask()) == 0)
        return;
    log_text(lvl, format_text(code, inserts));
}

void trace_api(unsigned code, std::initializer_list<Insert> inserts) {
    if ((log_mask() & level::ApiEntry) == 0)
        return;
    log_text(level::ApiEntry, format_text(code, inserts));
}

std::string dotted(std::uint32_t address) {
    return util::RmAddrToText(address);
}

std::string format_arguments(unsigned code, va_list arguments) {
    // The caller's inserts come in the order of the text's slots: an int where the slot carries
    // an integer format (%N!d!), a string elsewhere.
    const std::string_view text = VantaText(code);
    constexpr std::size_t kSlots = 9;
    std::array<bool, kSlots> integer{};
    std::size_t slots = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%' || text[i + 1] < '1' || text[i + 1] > '9')
            continue;
        const auto slot = static_cast<std::size_t>(text[i + 1] - '1');
        slots = std::max(slots, slot + 1);
        if (i + 2 < text.size() && text[i + 2] == '!') {
            const auto close = text.find('!', i + 3);
            if (close != std::string_view::npos &&
                text.substr(i + 3, close - i - 3).find_first_of("diux") != std::string_view::npos)
                integer[slot] = true;
        }
    }
    std::array<Insert, kSlots> inserts;
    for (std::size_t i = 0; i < slots; ++i) {
        if (integer[i]) {
            inserts[i] = static_cast<long>(va_arg(arguments, int));
        } else {
            const char* value = va_arg(arguments, const char*);
            inserts[i] = std::string(value != nullptr ? value : "");
        }
    }
    return format_text(code, {inserts[0], inserts[1], inserts[2], inserts[3], inserts[4], inserts[5],
                              inserts[6], inserts[7], inserts[8]});
}

void VantaVLog(unsigned lvl, unsigned code, va_list arguments) {
    log_text(lvl, format_arguments(code, arguments));
}

void VantaLog(unsigned lvl, unsigned code, ...) {
    va_list arguments;
    va_start(arguments, code);
    VantaVLog(lvl, code, arguments);
    va_end(arguments);
}

}  // namespace korvell::vantaapi
