#include "daemons/logkeeperd/consolidation.h"

#include <algorithm>
#include <cstring>

#include "daemons/logkeeperd/message.h"
#include "messages/catalogue.h"

namespace korvell::logkeeper {
namespace {

namespace event = msg::event;

struct SummaryId {
    std::uint32_t severity;
    msg::Id summary;
};

constexpr SummaryId kSummaryIds[] = {
    {4620000, event::RepeatedNote},  {4630000, event::RepeatedWarning},  {4640000, event::RepeatedError},
    {4650000, event::RepeatedAlert}, {4660000, event::RepeatedCritical}, {4670000, event::RepeatedEmergency},
};

std::uint32_t summary_id(std::uint32_t msgid) {
    const auto base = severity_base(msgid);
    for (const auto& row : kSummaryIds)
        if (row.severity == base)
            return row.summary;
    return event::RepeatedInfo;
}

void stamp_time(std::span<std::uint8_t> message, TimePoint now) {
    set_word(message, offsetof(QovlMsgHeader, seconds), static_cast<std::uint32_t>(whole_seconds(now)));
    set_word(message, offsetof(QovlMsgHeader, microseconds), micro_part(now));
}

void append(Batch& to, std::span<const std::uint8_t> bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

Batch build_summary(std::span<const std::uint8_t> message, std::uint32_t count, TimePoint now) {
    const auto header = header_of(message);
    if (!header)
        return {};
    QovlMsgHeader summary = *header;
    summary.length = static_cast<std::uint32_t>(message.size() + 2 * (sizeof(QovlParamHeader) + 4));
    summary.param_count = header->param_count + 2;
    summary.message_id = summary_id(header->message_id);

    Batch out(summary.length);
    wire::ByteWriter writer(out);
    writer.write(summary);
    writer.write(
        QovlParamHeader{4, msg::param::RepeatedMessage.value, std::uint32_t(user::ParamType::MessageText)});
    writer.le_u32(header->message_id);
    writer.write(QovlParamHeader{4, msg::param::Count.value, std::uint32_t(user::ParamType::Integer)});
    writer.le_u32(count);
    writer.bytes(message.subspan(kHeaderSize));
    stamp_time(out, now);
    return out;
}

bool MessageFolder::window_ended(const ConsolidationSlot& slot, TimePoint now) const {
    return whole_seconds(slot.window_start) + settings_.window_seconds.load() <= whole_seconds(now);
}

void MessageFolder::emit_consolidated(const std::vector<std::uint8_t>& copy, std::uint32_t count) {
    if (count == 0 || copy.empty())
        return;
    const auto now = clock_();
    if (count == 1) {
        Batch single = copy;
        stamp_time(single, now);
        emit_(std::move(single));
        return;
    }
    emit_(build_summary(copy, count, now));
}

SlotResult MessageFolder::consolidate(ConsolidationSlot& slot, std::span<const std::uint8_t> message) {
    if (!slot.in_use) {
        slot.copy.assign(message.begin(), message.begin() + std::min(message.size(), kSlotCopySize));
        slot.in_use = true;
        return SlotResult::PassedOn;
    }
    // Only messages that fit the copy whole are folded (see handle), so this compares all of it.
    if (slot.copy.size() != message.size() ||
        !std::equal(message.begin() + kCompareFrom, message.end(), slot.copy.begin() + kCompareFrom))
        return SlotResult::Different;

    const auto now = clock_();
    if (slot.count == 0)
        slot.window_start = now;
    if (window_ended(slot, now)) {
        emit_consolidated(slot.copy, slot.count);
        slot.count = 1;
        slot.window_start = now;
    } else {
        ++slot.count;
    }
    if (slot.count >= settings_.threshold.load()) {
        emit_consolidated(slot.copy, slot.count);
        slot.count = 0;
    }
    return SlotResult::Consumed;
}

bool MessageFolder::handle(ConnectionState& state, std::span<const std::uint8_t> message) {
    const auto header = header_of(message);
    // Statistics reports are never folded, and a message longer than a slot's copy could not be
    // compared whole.
    if (!header || header->message_id == event::StatisticsReport || message.size() > kSlotCopySize)
        return true;

    for (auto& slot : state.slots) {
        if (slot.length != header->length || slot.msgid != header->message_id ||
            slot.param_count != header->param_count)
            continue;
        const auto result = consolidate(slot, message);
        if (result == SlotResult::Consumed)
            return false;
        if (result == SlotResult::PassedOn)
            return true;
        break;
    }

    const auto now = clock_();
    for (std::size_t step = 0; step < kSlotCount; ++step) {
        const auto index = (state.next_slot + step) % kSlotCount;
        auto& slot = state.slots[index];
        if (!window_ended(slot, now) && slot.count >= 2)
            continue;
        if (slot.in_use)
            emit_consolidated(slot.copy, slot.count);
        slot = ConsolidationSlot{};
        slot.length = header->length;
        slot.msgid = header->message_id;
        slot.param_count = header->param_count;
        state.next_slot = (index + 1) % kSlotCount;
        break;
    }
    return true;
}

ReadStatus MessageFolder::read(ConnectionState& state, std::span<const std::uint8_t> received,
                               Batch& passed) {
    std::vector<std::uint8_t> buffer = std::move(state.tail);
    state.tail.clear();
    append(buffer, received);

    wire::ByteReader reader(buffer);
    while (reader.remaining() >= sizeof(le32)) {
        const auto length = *reader.peek<le32>();
        state.rejected_length = length;
        if (length < kHeaderSize)
            return ReadStatus::TooShort;
        if (length > kReadBufferSize)
            return ReadStatus::TooLong;
        const auto message = reader.take(length);
        if (!message)
            break;
        if (handle(state, *message))
            append(passed, *message);
    }
    state.tail.assign(reader.rest().begin(), reader.rest().end());
    return ReadStatus::Continue;
}

void MessageFolder::flush(ConnectionState& state) {
    for (auto& slot : state.slots) {
        if (slot.in_use)
            emit_consolidated(slot.copy, slot.count);
        slot.count = 0;
    }
}

}  // namespace korvell::logkeeper
