#include "daemons/logkeeperd/format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "lib/libuser/ctlsrv.h"
#include "lib/libuser/drvrecord.h"
#include "lib/libuser/tunhndl.h"
#include "messages/catalogue.h"
#include "platform/address_text.h"

namespace korvell::logkeeper {
namespace {

using user::ParamType;
namespace e = msg::event;
namespace p = msg::param;

constexpr RecordTypeRow kPlaceholder{0, {}, e::UnknownRecordType, "c"};

constexpr std::array<RecordTypeRow, kLastTableType + 1> kRows = {{
    {0, {}, e::UnknownRecordType, "c"},
    {1, "PACKET_NOT_IMPLICIT", e::PacketNotImplicit, "01P"},
    {2, "PACKET_TO_X", e::PacketToX, "P"},
    {3, "VPN_DROPPED_NO_TUNNEL", e::PacketNoTunnel, "P"},
    {4, "POSSIBLE_SPOOF", e::PacketPossibleSpoof, "Pa"},
    {5, "FILTER_NOT_TUNNEL", e::PacketFilterNotTunnel, "01P"},
    {6, "VPN_NOT_ENABLED", e::PacketVpnNotEnabled, "P"},
    {7, "FILTER_INPUT", e::PacketFilterInput, "aP"},
    {8, "FILTER_OUTPUT", e::PacketFilterOutput, "aP"},
    {9, "PORTSCAN", e::PacketPortscan, "aP"},
    {10, "SOURCE_ROUTE", e::PacketSourceRoute, "Pa"},
    {11, "ICMP_REDIRECT", e::PacketIcmpRedirect, "Pa"},
    {12, "BAD_IP_HEADER", e::PacketBadIpHeader, "Pa"},
    {13, "BAD_IP_FRAG", e::PacketBadIpFrag, "Pfa"},
    {14, "BAD_IP_SRC", e::PacketBadIpSource, "Pa"},
    {15, "BAD_IP_DST", e::PacketBadIpDestination, "Pa"},
    {16, "BAD_IP_CHECKSUM", e::PacketBadIpChecksum, "Pa"},
    {17, "BAD_IP_OPTION", e::PacketBadIpOption, "Pa"},
    {18, "NOT_TRANSPARENT", e::PacketNotTransparent, "Pba"},
    {19, "PACKET_TO_RPC", e::PacketToRpc, "PbaF4"},
    {20, "PACKET_NO_LOCAL", e::PacketNoLocal, "P"},
    {21, "UNEXPECTED_BROADCAST", e::PacketUnexpectedBroadcast, "Pa"},
    {22, "IP_NOT_ALLOWED_IN_TUNNEL", e::PacketNotAllowedInTunnel, "P01"},
    {23, "VPN_BAD_DECRYPT", e::PacketBadDecrypt, "P"},
    {24, "VPN_INVALID", e::PacketVpnInvalid, "P"},
    {25, "FILTER_IP", e::PacketFilterIp, "P"},
    {26, "FILTER_IP_TUNNEL", e::PacketFilterIpTunnel, "P"},
    {27, "ICMP_UNREACHABLE", e::PacketIcmpUnreachable, "%d01P"},
    {28, "CANT_SEND_TO_IP", e::PacketCantSendToIp, "P"},
    {29, "SEND_ICMP_UNREACHABLE", e::PacketSendIcmpUnreachable, "TPaF1F3"},
    {30, "PACKET_NOT_IN_TUNNEL", e::PacketNotInTunnel, "Pi"},
    {31, "BAD_VPN_DECAP", e::PacketBadVpnDecap, "P"},
    {32, "TIMEOUT_REASS", e::PacketReassemblyTimeout, "aP"},
    {33, "REASS_FLUSH", e::PacketReassemblyFlush, "P"},
    {34, "NAT_ALLOC_FAILURE", e::PacketNatAllocFailure, "%d01"},
    {35, "NAT_ADD_MAPPING", e::PacketNatAddMapping, "01"},
    {36, "NAT_FREE_MAPPING", e::PacketNatFreeMapping, "01"},
    {37, "DEBUG_PACKET", e::PacketDebug, "P"},
    {38, {}, e::UnknownRecordType, "c"},
    {39, "HOST_ACTIVE", e::PacketHostActive, "0ha"},
    {40, "BAD_ICMP_RECEIVED", e::PacketBadIcmpReceived, "Pa"},
    {41, "BAD_IP_PACKET", e::PacketBadIp, "PTa"},
    {42, {}, e::UnknownRecordType, "c"},
    {43, "DESTROY", e::PacketDestroyed, "PaT"},
    {44, "PACKET_EXIT", e::PacketExit, "PaT"},
    {45, "WRONG_IF", e::PacketWrongInterface, "Pa=0"},
    {46, "SEND_TCP_RESET", e::PacketTcpResetSent, "Pa"},
    {47, "PACKET_ENTER_NON_REDIR", e::PacketEnterNonRedirected, "Pi"},
    {48, "PACKET_NOT_OUT_TO_TUNNEL", e::PacketNotOutToTunnel, "P"},
    {49, "CANT_ROUTE", e::PacketCantRoute, "P=0"},
    {50, "BAD_TCP_FLAGS", e::PacketBadTcpFlags, "PaF2"},
    {51, "PACKET_ENTER", e::PacketEnter, "PaT"},
    {52, "PACKET_MODIFIED", e::PacketModified, "PaT"},
    {53, "DUPLICATE_IP", e::PacketDuplicateIp, "0ha"},
    {54, "TUNNEL_EXPECTED_HDR_MISSING", e::XformWrongProtocol, "PTi"},
    {55, "TUNNEL_INVALID_SPI", e::XformSpiMismatch, "PTi"},
    {56, "TUNNEL_AUTHENTICATION_FAILED", e::XformIcvMismatch, "Pi"},
    {57, "TUNNEL_PAYLOAD_WRONG", e::XformWrongNextHeader, "Pi"},
    {58, "TUNNEL_DECRYPT_FAIL", e::XformNotWholeBlocks, "Pi"},
    {59, "TUNNEL_DECAP_TOO_LONG", e::XformResultTooLong, "Pi"},
    {60, "TUNNEL_REPLAY_DROP", e::PacketReplayDrop, "Pi"},
    {61, "BAD_IP_HDR_LENGTH", e::XformBadHeaderLength, "P"},
    {62, "BAD_IP_PACKET_LENGTH", e::XformBadTotalLength, "P"},
    {63, "CANT_ENCAPSULATE", e::XformTooLarge, "Pi"},
    {64, "TUNNEL_PACKET_IN_WRONG_TUNNEL", e::PacketInWrongTunnel, "Pi"},
    {65, "TUNNEL_INCORRECT_PADDING", e::XformBadPadding, "Pi"},
    {66, "TUNNEL_CORRECT_PADDING", e::XformPadShown, "PTi"},
    {67, "TUNNEL_IPCOMP_UNEXPECTED", e::XformCompressedUnexpected, "Pi"},
    {68, "TUNNEL_IPCOMP_TOO_BIG", e::XformExpandedTooLong, "PTi"},
    {69, "TUNNEL_UNKNOWN_IPCOMP_ALG", e::XformUnknownCompression, "PTi"},
    {70, "TUNNEL_INCORRECT_IPCOMP_ALG", e::XformCompressionMismatch, "PTi"},
    {71, "TUNNEL_DECOMPRESSION_FAILED", e::XformExpandFailed, "Pi"},
    {72, "TUNNEL_IPCOMP_NOT_SUPPORTED", e::PacketIpcompNotSupported, "Pi"},
    {73, "BAD_IP_VERSION", e::PacketBadIpVersion, "P"},
    {74, "TOSSING_ICMP", e::PacketTossingIcmp, "Pa"},
    {75, "ARP_WRONG_MASK", e::PacketArpWrongMask, "rRa"},
    {76, "UNSOLICITED_ICMP", e::PacketUnsolicitedIcmp, "Pa"},
    {77, "MISSING_IDS", e::PacketMissingIds, "P"},
    {78, "IDS_ALERT", e::PacketIdsAlert, "TP"},
    {79, "PACKET_TRANSMIT", e::PacketTransmit, "Pal"},
    {80, "PACKET_RECEIVE", e::PacketReceive, "Pal"},
    {81, "BAD_IP_PACKET_INCOMPLETE", e::PacketBadIp, "PTa"},
    {82, "BAD_IP_PACKET_SIZE", e::PacketBadIpSize, "PTa"},
    {83, "IDS_NOT_ACCEPT_PKT", e::PacketIdsNotAccepted, "P"},
    {84, "IDS_NOT_RESPONDING", e::IdsNotResponding, ""},
    {85, "NO_RESPONSE_IDS", e::IdsNoResponse, ""},
    {86, "IDS_HAS_REGISTERED", e::IdsRegistered, ""},
    {87, {}, e::UnknownRecordType, "c"},
}};

// Packet-text table: letter b picks the first row that fits the packet.
struct PacketTextRow {
    std::uint32_t selector;  // low byte: protocol (255 any); second byte 0: first fragments only
    std::string_view letters;
};
constexpr PacketTextRow kPacketTexts[] = {
    {6, "ptSD"},        {17, "pSD"},        {1, "ptI"}, {94, "{2,2}"},
    {51, "{4,4,0x%x}"}, {50, "{0,4,0x%x}"}, {255, "p"}, {65535, "pf"},
};

// Values of the renderer's fixed tables.
constexpr std::uint32_t kTransportIcmp = 4608501, kTransportTcp = 4608502, kTransportUdp = 4608503;
constexpr std::uint32_t kUnreachableFirst = 4608301;
constexpr std::uint32_t kTimeExceededTransit = 4608312;
constexpr std::uint32_t kIcmpTypeFirst = 4608401;
constexpr std::uint32_t kScanLowTtl = 4608351, kScanStealth = 4608352, kScanOdd = 4608353;
constexpr std::uint32_t kScanUdp2140 = 4608354, kScanUdp10167 = 4608355;
constexpr std::uint32_t kScanDeepThroat = 4608356, kScanNetbus = 4608357, kScanGirlfriend = 4608358,
                        kScanNetsphere = 4608359;
constexpr std::uint32_t kScanBackOrifice = 4608360, kScanBackOrificeOtherKey = 4608361;

constexpr std::uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;
constexpr std::size_t kInfoAddress = 24, kInfoHandle = 28, kInfoValues = 40, kLabelSize = 28;
constexpr std::uint32_t kSendIcmpUnreachableType = 29;
constexpr std::size_t kNameMax = 128;

// A captured packet as the letters read it; every field is bounded by the captured bytes.
struct Packet {
    wire::Bytes bytes;
    bool ip = false;
    std::size_t header = 0;  // IP header length
    std::uint8_t protocol = 0;

