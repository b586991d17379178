// The event message: a message id and named, typed parameters, as it is built, sent, stored
// in the binary log file and rendered. No text travels in a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wire.h"

namespace korvell::user {

using wire::le32;

// Message ids are seven decimal digits 46SNNNN; S is the severity class of an event.
inline constexpr std::uint32_t kFacilityBase = 4600000;
inline constexpr std::uint32_t kFacilityCount = 97;
inline constexpr std::uint32_t kResourceFirst = 4601000;
inline constexpr std::uint32_t kResourceLast = 4603999;
inline constexpr std::uint32_t kParamNameBase = 4606000;
inline constexpr std::uint32_t kSeverityStep = 10000;

enum class Severity : std::uint32_t { None = 0, Info, Note, Warning, Error, Alert, Crit, Emer };

// (id - 4600000) / 10000: 1 to 7 for events, 0 for the names of things events refer to.
constexpr std::uint32_t severity_class(std::uint32_t msgid) {
    return msgid < kFacilityBase ? 0 : (msgid - kFacilityBase) / kSeverityStep;
}

// Parameter types and their payloads (4-byte values unless said otherwise).
enum class ParamType : std::uint32_t {
    Integer = 4608001,
    String = 4608002,   // the bytes without the terminating zero
    Address = 4608003,  // IPv4, network byte order as in a socket address
    RawBytes = 4608004,
    Utf16 = 4608005,  // the characters and the terminating zero character
    Integer2 = 4608006,
    Time = 4608007,         // seconds since 1970 UTC
    String2 = 4608008,      // sent by no program; built and rendered as String
    Reason = 4608009,       // a reason code 4605xxx
    SystemError = 4608010,  // errno; -1 none
    Facility = 4608011,
    SecondCode = 4608012,  // 4604xxx
    Resource = 4608013,    // a resource-string id
    Code14 = 4608014,
    Code15 = 4608015,
    Feature = 4608016,
    Code17 = 4608017,
    ScanTool = 4608018,
    IcmpUnreachable = 4608019,
    Transport = 4608020,
    IcmpType = 4608021,
    LongInteger = 4608022,
    MessageText = 4608023,  // a message id whose dictionary text is shown
    Character = 4608024,    // the character in the first byte
    IpProtocol = 4608025,
    Hex8 = 4608026,
    Hex4 = 4608027,
    Hex2 = 4608028,
    Hex = 4608029,
    String3 = 4608030,
    Edition = 4608031,
};

// The caller's side of a parameter: name id, type id and the value, which is the number for
// the 4-byte types and the address of a NUL-terminated text for the string types. A list ends
// at its last element or at a triple whose name is 0.
struct qovl_param {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uintptr_t value = 0;
};

// Typed constructors, so that no caller puts a number or an address into a triple by hand.
namespace arg {
constexpr qovl_param typed(std::uint32_t name, ParamType type, std::uint32_t value) {
    return {name, static_cast<std::uint32_t>(type), value};
}
constexpr qovl_param integer(std::uint32_t name, std::int32_t value) {
    return typed(name, ParamType::Integer, static_cast<std::uint32_t>(value));
}
inline qovl_param text(std::uint32_t name, const char* value) {
    return {name, static_cast<std::uint32_t>(ParamType::String), reinterpret_cast<std::uintptr_t>(value)};
}
// The string must outlive the send.
inline qovl_param text(std::uint32_t name, const std::string& value) {
    return text(name, value.c_str());
}
inline qovl_param wide(std::uint32_t name, const char16_t* value) {
    return {name, static_cast<std::uint32_t>(ParamType::Utf16), reinterpret_cast<std::uintptr_t>(value)};
}
// The address as a socket address holds it (in_addr::s_addr, network byte order).
constexpr qovl_param address(std::uint32_t name, std::uint32_t s_addr) {
    return typed(name, ParamType::Address, s_addr);
}
constexpr qovl_param error_number(std::uint32_t name, int value) {
    return typed(name, ParamType::SystemError, static_cast<std::uint32_t>(value));
}
constexpr qovl_param reason(std::uint32_t name, std::uint32_t id) {
    return typed(name, ParamType::Reason, id);
}
constexpr qovl_param facility(std::uint32_t name, std::uint32_t id) {
    return typed(name, ParamType::Facility, id);
}
constexpr qovl_param second_code(std::uint32_t name, std::uint32_t id) {
    return typed(name, ParamType::SecondCode, id);
}
constexpr qovl_param resource(std::uint32_t name, std::uint32_t id) {
    return typed(name, ParamType::Resource, id);
}
constexpr qovl_param message_text(std::uint32_t name, std::uint32_t id) {
    return typed(name, ParamType::MessageText, id);
}
constexpr qovl_param time(std::uint32_t name, std::uint32_t seconds) {
    return typed(name, ParamType::Time, seconds);
}
constexpr qovl_param character(std::uint32_t name, char value) {
    return typed(name, ParamType::Character, static_cast<std::uint8_t>(value));
}
constexpr qovl_param protocol(std::uint32_t name, std::uint32_t number) {
    return typed(name, ParamType::IpProtocol, number);
}
constexpr qovl_param hex(std::uint32_t name, std::uint32_t value) {
    return typed(name, ParamType::Hex8, value);
}
}  // namespace arg

// The sender-identity words of every message.
inline constexpr std::uint32_t kIdentityWord1 = 3016;
inline constexpr std::uint32_t kIdentityWord2 = 30160202;

// Header of qovl_msg, little-endian as sent and stored.
struct QovlMsgHeader {
    le32 length;  // of the whole message, header included
    le32 seconds;
    le32 microseconds;
    le32 record_number;  // 0 as sent; the log service numbers stored messages
    le32 identity1;
    le32 identity2;
    le32 host_address;  // 0 as sent; the log service stores this host's address
    le32 facility;
    le32 process_id;
    le32 message_id;
    le32 param_count;
};
static_assert(sizeof(QovlMsgHeader) == 44);

struct QovlParamHeader {
    le32 size;  // of the payload that follows, a multiple of 4
    le32 name;
    le32 type;
};
static_assert(sizeof(QovlParamHeader) == 12);

inline constexpr std::size_t kMessageHeaderSize = sizeof(QovlMsgHeader);
inline constexpr std::size_t kParamHeaderSize = sizeof(QovlParamHeader);
inline constexpr std::size_t kRecordNumberOffset = 12;
inline constexpr std::size_t kHostAddressOffset = 24;
// Messages up to this size are built without the heap.
inline constexpr std::size_t kBuildBufferSize = 1024;
// The log service reads at most this much at a time; a message must be shorter.
inline constexpr std::size_t kLogReceiveBufferSize = 10000;

constexpr std::size_t padded_payload(std::size_t raw) {
    return (raw + 3) & ~std::size_t{3};
}

// One stored parameter, bounded by its message.
struct StoredParam {
    std::uint32_t name;
    std::uint32_t type;
    wire::Bytes payload;
};

// A stored or received message seen through its bounds: the header, and each parameter as far
// as both the parameter count and the message's own length allow.
class MessageView {
  public:
    // Nothing when the bytes hold no header or the length word is below 44 or beyond the bytes.
    static std::optional<MessageView> parse(wire::Bytes bytes);

    const QovlMsgHeader& header() const { return header_; }
    wire::Bytes bytes() const { return bytes_; }  // exactly the message's length
    std::uint32_t message_id() const { return header_.message_id; }
    std::uint32_t facility() const { return header_.facility; }
    // The parameters in order; a parameter that does not fit ends the list.
    std::vector<StoredParam> params() const;

  private:
    MessageView(wire::Bytes bytes, const QovlMsgHeader& header) : bytes_(bytes), header_(header) {}
    wire::Bytes bytes_;
    QovlMsgHeader header_;
};

}  // namespace korvell::user
