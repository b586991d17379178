// Building event messages: the header and each typed parameter, in the caller's buffer while
// they fit and on the heap after that, and the bounded view through which stored messages are
// read.
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "lib/libuser/clock.h"
#include "lib/libuser/event.h"
#include "lib/libuser/message_builder.h"
#include "platform/self.h"

namespace korvell::user {

namespace {

// A parameter moves the message to the heap when the message, its padded payload and this
// much more would pass the buffer.
constexpr std::size_t kBuildSlack = 16;

bool is_string_type(std::uint32_t type) {
    return type == static_cast<std::uint32_t>(ParamType::String) ||
           type == static_cast<std::uint32_t>(ParamType::String2) ||
           type == static_cast<std::uint32_t>(ParamType::String3);
}

bool is_word_type(std::uint32_t type) {
    constexpr auto first = static_cast<std::uint32_t>(ParamType::Integer);
    constexpr auto last = static_cast<std::uint32_t>(ParamType::Edition);
    if (type < first || type > last)
        return false;
    return !is_string_type(type) && type != static_cast<std::uint32_t>(ParamType::Utf16) &&
           type != static_cast<std::uint32_t>(ParamType::Character);
}

std::size_t utf16_units(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// The raw payload of one triple, before padding; it points into the caller's data.
struct RawPayload {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t word = 0;  // the payload of word and character types
};

RawPayload raw_payload(const qovl_param& param) {
    RawPayload raw;
    if (is_word_type(param.type)) {
        raw.word = static_cast<std::uint32_t>(param.value);
        raw.size = sizeof raw.word;
    } else if (is_string_type(param.type)) {
        if (param.value != 0) {
            const auto* text = reinterpret_cast<const char*>(param.value);
            raw.data = reinterpret_cast<const std::uint8_t*>(text);
            raw.size = std::strlen(text);
        }
    } else if (param.type == static_cast<std::uint32_t>(ParamType::Utf16)) {
        if (param.value != 0) {
            const auto* text = reinterpret_cast<const char16_t*>(param.value);
            raw.data = reinterpret_cast<const std::uint8_t*>(text);
            raw.size = 2 * utf16_units(text) + 2;
        }
    } else if (param.type == static_cast<std::uint32_t>(ParamType::Character)) {
        raw.word = static_cast<std::uint8_t>(param.value);
        raw.size = raw.word != 0 ? 1 : 0;
    }
    return raw;
}

}  // namespace

EventStamp event_clock_now() {
    timeval now{};
    clock_gettimeofday(&now);
    return {static_cast<std::uint32_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_usec)};
}

MessageBuilder::MessageBuilder(BuildBuffer& buffer, std::uint32_t msgid, std::uint32_t facility,
                               Overflow overflow)
    : buffer_(buffer), overflow_(overflow) {
    const auto now = event_clock_now();
    QovlMsgHeader header;
    header.length = static_cast<std::uint32_t>(kMessageHeaderSize);
    header.seconds = now.seconds;
    header.microseconds = now.microseconds;
    header.record_number = 0;
    header.identity1 = kIdentityWord1;
    header.identity2 = kIdentityWord2;
    header.host_address = 0;
    header.facility = facility;
    header.process_id = platform::current_process_id();
    header.message_id = msgid;
    header.param_count = 0;
    wire::store(std::span(buffer_), 0, header);
    length_ = kMessageHeaderSize;
}

std::uint8_t* MessageBuilder::data() {
    return heap_.empty() ? buffer_.data() : heap_.data();
}

std::span<std::uint8_t> MessageBuilder::message() {
    return {data(), length_};
}

bool MessageBuilder::reserve(std::size_t padded) {
    if (heap_.empty() && length_ + padded + kBuildSlack <= buffer_.size())
        return true;
    if (overflow_ == Overflow::Drop)
        return false;
    if (heap_.empty()) {
        heap_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length_));
        moved_ = true;
    }
    heap_.resize(length_ + kParamHeaderSize + padded);
    return true;
}

void MessageBuilder::add(const qovl_param& param) {
    const RawPayload raw = raw_payload(param);
    std::size_t size = raw.size;
    // A message must stay below what the log service reads at once: a text that would pass that
    // is cut, and a parameter that no longer fits at all is left out.
    const std::size_t room = kLogReceiveBufferSize - 1 - length_;
    if (kParamHeaderSize + padded_payload(size) > room) {
        if (!is_string_type(param.type) || room < kParamHeaderSize)
            return;
        size = (room - kParamHeaderSize) & ~std::size_t{3};
    }
    const std::size_t padded = padded_payload(size);
    if (!reserve(padded))
        return;

    QovlParamHeader header;
    header.size = static_cast<std::uint32_t>(padded);
    header.name = param.name;
    header.type = param.type;
    const std::span<std::uint8_t> out{data() + length_, kParamHeaderSize + padded};
    wire::store(out, 0, header);
    const auto payload = out.subspan(kParamHeaderSize);
    std::fill(payload.begin(), payload.end(), std::uint8_t{0});
    if (raw.data != nullptr)
        std::copy_n(raw.data, size, payload.begin());
    else if (size != 0)
        wire::store(payload, 0, le32(raw.word));
    length_ += kParamHeaderSize + padded;
    ++count_;
    wire::store(message(), 0, le32(static_cast<std::uint32_t>(length_)));
    wire::store(message(), kParamCountOffset, le32(count_));
}

void MessageBuilder::add(ParamList params) {
    for (const auto& param : params) {
        if (param.name == 0)
            break;
        add(param);
    }
}

void MessageBuilder::stamp(const EventStamp& stamp) {
    wire::store(message(), kSecondsOffset, le32(stamp.seconds));
    wire::store(message(), kSecondsOffset + sizeof(le32), le32(stamp.microseconds));
}

std::vector<std::uint8_t> MessageBuilder::take_heap() {
    if (!moved_)
        return {};
    heap_.resize(length_);
    return std::move(heap_);
}

std::vector<std::uint8_t> qovl_build_message(std::uint32_t msgid, BuildBuffer& buffer, ParamList params,
                                             ParamList extra, std::uint32_t facility) {
    MessageBuilder builder(buffer, msgid, facility);
    builder.add(params);
    builder.add(extra);
    return builder.take_heap();
}

std::span<std::uint8_t> message_bytes(BuildBuffer& buffer, std::vector<std::uint8_t>& heap) {
    if (!heap.empty())
        return heap;
    const auto length = wire::ByteReader(buffer).read<le32>();
    const std::size_t size = length ? std::min<std::size_t>(*length, buffer.size()) : 0;
    return {buffer.data(), size};
}

std::optional<MessageView> MessageView::parse(wire::Bytes bytes) {
    wire::ByteReader reader(bytes);
    const auto header = reader.read<QovlMsgHeader>();
    if (!header || header->length < kMessageHeaderSize || header->length > bytes.size())
        return std::nullopt;
    return MessageView(bytes.first(header->length), *header);
}

std::vector<StoredParam> MessageView::params() const {
    std::vector<StoredParam> out;
    wire::ByteReader reader(bytes_);
    reader.skip(kMessageHeaderSize);
    for (std::uint32_t i = 0; i < header_.param_count; ++i) {
        const auto header = reader.read<QovlParamHeader>();
        if (!header)
            break;
        const auto payload = reader.take(header->size);
        if (!payload)
            break;
        out.push_back({header->name, header->type, *payload});
    }
    return out;
}

}  // namespace korvell::user