    explicit Packet(wire::Bytes captured) : bytes(captured) {
        const auto first = wire::load<std::uint8_t>(bytes, 0);
        if (!first || (*first >> 4) != 4 || (*first & 0x0F) < 5 || bytes.size() < 20)
            return;
        ip = true;
        header = static_cast<std::size_t>(*first & 0x0F) * 4;
        protocol = bytes[9];
    }
    std::optional<std::uint32_t> word(std::size_t offset) const {  // as a socket address holds it
        auto value = wire::load<wire::le32>(bytes, offset);
        return value ? std::optional<std::uint32_t>(value->get()) : std::nullopt;
    }
    std::optional<std::uint16_t> be16(std::size_t offset) const {
        auto value = wire::load<wire::be16>(bytes, offset);
        return value ? std::optional<std::uint16_t>(value->get()) : std::nullopt;
    }
    std::optional<std::uint8_t> byte(std::size_t offset) const {
        return wire::load<std::uint8_t>(bytes, offset);
    }
    bool later_fragment() const {
        const auto field = be16(6);
        return ip && field && (*field & 0x1FFF) != 0;
    }
    std::size_t transport() const { return header; }
};

using platform::dotted;

// A printf conversion of one number, as the record tables give it (%d, %x, %08X, 0x%x, ...):
// flags 0 - #, a width, and one of d i u x X o; text around it is kept.
std::string printed(std::string_view format, std::uint32_t value) {
    const auto percent = format.find('%');
    if (percent == std::string_view::npos)
        return std::string(format);
    bool zero = false, left = false, alternate = false;
    std::size_t at = percent + 1;
    for (; at < format.size(); ++at) {
        if (format[at] == '0')
            zero = true;
        else if (format[at] == '-')
            left = true;
        else if (format[at] == '#')
            alternate = true;
        else
            break;
    }
    std::size_t width = 0;
    for (; at < format.size() && format[at] >= '0' && format[at] <= '9'; ++at)
        width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(format[at] - '0'), 32);
    if (at >= format.size())
        return std::string(format);
    const char conversion = format[at];
    std::string digits;
    bool negative = false;
    const auto in_base = [&](std::uint64_t number, unsigned base, bool upper) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            digits.insert(digits.begin(), set[number % base]);
            number /= base;
        } while (number != 0);
    };
    switch (conversion) {
        case 'd':
        case 'i': {
            const auto signed_value = static_cast<std::int32_t>(value);
            negative = signed_value < 0;
            in_base(negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(signed_value)) : value,
                    10, false);
            break;
        }
        case 'u':
            in_base(value, 10, false);
            break;
        case 'x':
        case 'X':
            in_base(value, 16, conversion == 'X');
            if (alternate && value != 0)
                digits.insert(0, conversion == 'X' ? "0X" : "0x");
            break;
        case 'o':
            in_base(value, 8, false);
            break;
        default:
            return std::string(format);
    }
    if (negative)
        digits.insert(digits.begin(), '-');
    if (digits.size() < width) {
        const auto pad = width - digits.size();
        if (left)
            digits.append(pad, ' ');
        else if (zero)
            digits.insert(negative ? 1 : 0, pad, '0');
        else
            digits.insert(0, pad, ' ');
    }
    return std::string(format.substr(0, percent)) + digits + std::string(format.substr(at + 1));
}

