// The port-control tables of one scope: 4-bit entries for every TCP and UDP port, kept in
// pages of 256 ports allocated on first use, and one byte for every IP protocol. An entry that
// is not 0 means open. The scope's lock is its owner's; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace korvell::engine {

// The mode word of a port-control request.
enum class PortMode : std::uint32_t {
    Release = 0,            // give back one use
    Open = 1,               // open, or add a use
    OpenTransparent = 2,    // open for redirected traffic too
    Remove = 3,             // close whatever the count
    ReleaseToCountdown = 4  // UDP: keep the port open for a short countdown
};

// Results shared by the port-control request and the tables.
enum class PortResult : std::uint32_t {
    Done = 0,
    NoMemory = 2,
    Refused = 3,
    NothingToRelease = 6,
    LockBusy = 8,
};

// TCP entry: bits 0-2 use count (7 sticks), bit 3 transparent.
inline constexpr std::uint8_t kTcpCountMask = 0x7;
inline constexpr std::uint8_t kTcpTransparent = 0x8;
// UDP entry with bit 3 clear: bits 0-1 use count (3 sticks), bit 2 transparent; with bit 3 set,
// a temporary opening whose bits 0-2 count down.
inline constexpr std::uint8_t kUdpCountMask = 0x3;
inline constexpr std::uint8_t kUdpTransparent = 0x4;
inline constexpr std::uint8_t kUdpCountdown = 0x8;
inline constexpr std::uint8_t kUdpCountdownMask = 0x7;
// A UDP port the host sent from stays open for this many aging periods (and one more).
inline constexpr std::uint8_t kUdpSendCountdown = 4;
// A released UDP port lingers for this countdown.
inline constexpr std::uint8_t kUdpReleaseCountdown = 2;
// IP-protocol entry: bits 0-6 use count (saturating), bit 7 transparent.
inline constexpr std::uint8_t kIpCountMask = 0x7F;
inline constexpr std::uint8_t kIpTransparent = 0x80;

// 65536 ports of 4 bits: 256 pages of 128 bytes, each allocated when a port in it opens and
// freed when all its entries are 0 again.
class PortTable {
  public:
    static constexpr std::size_t kPortsPerPage = 256;
    static constexpr std::size_t kPageBytes = kPortsPerPage / 2;
    static constexpr std::size_t kPages = 65536 / kPortsPerPage;
    static constexpr std::size_t kWordsPerPage = kPageBytes / 4;

    PortTable() = default;
    PortTable(const PortTable&) = delete;
    PortTable& operator=(const PortTable&) = delete;
    ~PortTable();

    std::uint8_t get(std::uint16_t port) const;
    // Stores an entry; false only when a page was needed and could not be allocated.
    bool set(std::uint16_t port, std::uint8_t entry);
    void clear();

    // Ages every temporary UDP opening by one step: a countdown entry loses one, one at 0 is
    // cleared, permanent entries stay. Pages left empty are freed.
    void age_countdowns();

    // Calls visit(port, entry) for every open port in ascending order; stops when it answers false.
    template <typename Visit>
    void for_each_open(Visit&& visit) const {
        for (std::size_t page = 0; page < kPages; ++page) {
            if (pages_[page] == nullptr)
                continue;
            for (std::size_t i = 0; i < kPortsPerPage; ++i) {
                const auto port = static_cast<std::uint16_t>(page * kPortsPerPage + i);
                const auto entry = get(port);
                if (entry != 0 && !visit(port, entry))
                    return;
            }
        }
    }

    bool page_present(std::size_t page) const { return pages_[page] != nullptr; }

  private:
    struct Page;
    void free_page_if_empty(std::size_t page);

    std::array<Page*, kPages> pages_{};
};

// The three tables of one scope.
struct PortScopeTables {
    PortTable tcp;
    PortTable udp;
    std::array<std::uint8_t, 256> ip{};
};

// The work of one port-control request on one entry, by protocol. They leave the entry
// unchanged when they refuse.
PortResult port_control_tcp(PortTable& table, std::uint16_t port, PortMode mode);
PortResult port_control_udp(PortTable& table, std::uint16_t port, PortMode mode);
PortResult port_control_ip(std::array<std::uint8_t, 256>& table, std::uint8_t protocol, PortMode mode);

// A send from a UDP port opens it for the reply: closed or countdown entries become countdown 4;
// permanent entries stay.
bool port_open_for_reply(PortTable& udp, std::uint16_t port);

// Ages eight packed UDP entries at once (bit 3 of each nibble marks a countdown).
constexpr std::uint32_t age_countdown_word(std::uint32_t word) {
    const std::uint32_t countdown = word & 0x88888888U;
    const std::uint32_t low = word & 0x77777777U;
    // Bit 3 of a nibble is set here exactly when its low three bits are not 0.
    const std::uint32_t running = (low + 0x77777777U) & 0x88888888U;
    const std::uint32_t step = countdown & running;
    const std::uint32_t expired = countdown & ~running;
    return (word - (step >> 3)) & ~expired;
}

}  // namespace korvell::engine
