#include "driver/common/portctl_table.h"

#include <cstring>

#include "driver/common/vpnmem.h"

namespace korvell::engine {

struct PortTable::Page {
    std::array<std::uint32_t, kWordsPerPage> words;
};
static_assert(sizeof(std::array<std::uint32_t, PortTable::kWordsPerPage>) == PortTable::kPageBytes);

namespace {

// Port p lives in nibble p % 8 of word (p % 256) / 8 of its page: even ports in the low half of
// a byte, odd ports in the high half.
constexpr std::size_t page_of(std::uint16_t port) {
    return port / PortTable::kPortsPerPage;
}
constexpr std::size_t word_of(std::uint16_t port) {
    return (port % PortTable::kPortsPerPage) / 8;
}
constexpr unsigned shift_of(std::uint16_t port) {
    return 4U * (port % 8U);
}

}  // namespace

PortTable::~PortTable() {
    clear();
}

std::uint8_t PortTable::get(std::uint16_t port) const {
    const Page* page = pages_[page_of(port)];
    if (page == nullptr)
        return 0;
    return static_cast<std::uint8_t>((page->words[word_of(port)] >> shift_of(port)) & 0xF);
}

bool PortTable::set(std::uint16_t port, std::uint8_t entry) {
    const auto index = page_of(port);
    Page* page = pages_[index];
    if (page == nullptr) {
        if (entry == 0)
            return true;
        page = static_cast<Page*>(VpnMemAllocZero(sizeof(Page), PoolType::Generic));
        if (page == nullptr)
            return false;
        pages_[index] = page;
    }
    auto& word = page->words[word_of(port)];
    word = (word & ~(0xFU << shift_of(port))) | (static_cast<std::uint32_t>(entry & 0xF) << shift_of(port));
    if (entry == 0)
        free_page_if_empty(index);
    return true;
}

void PortTable::free_page_if_empty(std::size_t index) {
    Page* page = pages_[index];
    for (const auto word : page->words)
        if (word != 0)
            return;
    VpnMemFree(page);
    pages_[index] = nullptr;
}

void PortTable::clear() {
    for (auto& page : pages_) {
        VpnMemFree(page);
        page = nullptr;
    }
}

void PortTable::age_countdowns() {
    for (std::size_t index = 0; index < kPages; ++index) {
        Page* page = pages_[index];
        if (page == nullptr)
            continue;
        for (auto& word : page->words)
            if (word != 0)
                word = age_countdown_word(word);
        free_page_if_empty(index);
    }
}

namespace {

std::uint8_t grow(std::uint8_t entry, std::uint8_t count_mask) {
    const auto count = static_cast<std::uint8_t>(entry & count_mask);
    return count < count_mask ? static_cast<std::uint8_t>(entry + 1) : entry;
}

PortResult store(PortTable& table, std::uint16_t port, std::uint8_t entry) {
    return table.set(port, entry) ? PortResult::Done : PortResult::NoMemory;
}

}  // namespace

PortResult port_control_tcp(PortTable& table, std::uint16_t port, PortMode mode) {
    const auto entry = table.get(port);
    switch (mode) {
        case PortMode::Release: {
            if (entry == 0)
                return PortResult::NothingToRelease;
            const auto count = static_cast<std::uint8_t>(entry & kTcpCountMask);
            if (count == kTcpCountMask)
                return PortResult::Done;  // seven uses stick
            if (count <= 1)
                return store(table, port, 0);
            return store(table, port, static_cast<std::uint8_t>(entry - 1));
        }
        case PortMode::Open:
            return store(table, port, entry == 0 ? std::uint8_t{1} : grow(entry, kTcpCountMask));
        case PortMode::OpenTransparent:
            return store(table, port,
                         grow(static_cast<std::uint8_t>(entry | kTcpTransparent), kTcpCountMask));
        case PortMode::Remove:
            return store(table, port, 0);
        default:
            return PortResult::Refused;
    }
}

PortResult port_control_udp(PortTable& table, std::uint16_t port, PortMode mode) {
    const auto entry = table.get(port);
    const bool countdown = (entry & kUdpCountdown) != 0;
    switch (mode) {
        case PortMode::Release: {
            if (entry == 0)
                return PortResult::NothingToRelease;
            if (countdown)
                return store(table, port, 0);
            const auto count = static_cast<std::uint8_t>(entry & kUdpCountMask);
            if (count == 1 || count == 2)
                return store(table, port, static_cast<std::uint8_t>(entry - 1));
            return PortResult::Done;  // three uses stick
        }
        case PortMode::Open:
            return store(table, port, entry == 0 || countdown ? std::uint8_t{1} : grow(entry, kUdpCountMask));
        case PortMode::OpenTransparent: {
            const auto plain = static_cast<std::uint8_t>((entry & ~kUdpCountdown) | kUdpTransparent);
            return store(table, port, grow(plain, kUdpCountMask));
        }
        case PortMode::Remove:
            return store(table, port, 0);
        case PortMode::ReleaseToCountdown: {
            if (entry == 0)
                return PortResult::NothingToRelease;
            constexpr auto kLinger = static_cast<std::uint8_t>(kUdpCountdown | kUdpReleaseCountdown);
            if (countdown)
                return store(table, port, kLinger);
            const auto count = static_cast<std::uint8_t>(entry & kUdpCountMask);
            if (count == 1 || count == 2) {
                const auto lower = static_cast<std::uint8_t>(entry - 1);
                return store(table, port, lower == 0 ? kLinger : lower);
            }
            return PortResult::Done;
        }
    }
    return PortResult::Refused;
}

PortResult port_control_ip(std::array<std::uint8_t, 256>& table, std::uint8_t protocol, PortMode mode) {
    auto& entry = table[protocol];
    switch (mode) {
        case PortMode::Release:
            if ((entry & kIpCountMask) != 0) {
                entry = static_cast<std::uint8_t>(entry - 1);
                if ((entry & kIpCountMask) == 0)
                    entry = 0;
            }
            return PortResult::Done;
        case PortMode::Open:
            if ((entry & kIpTransparent) != 0)
                return PortResult::Refused;
            if (entry != kIpCountMask)
                entry = static_cast<std::uint8_t>(entry + 1);
            return PortResult::Done;
        case PortMode::OpenTransparent:
            if (entry != 0 && (entry & kIpTransparent) == 0) {
                // An entry already open for plain traffic is marked, but the request is refused.
                entry = static_cast<std::uint8_t>(entry | kIpTransparent);
                return PortResult::Refused;
            }
            if (entry < 0xFF)
                entry = static_cast<std::uint8_t>(entry + 1);
            entry = static_cast<std::uint8_t>(entry | kIpTransparent);
            return PortResult::Done;
        case PortMode::Remove:
            entry = 0;
            return PortResult::Done;
        default:
            return PortResult::Refused;
    }
}

bool port_open_for_reply(PortTable& udp, std::uint16_t port) {
    const auto entry = udp.get(port);
    if (entry != 0 && (entry & kUdpCountdown) == 0)
        return true;
    return udp.set(port, static_cast<std::uint8_t>(kUdpCountdown | kUdpSendCountdown));
}

}  // namespace korvell::engine