// Linear congruential stream of Back Orifice's cipher.
struct BoStream {
    std::uint32_t state;
    std::uint8_t next() {
        state = state * 214013u + 2531011u;
        return static_cast<std::uint8_t>((state >> 16) & 0xFF);
    }
};
constexpr std::string_view kBoMagic = "*!*QWTY?";
constexpr std::uint32_t kBoKey = 31337;
constexpr std::size_t kBoMinPayload = 18;
constexpr std::size_t kBoCommandOffset = 16;

}  // namespace

BackOrificeMatch back_orifice_check(wire::Bytes payload, bool check_all) {
    BackOrificeMatch out;
    if (payload.size() < kBoMinPayload)
        return out;
    const auto command_after = [&](BoStream stream, std::size_t consumed) {
        for (std::size_t i = consumed; i < kBoCommandOffset; ++i)
            stream.next();
        return static_cast<std::uint8_t>(payload[kBoCommandOffset] ^ stream.next());
    };
    BoStream standard{kBoKey};
    bool match = true;
    for (std::size_t i = 0; i < kBoMagic.size(); ++i)
        match = (payload[i] ^ standard.next()) == static_cast<std::uint8_t>(kBoMagic[i]) && match;
    if (match) {
        out = {true, true, command_after(standard, kBoMagic.size())};
        return out;
    }
    if (!check_all && payload.size() != kBoMinPayload && payload.size() != kBoMinPayload + 1)
        return out;
    const std::uint32_t first = static_cast<std::uint8_t>(payload[0] ^ kBoMagic[0]);
    for (std::uint32_t low = 0; low < 0x10000; ++low) {
        BoStream stream{(first << 16) | low};
        bool fits = true;
        for (std::size_t i = 1; i < kBoMagic.size() && fits; ++i)
            fits = (payload[i] ^ stream.next()) == static_cast<std::uint8_t>(kBoMagic[i]);
        if (fits) {
            out = {true, false, command_after(stream, kBoMagic.size())};
            return out;
        }
    }
    return out;
}

const RecordTypeRow& record_type_row(std::uint32_t type) {
    return type <= kLastTableType ? kRows[type] : kPlaceholder;
}

void ParamBuilder::number(std::uint32_t name, ParamType type, std::uint32_t value) {
    if (params_.size() < kMax)
        params_.push_back({name, static_cast<std::uint32_t>(type), value});
}

void ParamBuilder::text(std::uint32_t name, std::string value) {
    if (params_.size() >= kMax)
        return;
    texts_.push_back(std::move(value));
    params_.push_back(user::arg::text(name, texts_.back()));
}

// One walk over a letter string, against a record and the packet it captured.
class LetterWalk {
  public:
    LetterWalk(const FormatSettings& settings, ParamBuilder& out, wire::Bytes record, Packet packet)
        : settings_(settings), out_(out), record_(record), packet_(packet) {}

