// Configuration-mode (ISAKMP transaction) attribute payloads as this daemon reads and writes
// them, the entries of the gateway's private lists, and the bodies that carry XAUTH prompts and
// pushed settings to the console side. Outside bytes pass through one bounded reader here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire.h"

namespace korvell::ikehostd::cfg {

// Payload types (byte 4 of the attribute payload).
enum class Kind : std::uint8_t { Request = 1, Reply = 2, Set = 3, Ack = 4 };

// Attribute types without the basic bit (bit 15), which marks a 16-bit value in place of a length.
namespace attr {
inline constexpr std::uint16_t kBasicBit = 0x8000;
inline constexpr std::uint16_t Ip4Address = 1;
inline constexpr std::uint16_t Ip4Netmask = 2;
inline constexpr std::uint16_t Ip4Dns = 3;
inline constexpr std::uint16_t Ip4Nbns = 4;
inline constexpr std::uint16_t AddressExpiry = 5;
inline constexpr std::uint16_t Ip4Dhcp = 6;
inline constexpr std::uint16_t AppVersion = 7;
inline constexpr std::uint16_t FirstUnsupported = 8;
inline constexpr std::uint16_t LastUnsupported = 12;
inline constexpr std::uint16_t Ip4Subnet = 13;
inline constexpr std::uint16_t XauthType = 0xC088 & ~kBasicBit;
inline constexpr std::uint16_t XauthUserName = 16521;
inline constexpr std::uint16_t XauthPassword = 16522;
inline constexpr std::uint16_t XauthPasscode = 16523;
inline constexpr std::uint16_t XauthMessage = 16524;
inline constexpr std::uint16_t XauthChallenge = 16525;
inline constexpr std::uint16_t XauthDomain = 16526;
inline constexpr std::uint16_t XauthStatus = 0xC08F & ~kBasicBit;
inline constexpr std::uint16_t Filters = 19385;
inline constexpr std::uint16_t Tunnels = 19386;
inline constexpr std::uint16_t More = 0xCBBB & ~kBasicBit;  // basic: the list type that continues
inline constexpr std::uint16_t GatewaySetting = 19388;
inline constexpr std::uint16_t ConnectThreshold = 19389;
inline constexpr std::uint16_t NatReport = 19394;
}  // namespace attr

// What an attribute payload is about; the first attribute of a class decides.
enum class Class { Xauth, Settings, Nat, Standard };

struct Attribute {
    std::uint16_t type = 0;  // without the basic bit
    bool basic = false;
    std::uint16_t value = 0;  // a basic attribute's value
    wire::Bytes bytes;        // a variable attribute's value, a view into the payload

    // A basic value, or a big-endian variable value of 1 to 4 bytes.
    std::optional<std::uint32_t> number() const;
    std::string text() const { return {bytes.begin(), bytes.end()}; }
};

struct Payload {
    Kind kind = Kind::Request;
    std::uint16_t identifier = 0;
    std::vector<Attribute> attributes;

    const Attribute* find(std::uint16_t type) const;
    bool has(std::uint16_t type) const { return find(type) != nullptr; }
    Class classify() const;
};

enum class ReadError { Short, BadLength, BadKind, Overrun };

struct ReadResult {
    std::optional<Payload> payload;
    ReadError error = ReadError::Short;
};

// Reads an attribute payload with its generic header, as the kit hands it over. The payload
// length must lie within the data; an attribute that runs past it is an Overrun.
ReadResult read_payload(wire::Bytes data);

// Builds one attribute payload with its generic header; bounded by `limit` bytes in all.
class Builder {
  public:
    explicit Builder(Kind kind, std::uint16_t identifier, std::size_t limit = kLimit);
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder();
    static constexpr std::size_t kLimit = 1024;
    static constexpr std::size_t kHeader = 8;