    void run(std::string_view letters, bool plain = false) {
        std::size_t i = 0;
        while (i < letters.size()) {
            const char c = letters[i];
            if (c == ' ') {
                ++i;
                continue;
            }
            bool no_names = plain;
            if (c == '=') {
                no_names = true;
                ++i;
                if (i >= letters.size())
                    break;
            }
            std::string conversion;
            if (letters[i] == '%') {
                const auto start = i;
                ++i;
                while (i < letters.size() &&
                       std::string_view("0123456789-#").find(letters[i]) != std::string_view::npos)
                    ++i;
                if (i < letters.size())
                    ++i;  // the conversion letter
                conversion = std::string(letters.substr(start, i - start));
                if (i >= letters.size())
                    break;
            }
            const char letter = letters[i];
            if (letter == '[' || letter == '{') {
                const char close = letter == '[' ? ']' : '}';
                const auto end = letters.find(close, i);
                if (end == std::string_view::npos)
                    break;
                field(letters.substr(i + 1, end - i - 1), letter == '{');
                i = end + 1;
                continue;
            }
            if (letter == 'F' && i + 1 < letters.size()) {
                check(letters[i + 1]);
                i += 2;
                continue;
            }
            one(letter, no_names, conversion);
            ++i;
        }
    }

  private:
    void address(std::uint32_t name, std::optional<std::uint32_t> value, bool no_names,
                 const std::string& conversion) {
        if (!value)
            return;
        out_.number(name, ParamType::Address, *value);
        if (!no_names && settings_.log_names && settings_.resolve) {
            auto host = settings_.resolve(*value);
            if (!host.empty())
                out_.text(p::ResolvedName, host.substr(0, kNameMax));
        }
        if (!conversion.empty())
            out_.text(p::Address, printed(conversion, *value));
    }

    std::optional<std::uint32_t> record_word(std::size_t offset) const {
        auto value = wire::load<wire::le32>(record_, offset);
        return value ? std::optional<std::uint32_t>(value->get()) : std::nullopt;
    }

    std::optional<std::uint16_t> port(std::size_t at) const {
        if (!packet_.ip || (packet_.protocol != kUdp && packet_.protocol != kTcp) || packet_.later_fragment())
            return std::nullopt;
        return packet_.be16(packet_.transport() + at);
    }

    void one(char letter, bool no_names, const std::string& conversion) {
        if (letter >= '0' && letter <= '9') {
            address(p::Host, record_word(kInfoValues + 4 * static_cast<std::size_t>(letter - '0')), no_names,
                    conversion);
            return;
        }
        switch (letter) {
            case 's':
                if (packet_.ip)
                    address(p::Address, packet_.word(12), no_names, conversion);
                break;
            case 'd':
                if (packet_.ip)
                    address(p::Destination, packet_.word(16), no_names, conversion);
                break;
            case 'S':
                if (auto value = port(0))
                    out_.number(p::Port, ParamType::Integer, *value);
                break;
            case 'D':
                if (auto value = port(2))
                    out_.number(p::ServicePort, ParamType::Integer, *value);
                break;
            case 'l':
                if (auto value = packet_.ip ? packet_.be16(2) : std::nullopt)
                    out_.number(p::PacketLength, ParamType::Integer, *value);
                break;
            case 'f':
                if (auto value = packet_.ip ? packet_.be16(6) : std::nullopt)
                    out_.number(p::ZoneOffset, ParamType::Hex2, *value);
                break;
            case 'c':
                if (auto type = record_word(0))
                    out_.number(p::RecordType, ParamType::Integer, *type);
                break;
            case 'p':
                protocol();
                break;
            case 't':
                transport_detail();
                break;
            case 'T':
                label_or_unreachable();
                break;
            case 'a':
                interface_address();
                break;
            case 'i':
                tunnel();
                break;
            case 'o':
                if (record_word(kInfoAddress).value_or(0) != 0)
                    interface_address();
                if (record_word(kInfoHandle).value_or(0) != 0)
                    tunnel();
                break;
            case 'h':
            case 'r':
            case 'R':
                arp(letter, no_names, conversion);
                break;
            case 'P':
                packet_letter(no_names);
                break;
            case 'b':
                packet_text(no_names);
                break;
            case 'I':
                embedded(no_names);
                break;
            default:
                break;
        }
    }

    void protocol() {
        if (!packet_.ip)
            return;
        switch (packet_.protocol) {
            case kIcmp:
                out_.number(p::Protocol, ParamType::Transport, kTransportIcmp);
                break;
            case kTcp:
                out_.number(p::Protocol, ParamType::Transport, kTransportTcp);
                break;
            case kUdp:
                out_.number(p::Protocol, ParamType::Transport, kTransportUdp);
                break;
            default:
                out_.number(p::Protocol, ParamType::Integer, packet_.protocol);
        }
    }

    void tcp_flags() {
        const auto flags = packet_.byte(packet_.transport() + 13);
        if (!flags)
            return;
        struct Flag {
            std::uint8_t bit;
            const char* name;
        };
        constexpr Flag kFlags[] = {{0x02, "SYN"}, {0x08, "PUSH"}, {0x20, "URG"},
                                   {0x01, "FIN"}, {0x04, "RST"},  {0x10, "ACK"}};
        for (const auto& flag : kFlags)
            if ((*flags & flag.bit) != 0)
                out_.text(p::Flag, flag.name);
        if ((*flags & 0xC0) != 0)
            out_.number(p::Flag, ParamType::Hex2, *flags & 0xC0u);
    }

    void icmp_type_code(std::uint8_t type, std::uint8_t code, std::size_t header_at) {
        constexpr std::uint8_t kUnreachableCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 13};
        if (type == 3) {
            const auto* found = std::find(std::begin(kUnreachableCodes), std::end(kUnreachableCodes), code);
            if (found != std::end(kUnreachableCodes)) {
                out_.number(
                    p::Protocol, ParamType::IcmpUnreachable,
                    kUnreachableFirst + static_cast<std::uint32_t>(found - std::begin(kUnreachableCodes)));
                return;
            }
        }
        if (type == 11 && code <= 1) {
            out_.number(p::Protocol, ParamType::IcmpUnreachable, kTimeExceededTransit + code);
            return;
        }
        constexpr std::uint8_t kTypes[] = {0, 3, 4, 5, 8, 11, 12, 13, 14, 15, 16, 17, 18, 9, 10};
        const auto* found = std::find(std::begin(kTypes), std::end(kTypes), type);
        if (found == std::end(kTypes)) {
            out_.number(p::Flag, ParamType::Integer, type * 256u + code);
            return;
        }
        if (type == 0 || type == 8) {
            const auto identifier = packet_.be16(header_at + 4);
            if (identifier && *identifier != 0)
                out_.number(p::Identifier, ParamType::Integer, *identifier);
        }
        out_.number(p::Protocol, ParamType::IcmpType,
                    kIcmpTypeFirst + static_cast<std::uint32_t>(found - std::begin(kTypes)));
        if (type == 5)
            if (auto gateway = packet_.word(header_at + 4))
                out_.number(p::ResolvedName, ParamType::Address, *gateway);
        if (code != 0)
            out_.number(p::Flag, ParamType::Integer, code);
    }

    void transport_detail() {
        if (!packet_.ip || packet_.later_fragment())
            return;
        if (packet_.protocol == kTcp) {
            tcp_flags();
        } else if (packet_.protocol == kIcmp) {
            const auto type = packet_.byte(packet_.transport());
            const auto code = packet_.byte(packet_.transport() + 1);
            if (type && code)
                icmp_type_code(*type, *code, packet_.transport());
        }
    }

    void label_or_unreachable() {
        const auto type = record_word(0);
        if (type && *type == kSendIcmpUnreachableType) {
            const auto code = record_word(kInfoValues);
            if (code)
                icmp_type_code(3, static_cast<std::uint8_t>(*code), packet_.transport());
            return;
        }
        if (kInfoValues >= record_.size())
            return;
        const auto window = record_.subspan(kInfoValues, std::min(kLabelSize, record_.size() - kInfoValues));
        const auto* start = reinterpret_cast<const char*>(window.data());
        const auto length = std::find(start, start + window.size(), '\0') - start;
        out_.text(p::Action, std::string(start, static_cast<std::size_t>(length)));
    }

    void interface_address() {
        if (auto value = record_word(kInfoAddress))
            out_.text(p::Interface, dotted(*value));
    }

    void tunnel() {
        if (auto handle = wire::load<user::tunnel_handle>(record_, kInfoHandle)) {
            auto text = user::tunhndl_to_text(*handle);
            std::array<char, user::kStatsTunnelNameSize> name{};
            user::stats_tunnel_name(name, *handle);
            if (name[0] != '\0')
                text += std::string("<") + name.data() + ">";
            out_.text(p::Tunnel, std::move(text));
        }
    }

    void arp(char letter, bool no_names, const std::string& conversion) {
        constexpr std::size_t kHardwareLength = 4, kProtocolLength = 5, kSender = 8;
        const auto hlen = packet_.byte(kHardwareLength);
        const auto plen = packet_.byte(kProtocolLength);
        if (!hlen || !plen)
            return;
        if (letter == 'h') {
            if (kSender + *hlen > packet_.bytes.size())
                return;
            std::string text;
            for (std::size_t i = 0; i < *hlen; ++i) {
                char pair[4];
                std::snprintf(pair, sizeof pair, "%02x:", packet_.bytes[kSender + i]);
                text += pair;
            }
            if (!text.empty())
                text.pop_back();
            out_.text(p::HardwareAddress, std::move(text));
            return;
        }
        const std::size_t at = letter == 'r' ? kSender + *hlen : kSender + 2u * *hlen + *plen;
        address(letter == 'r' ? p::Address : p::Destination, packet_.word(at), no_names, conversion);
    }

    void packet_letter(bool no_names) {
        if (packet_.ip) {
            run("sdb", no_names);
            return;
        }
        if (packet_.bytes.size() >= 12) {
            out_.number(p::Action, ParamType::Resource, msg::res::NotIpPacket);
            run("{0,4,%08X}{4,4,%08X}{8,4,%08X}", no_names);
        }
    }

    void packet_text(bool no_names) {
        if (!packet_.ip)
            return;
        for (const auto& row : kPacketTexts) {
            const auto protocol = row.selector & 0xFF;
            const bool any_fragment = ((row.selector >> 8) & 0xFF) != 0;
            if ((protocol == 255 || protocol == packet_.protocol) &&
                (any_fragment || !packet_.later_fragment())) {
                run(row.letters, no_names);
                return;
            }
        }
    }

    void embedded(bool no_names) {
        constexpr std::size_t kEmbeddedOffset = 8, kEmbeddedMinimum = 20;
        if (!packet_.ip || packet_.protocol != kIcmp || packet_.later_fragment())
            return;
        const auto type = packet_.byte(packet_.transport());
        if (!type || (*type != 3 && *type != 4 && *type != 5 && *type != 11))
            return;
        const auto at = packet_.transport() + kEmbeddedOffset;
        if (at > packet_.bytes.size() || packet_.bytes.size() - at < kEmbeddedMinimum)
            return;
        out_.number(p::Action, ParamType::Resource, msg::res::EmbeddedPacket);
        LetterWalk inner(settings_, out_, record_, Packet(packet_.bytes.subspan(at)));
        inner.run("sdb", no_names);
    }

    // [o,n,fmt] or {o,n,fmt}: n bytes (1, 2 or 4, network order) at o of the packet.
    void field(std::string_view spec, bool after_header) {
        std::string_view parts[3];
        std::size_t count = 0;
        while (count < 3) {
            const auto comma = count < 2 ? spec.find(',') : std::string_view::npos;
            parts[count++] = spec.substr(0, comma);
            if (comma == std::string_view::npos)
                break;
            spec.remove_prefix(comma + 1);
        }
        if (count < 2)
            return;
        const auto number = [](std::string_view text) {
            std::size_t value = 0;
            for (char c : text) {
                if (c < '0' || c > '9')
                    return std::size_t{0};
                value = value * 10 + static_cast<std::size_t>(c - '0');
            }
            return value;
        };
        const auto offset = number(parts[0]) + (after_header ? packet_.header : 0);
        const auto size = number(parts[1]);
        std::optional<std::uint32_t> value;
        if (size == 1) {
            value = packet_.byte(offset);
        } else if (size == 2) {
            value = packet_.be16(offset);
        } else if (size == 4) {
            if (auto word = wire::load<wire::be32>(packet_.bytes, offset))
                value = word->get();
        }
        if (!value)
            return;
        out_.text(p::Field, printed(count == 3 ? parts[2] : "%d", *value));
    }

    void scan(std::uint32_t value) { out_.number(p::Scan, ParamType::ScanTool, value); }

    void check(char which) {
        if (!packet_.ip)
            return;
        switch (which) {
            case '1':
                if (auto ttl = packet_.byte(8); ttl && *ttl < 3) {
                    scan(kScanLowTtl);
                    out_.number(p::Ttl, ParamType::Integer, *ttl);
                }
                break;
            case '2': {
                if (packet_.protocol != kTcp)
                    break;
                const auto flags = packet_.byte(packet_.transport() + 13);
                if (!flags)
                    break;
                if (*flags == 0x00 || *flags == 0x29 || *flags == 0x2B || *flags == 0x42)
                    scan(kScanOdd);
                else if (*flags == 0x01 || *flags == 0x03 || *flags == 0x08 || *flags == 0xC2)
                    scan(kScanStealth);
                else
                    break;
                out_.number(p::Flag, ParamType::Hex2, *flags);
                break;
            }
            case '3': {
                if (packet_.protocol != kUdp || packet_.later_fragment())
                    break;
                constexpr std::size_t kUdpHeader = 8;
                const auto start = packet_.transport() + kUdpHeader;
                if (start <= packet_.bytes.size()) {
                    const auto found =
                        back_orifice_check(packet_.bytes.subspan(start), settings_.check_all_udp_for_bo);
                    if (found.found) {
                        scan(found.standard_key ? kScanBackOrifice : kScanBackOrificeOtherKey);
                        out_.number(p::Identifier, ParamType::Integer, found.command);
                        break;
                    }
                }
                const auto destination = port(2);
                if (destination == 2140)
                    scan(kScanUdp2140);
                else if (destination == 10167)
                    scan(kScanUdp10167);
                break;
            }
            case '4': {
                if (packet_.protocol != kTcp)
                    break;
                const auto destination = port(2);
                if (destination == 6969)
                    scan(kScanDeepThroat);
                else if (destination == 12345 || destination == 20034)
                    scan(kScanNetbus);
                else if (destination == 21554)
                    scan(kScanGirlfriend);
                else if (destination == 30100)
                    scan(kScanNetsphere);
                break;
            }
            default:
                break;
        }
    }

    const FormatSettings& settings_;
    ParamBuilder& out_;
    wire::Bytes record_;
    Packet packet_;
};