    bool basic(std::uint16_t type, std::uint16_t value);
    bool variable(std::uint16_t type, wire::Bytes value);
    bool ask(std::uint16_t type) { return variable(type, {}); }
    bool text(std::uint16_t type, std::string_view value);
    bool word(std::uint16_t type, std::uint32_t value);  // a 32-bit value in network order
    // Room left for a variable attribute's value.
    std::size_t room() const;
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.size() == kHeader; }
    // The payload with its length filled in. A login answer passes through here, so the
    // builder's buffer never grows into a new one and is wiped when it goes.
    std::vector<std::uint8_t> finish() const;

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t limit_;
};

// A pushed tunnel: the sender's protected network and its policy (all in network order).
struct TunnelEntry {
    wire::be32 network;
    wire::be32 mask;
    std::uint8_t mode;  // 1 tunnel, 2 transport
    std::uint8_t ah;
    std::uint8_t esp;
    std::uint8_t compression;
    std::uint8_t cipher;  // codes of the policy files
    std::uint8_t hash;
    std::uint8_t compression_code;
    std::uint8_t pfs_group;  // 0: no PFS
    std::uint8_t redirect;   // the sender's; not read
    std::array<std::uint8_t, 3> padding;
    wire::be32 filter;  // the sender's filter number, 0 none
    wire::be32 life;    // minutes
    wire::be32 volume;
    wire::be32 inactivity;
};
static_assert(sizeof(TunnelEntry) == 36);

// A pushed or reported filter: eight 16-bit words.
struct FilterEntry {
    wire::be16 action;  // 1 allow, 0 deny
    wire::be16 number;  // the sender's own number
    wire::be16 source_low, source_high;
    wire::be16 destination_low, destination_high;
    wire::be16 protocol;
    wire::be16 protocol_flags;
};
static_assert(sizeof(FilterEntry) == 16);

// The entries of a list attribute; nothing when its length is not a whole number of entries.
template <wire::Layout T>
std::optional<std::vector<T>> entries(wire::Bytes bytes) {
    if (bytes.size() % sizeof(T) != 0)
        return std::nullopt;
    std::vector<T> out;
    wire::ByteReader in(bytes);
    while (const auto entry = in.read<T>())
        out.push_back(*entry);
    return out;
}

// The NAT report: one side's view of the two end points, in network order.
struct NatReport {
    wire::be32 local_address;
    wire::be32 local_port;  // in a 4-byte word
    wire::be32 gateway_address;
    wire::be32 gateway_port;
};
static_assert(sizeof(NatReport) == 16);

// The XAUTH-TYPE value's method name, as the console side's engines know them.
std::string_view method_name(std::uint16_t xauth_type);

// The UserAuth body, both directions (fields in host byte order, as the console side reads them).
namespace user_auth {
enum class Kind : std::uint16_t { Prompt = 0, Failure = 1, Success = 2 };
inline constexpr std::uint32_t kPasswordFlags = 0xB;
inline constexpr std::size_t kMethodSize = 32;
inline constexpr std::size_t kMaxText = 1975;

struct Header {
    wire::le16 kind;
    wire::le16 zero;
    wire::le32 flags;
    std::array<char, kMethodSize> method;
    wire::le16 length;
    wire::le16 second_length;
    wire::le32 gateway;
    wire::le32 zero2;
};
static_assert(sizeof(Header) == 52);

struct Message {
    Kind kind = Kind::Prompt;
    std::uint32_t flags = 0;
    std::string method;
    std::string text;
    std::uint32_t gateway = 0;  // host order
};
std::vector<std::uint8_t> encode(const Message& m);
// The answer text of a reply body; nothing when the body is shorter than its lengths say.
std::optional<std::string> answer_text(wire::Bytes body);
}  // namespace user_auth

// The DownloadParams body: eight words in host byte order.
struct Settings {
    std::array<std::uint32_t, 2> dns{};
    std::array<std::uint32_t, 2> wins{};
    std::uint32_t gateway_setting = 0;
    std::uint32_t connect_threshold = 0xFFFFFFFFu;  // none sent
    std::uint32_t gateway = 0;
    bool any = false;  // a DNS, WINS or private value came
};
inline constexpr std::size_t kDownloadParamsSize = 32;
std::array<std::uint8_t, kDownloadParamsSize> encode(const Settings& s);

}  // namespace korvell::ikehostd::cfg