// The captured bytes of a packet record: bounded by both its payload length and the record.
static wire::Bytes captured_of(wire::Bytes record) {
    const auto length = wire::load<wire::le32>(record, 4);
    if (!length || record.size() < kDriverRecordHeader)
        return {};
    const auto room = record.size() - kDriverRecordHeader;
    return record.subspan(kDriverRecordHeader, std::min<std::size_t>(room, *length));
}

RecordFormatter::RecordFormatter(FormatSettings settings, EventSender send, Clock clock)
    : settings_(std::move(settings)), send_(std::move(send)), clock_(std::move(clock)) {}

std::uint32_t RecordFormatter::render(ParamBuilder& out, wire::Bytes record, std::string_view letters) {
    const auto type = wire::load<wire::le32>(record, 0);
    LetterWalk walk(settings_, out, record, Packet(captured_of(record)));
    walk.run(letters);
    return record_type_row(type ? type->get() : 0).message_id;
}

std::string RecordFormatter::annotation(wire::Bytes record, int duplicates) const {
    std::string text;
    const auto captured = captured_of(record);
    if (settings_.check_packet_data && settings_.classify && !captured.empty())
        if (const auto name = settings_.classify(captured))
            text = " (" + *name + ")";
    if (settings_.log_packet_data && !captured.empty()) {
        constexpr std::size_t kStopBefore = 20;
        text += " {";
        std::size_t shown = 0;
        for (; shown < captured.size(); ++shown) {
            if (text.size() + 3 > kAnnotationMax - kStopBefore)
                break;
            if (shown != 0 && shown % 4 == 0)
                text += ' ';
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", captured[shown]);
            text += pair;
        }
        const auto length = wire::load<wire::le32>(record, 8);
        const std::size_t total =
            length ? std::max<std::size_t>(length->get(), captured.size()) : captured.size();
        if (total > shown)
            text += " ... (" + std::to_string(total - shown) + " more)";
        text += "}";
    }
    if (duplicates > 0)
        text += " [" + std::to_string(duplicates) + " duplicates suppressed]";
    return text.substr(0, kAnnotationMax);
}

void RecordFormatter::emit(wire::Bytes record, int duplicates) {
    const auto type_field = wire::load<wire::le32>(record, 0);
    const auto mark = wire::load<wire::le32>(record, 8);
    if (!type_field || !mark)
        return;
    const std::uint32_t type = *type_field;
    const auto now = clock_();
    const user::EventStamp stamp{static_cast<std::uint32_t>(whole_seconds(now)), micro_part(now)};

    if (*mark == kMessageRecordMark && type >= kFirstMessageId) {
        const auto params = user::record_event_params(record);
        send_(type, params.params, nullptr, msg::facility::Kernel);
        return;
    }
    if (type == kConnectionRecordType) {
        connection_record(record);
        return;
    }
    constexpr std::uint32_t kPortscan = 9, kSendTcpReset = 46;
    if ((type == kSendIcmpUnreachableType || type == kPortscan || type == kSendTcpReset) &&
        user::no_report_port(captured_of(record)))
        return;
    const auto note = annotation(record, duplicates);
    const auto& row = record_type_row(type);
    if (!row.name.empty() && settings_.suppressed && settings_.suppressed(row.name))
        return;
    ParamBuilder out;
    const auto id = render(out, record, row.letters);
    if (out.size() < ParamBuilder::kMax && !note.empty())
        out.text(p::PacketData, note);
    send_(id, out.params(), &stamp, msg::facility::Kernel);
}

// A cached connection: its statistics record, what the flush needs, and its registration with
// the control server, which an operator may use to end it.
struct RecordFormatter::Connection {
    std::uint32_t fast_key1 = 0, fast_key2 = 0;
    std::uint8_t protocol = 0;
    std::int64_t opened = 0;
    std::unique_ptr<user::stats_record> stats;
    user::csvr_conn control;
    bool registered = false;

    ~Connection() {
        if (registered)
            user::csvr_unregister(control);
    }
};

// The kill callback gets copies of the keys: it runs on the control server's thread.
void RecordFormatter::register_control(Connection& entry, const Key& key) {
    if (entry.registered)
        user::csvr_unregister(entry.control);
    const user::drv_conn_key fast{entry.fast_key1, entry.fast_key2};
    const user::drv_connection addresses{std::get<2>(key), std::get<3>(key), std::get<1>(key),
                                         std::get<4>(key), entry.protocol};
    entry.control.stats = entry.stats.get();
    entry.control.kill = [this, fast, addresses](user::csvr_conn&) {
        if (connection_drop)
            connection_drop(fast, addresses);
    };
    user::csvr_register(entry.control);
    entry.registered = true;
}

namespace {

// The connection record behind the 68-byte header, by its own offsets.
struct ConnectionView {
    wire::Bytes bytes;
    std::uint32_t u32(std::size_t at) const {
        auto value = wire::load<wire::le32>(bytes, at);
        return value ? value->get() : 0;
    }
    std::uint16_t u16(std::size_t at) const {  // kept as the driver stored it (network order)
        auto value = wire::load<wire::le16>(bytes, at);
        return value ? value->get() : 0;
    }
    std::uint8_t u8(std::size_t at) const { return wire::load<std::uint8_t>(bytes, at).value_or(0); }
    std::string text(std::size_t at, std::size_t size) const {
        if (at >= bytes.size())
            return {};
        const auto window = bytes.subspan(at, std::min(size, bytes.size() - at));
        const auto* start = reinterpret_cast<const char*>(window.data());
        return std::string(start,
                           static_cast<std::size_t>(std::find(start, start + window.size(), '\0') - start));
    }
};

enum class ConnectionKind : std::uint32_t { Opened = 1, Killed = 3, Closed = 4, Idle = 5 };

constexpr std::size_t kDuration = 4, kCounters = 8, kProtocolAt = 76 - 4, kKindAt = 76;
constexpr std::size_t kServiceAt = 84, kNameAt = 100, kName2At = 116, kWordAt = 80;
constexpr std::size_t kFastKey1 = 152, kFastKey2 = 156;
constexpr std::size_t kPos1 = 160, kPos2 = 164, kPos3 = 168, kPos4 = 172;
constexpr std::size_t kHttpAt = 180, kHttpData = 192, kHttpDataSize = 250;

std::uint16_t swap16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

void fill_stats(user::stats_record& record, const ConnectionView& view) {
    record.source = {view.u32(44), view.u16(52)};
    record.destination = {view.u32(64), view.u16(70)};
    record.source2 = {view.u32(60), view.u16(68)};
    record.destination2 = {view.u32(48), view.u16(54)};
    const std::uint64_t out_bytes = view.u32(kPos3) - view.u32(kPos1);
    const std::uint64_t in_bytes = view.u32(kPos4) - view.u32(kPos2);
    record.counter_a = out_bytes;
    record.counter_c = in_bytes;
    record.service = view.text(kServiceAt, 16);
    if (auto name = view.text(kName2At, 16); !name.empty())
        record.text96 = name;
    if (auto name = view.text(kNameAt, 16); !name.empty()) {
        record.text97 = name;
        record.number = view.u32(kWordAt);
    }
}

// The HTTP rule: method and URL of the request, the status of the response, each bounded by the
// capture's data and by the record's payload.
void http_rule(user::stats_record& record, const ConnectionView& view) {
    if (record.service != "http" || view.bytes.size() <= kHttpData)
        return;
    const auto data = view.bytes.subspan(kHttpData, std::min(kHttpDataSize, view.bytes.size() - kHttpData));
    const std::size_t request_at = view.u16(kHttpAt + 4), response_at = view.u16(kHttpAt + 6);
    const std::size_t request_length = view.u16(kHttpAt + 8), response_length = view.u16(kHttpAt + 10);
    const auto piece = [&](std::size_t at, std::size_t length, std::size_t stop) -> std::string {
        if (length == 0 || at >= data.size())
            return {};
        std::size_t end = std::min({at + length, data.size(), stop});
        if (end <= at)
            return {};
        return std::string(reinterpret_cast<const char*>(data.data() + at), end - at);
    };
    if (request_length != 0) {
        const auto stop = response_length != 0 && response_at > request_at ? response_at : data.size();
        const auto request = piece(request_at, request_length, stop);
        const auto first = request.find(' ');
        if (first != std::string::npos) {
            record.text87 = request.substr(0, first);
            const auto second = request.find_first_of(" \r\n", first + 1);
            record.text47 = request.substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        }
    }
    if (response_length != 0) {
        const auto response = piece(response_at, response_length, data.size());
        if (response.starts_with("HTTP")) {
            const auto space = response.find(' ');
            const auto end = response.find_first_of("\r\n");
            if (space != std::string::npos && (end == std::string::npos || space < end))
                record.text60 = response.substr(
                    space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
        } else {
            record.text60 = "200 -- HTTP/0.9";
        }
    }
}

}  // namespace

void RecordFormatter::connection_record(wire::Bytes record) {
    if (record.size() < kDriverRecordHeader)
        return;
    const ConnectionView view{captured_of(record)};
    const std::uint8_t protocol = view.u8(kProtocolAt);
    const Key key = protocol == kTcp ? Key{protocol, view.u16(52), view.u32(44), view.u32(64), view.u16(70)}
                                     : Key{protocol, view.u16(52), view.u32(44), view.u32(48), view.u16(54)};
    const auto now = whole_seconds(clock_());
    const auto kind = static_cast<ConnectionKind>(view.u32(kKindAt));
    auto found = connections_.find(key);

    switch (kind) {
        case ConnectionKind::Opened: {
            auto& entry = connections_[key];
            if (!entry)
                entry = std::make_unique<Connection>();
            if (entry->stats) {
                user::stats_end(*entry->stats, true);
                entry->stats.reset();
            }
            entry->fast_key1 = view.u32(kFastKey1);
            entry->fast_key2 = view.u32(kFastKey2);
            entry->protocol = protocol;
            entry->opened = now;
            entry->stats = user::stats_alloc();
            entry->stats->flags |= user::stats_flag::KernelFacility;
            fill_stats(*entry->stats, view);
            register_control(*entry, key);
            http_rule(*entry->stats, view);
            user::stats_begin(*entry->stats);
            return;
        }
        case ConnectionKind::Killed:
        case ConnectionKind::Closed:
        case ConnectionKind::Idle: {
            std::unique_ptr<user::stats_record> stats;
            if (found != connections_.end())
                stats = std::move(found->second->stats);
            const bool had_entry = stats != nullptr;
            if (!stats) {
                stats = user::stats_alloc();
                stats->flags |= user::stats_flag::KernelFacility;
            }
            fill_stats(*stats, view);
            const auto duration_ms = view.u32(kDuration);
            stats->start_seconds = static_cast<std::uint32_t>(now - duration_ms / 1000);
            stats->start_microseconds = (duration_ms % 1000) * 1000 + 1;
            http_rule(*stats, view);
            if (kind == ConnectionKind::Killed)
                stats->text100 = "Killed by operator";
            else if (kind == ConnectionKind::Idle)
                stats->text100 = "Idle timeout";
            if (stats->text100.empty() && view.u32(kPos2) == 0 && view.u32(kPos4) == 0)
                stats->text100 = "Connection to server failed";
            if (!had_entry)
                user::stats_begin(*stats);
            user::stats_end(*stats, true);
            if (found != connections_.end())
                connections_.erase(found);
            return;
        }
    }
    // An update.
    auto& entry = connections_[key];
    if (!entry) {
        entry = std::make_unique<Connection>();
        entry->protocol = protocol;
        entry->opened = now;
        entry->stats = user::stats_alloc();
        fill_stats(*entry->stats, view);
    }
    if (!entry->stats)
        return;
    entry->stats->flags |= user::stats_flag::KernelFacility;
    http_rule(*entry->stats, view);
    entry->stats->counter_a = static_cast<std::uint64_t>(view.u32(kPos3) - view.u32(kPos1));
    entry->stats->counter_c = static_cast<std::uint64_t>(view.u32(kPos4) - view.u32(kPos2));
    user::stats_report_due(*entry->stats, false);
    (void)kCounters;
    (void)swap16;
}

void RecordFormatter::connection_flush(std::int64_t age) {
    if (!connection_check)
        return;
    constexpr std::size_t kFlushBatch = 64;
    const auto now = whole_seconds(clock_());
    std::vector<Key> gone;
    for (const auto& [key, entry] : connections_) {
        if (gone.size() >= kFlushBatch)
            break;
        if (now - entry->opened > age &&
            connection_check(entry->fast_key1, entry->fast_key2, entry->protocol) != 0)
            gone.push_back(key);
    }
    for (const auto& key : gone) {
        auto found = connections_.find(key);
        if (found->second->stats) {
            found->second->stats->text100 = "Lost connection block";
            user::stats_end(*found->second->stats, true);
        }
        connections_.erase(found);
    }
}

RecordFormatter::~RecordFormatter() {
    for (auto& [key, entry] : connections_)
        if (entry->stats && (entry->stats->flags & user::stats_flag::Accounted) != 0)
            user::stats_end(*entry->stats, false);
}

}  // namespace korvell::logkeeper
