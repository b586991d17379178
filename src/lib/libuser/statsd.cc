#include "lib/libuser/statsd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/libuser/clock.h"
#include "lib/libuser/config.h"
#include "lib/libuser/conn.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/runtime_report.h"
#include "lib/libuser/stats.h"
#include "messages/catalogue.h"
#include "platform/socket.h"

namespace korvell::user {

// The state words are changed in place by another process: they are native words.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::string_view kServiceName = "tervane-statsd";
constexpr int kRegisterTries = 5;
constexpr std::size_t kOwnReplyBuffer = 32;
constexpr std::size_t kMinReplyBuffer = 21;
constexpr std::uint32_t kHeaderVersion = 1;
constexpr int kDefaultIds = 8192;
constexpr int kDefaultSlots = 200;
constexpr std::uint32_t kStateMask = 3;
constexpr std::string_view kSeparators = " \r\n\t";

// A record's endpoint as a 16-byte socket address: the port and the address as the system
// keeps them (network order).
struct slot_endpoint {
    wire::le16 family;
    std::uint8_t port[2];
    std::uint8_t address[4];
    std::uint8_t zero[8];
};
static_assert(sizeof(slot_endpoint) == 16);

// The record's image in a slot. The pointer words of the record stay 0: another process could
// not follow them, so the texts are published by offset behind the record.
struct slot_record {
    wire::le32 start_seconds, start_microseconds;
    wire::le32 text_pointer, service_pointer;
    slot_endpoint source, destination, source2, destination2;
    char text96[20], text97[20];
    wire::le64 counter_a, counter_b, counter_c, counter_d;
    wire::le32 pointers[6];
    wire::le32 number, flags, connection_id, connection_id2;
    tunnel_handle handle;
    wire::le32 handle_flags;
    tunnel_handle handle2;
    wire::le32 handle2_flags;
    wire::le32 reserved;
    char source_name[256], destination_name[256];
    wire::le32 list_pointer;
};
static_assert(sizeof(slot_record) == 744);

// Where a published text's offset is kept in a slot, in publication order.
enum : std::size_t {
    kCopyText = 760,
    kCopyService = 764,
    kCopyText60 = 768,
    kCopyText187 = 772,
    kCopyText172 = 776,
    kCopyText47 = 780,
    kCopyText100 = 784,
    kCopyText87 = 788,
};

std::atomic_ref<std::uint32_t> state_word(statsd_block& block, std::uint32_t index) {
    auto* word = reinterpret_cast<std::uint32_t*>(block.bytes().data() + kStatsdStatesAt) +
                 index / kStatsdSlotsPerWord;
    return std::atomic_ref<std::uint32_t>(*word);
}

unsigned state_shift(std::uint32_t index) {
    return 2 * (index % kStatsdSlotsPerWord);
}

// The blocks tell the daemon that their process has ended, and their names go with it: a daemon
// that mapped one keeps reading it, and nothing is left behind in the run directory.
void process_exit() {
    auto& state = statsd_module();
    std::lock_guard lock(state.blocks_mutex);
    for (auto& block : state.blocks) {
        wire::store(block->bytes(), offsetof(statsd_header, process), wire::le32(0));
        platform::remove_named_area(block->name);
    }
}

bool enabled_locked(statsd_state& state) {
    if (!state.enabled)
        state.enabled = config_get_flag("statsd", false);
    return *state.enabled;
}

// Sets one slot's state from `from` (any state when absent) to `to`; false when the slot was
// in another state.
bool change_state(statsd_block& block, std::uint32_t index, std::optional<slot_state> from, slot_state to) {
    auto word = state_word(block, index);
    const unsigned shift = state_shift(index);
    std::uint32_t old = word.load();
    for (;;) {
        if (from && ((old >> shift) & kStateMask) != static_cast<std::uint32_t>(*from))
            return false;
        const std::uint32_t wanted =
            (old & ~(kStateMask << shift)) | (static_cast<std::uint32_t>(to) << shift);
        if (word.compare_exchange_weak(old, wanted))
            return true;
    }
}

std::uint8_t* take_slot(statsd_block& block, bool accounted) {
    const std::uint32_t words = block.slots / kStatsdSlotsPerWord;
    const auto wanted = accounted ? slot_state::Accounted : slot_state::Allocated;
    for (std::uint32_t w = 0; w < words; ++w) {
        auto word = state_word(block, w * kStatsdSlotsPerWord);
        std::uint32_t old = word.load();
        std::uint32_t index = kStatsdSlotsPerWord;
        for (std::uint32_t i = 0; i < kStatsdSlotsPerWord; ++i) {
            if (((old >> (2 * i)) & kStateMask) == 0) {
                index = i;
                break;
            }
        }
        if (index == kStatsdSlotsPerWord)
            continue;
        const std::uint32_t next = old | (static_cast<std::uint32_t>(wanted) << (2 * index));
        if (!word.compare_exchange_strong(old, next))
            continue;
        std::uint8_t* slot = block.slot(w * kStatsdSlotsPerWord + index);
        std::memset(slot, 0, kStatsdStrings);
        return slot;
    }
    return nullptr;
}

std::uint8_t* take_from_all(statsd_state& state, bool accounted) {
    if (state.served_last != nullptr)
        if (auto* slot = take_slot(*state.served_last, accounted))
            return slot;
    for (auto& block : state.blocks) {
        if (auto* slot = take_slot(*block, accounted)) {
            state.served_last = block.get();
            return slot;
        }
    }
    return nullptr;
}

statsd_block* attach_locked(statsd_state& state) {
    if (state.refused != 0)
        return nullptr;
    if (state.blocks.size() >= kStatsdMaxBlocks) {
        detail::report_failure(msg::event::StatsdTooManyBlocks, msg::reason::BadValue, nullptr, 0,
                               msg::reason::Failure);
        return nullptr;
    }
    const auto multiple = static_cast<std::uint32_t>(state.blocks.size() + 1);
    const auto per_block =
        static_cast<std::uint32_t>(std::max(config_get_number("stats.connection_blocks", kDefaultSlots), 1));
    const auto ids =
        static_cast<std::uint32_t>(std::max(config_get_number("stats.connection_ids", kDefaultIds), 0));
    std::uint64_t slots = std::uint64_t{multiple} * per_block;
    slots = (slots + kStatsdSlotsPerWord - 1) / kStatsdSlotsPerWord * kStatsdSlotsPerWord;
    // The slot states live in the header's first kilobyte: a larger setting gets the most that
    // fit there, so that no state word lies in a slot.
    slots = std::min<std::uint64_t>(slots, kStatsdMaxSlots);

    auto block = std::make_unique<statsd_block>();
    block->name = "stats-" + std::to_string(::getpid()) + "-" +
                  std::to_string(state.blocks.size() + state.refused) + ".tmp";
    block->slots = static_cast<std::uint32_t>(slots);
    {
        const auto fd = platform::create_named_area(block->name, (block->slots + 1) * kStatsdPage);
        if (!fd)
            return nullptr;
        block->area = platform::MappedArea::map_readwrite(fd.get());
        if (!block->area) {
            platform::remove_named_area(block->name);
            return nullptr;
        }
    }
    auto bytes = block->bytes();
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    statsd_header header{};
    std::memcpy(header.magic, "STAT", sizeof header.magic);
    header.version = kHeaderVersion;
    header.process = static_cast<std::uint32_t>(::getpid());
    header.id_count = multiple * ids;
    header.slots = block->slots;
    header.slot_stride = kStatsdPage;
    header.first_slot = kStatsdPage;
    header.strings_offset = kStatsdStrings;
    wire::store(bytes, 0, header);

    const std::string request = "M " + block->name + " " + std::to_string(::getpid());
    if (statsd_send(request, kRegisterTries) != 1) {
        ++state.refused;
        block->area.reset();
        platform::remove_named_area(block->name);
        return nullptr;
    }
    if (!state.exit_handler) {
        state.exit_handler = true;
        at_process_end(process_exit);
    }
    state.blocks.push_back(std::move(block));
    return state.blocks.back().get();
}

// The block and the index of a record's slot.
std::optional<std::pair<statsd_block*, std::uint32_t>> slot_of(const stats_record& record) {
    if (record.slot == nullptr)
        return std::nullopt;
    auto* block = statsd_block_of(record.slot);
    if (block == nullptr)
        return std::nullopt;
    const auto offset = static_cast<std::size_t>(record.slot - block->bytes().data());
    return std::pair{block, static_cast<std::uint32_t>(offset / kStatsdPage - 1)};
}

void stamp_end(std::uint8_t* slot) {
    std::span<std::uint8_t> bytes(slot, kStatsdPage);
    if (wire::load<wire::le32>(bytes, kSlotEndSeconds)->get() != 0)
        return;
    timeval now{};
    clock_gettimeofday(&now);
    wire::store(bytes, kSlotEndMicroseconds, wire::le32(static_cast<std::uint32_t>(now.tv_usec)));
    wire::store(bytes, kSlotEndSeconds, wire::le32(static_cast<std::uint32_t>(now.tv_sec)));
}

slot_endpoint endpoint_image(const stats_endpoint& endpoint) {
    slot_endpoint image{};
    if (endpoint.address == 0 && endpoint.port == 0)
        return image;
    image.family = AF_INET;
    std::memcpy(image.port, &endpoint.port, sizeof image.port);
    std::memcpy(image.address, &endpoint.address, sizeof image.address);
    return image;
}

template <std::size_t N>
void copy_text(char (&into)[N], const std::string& text) {
    const auto size = std::min(text.size(), N - 1);
    std::memcpy(into, text.data(), size);
}

// The record's fields as the daemon reads them.
void write_image(std::uint8_t* slot, const stats_record& record) {
    slot_record image{};
    image.start_seconds = record.start_seconds;
    image.start_microseconds = record.start_microseconds;
    image.source = endpoint_image(record.source);
    image.destination = endpoint_image(record.destination);
    image.source2 = endpoint_image(record.source2);
    image.destination2 = endpoint_image(record.destination2);
    copy_text(image.text96, record.text96);
    copy_text(image.text97, record.text97);
    image.counter_a = record.counter_a;
    image.counter_b = record.counter_b;
    image.counter_c = record.counter_c;
    image.counter_d = record.counter_d;
    image.number = record.number;
    image.flags = record.flags;
    image.connection_id = record.connection_id;
    image.connection_id2 = record.connection_id2;
    image.handle = record.handle;
    image.handle_flags = record.handle_flags;
    image.handle2 = record.handle2;
    image.handle2_flags = record.handle2_flags;
    copy_text(image.source_name, record.source_name);
    copy_text(image.destination_name, record.destination_name);
    wire::store(std::span<std::uint8_t>(slot, kStatsdPage), 0, image);
}

}  // namespace

statsd_state& statsd_module() {
    static auto* state = new statsd_state;
    return *state;
}

void statsd_reset() {
    process_exit();
    auto& state = statsd_module();
    std::scoped_lock lock(state.request_mutex, state.blocks_mutex);
    state.socket.reset();
    state.sequence = 0;
    state.port = 0;
    state.blocks.clear();
    state.served_last = nullptr;
    state.refused = 0;
    state.enabled.reset();
}

std::optional<statsd_reply> parse_statsd_reply(std::string_view datagram, std::uint32_t sequence) {
    const auto next_token = [&datagram]() -> std::string_view {
        const auto start = datagram.find_first_not_of(kSeparators);
        if (start == std::string_view::npos) {
            datagram = {};
            return {};
        }
        datagram.remove_prefix(start);
        const auto end = std::min(datagram.find_first_of(kSeparators), datagram.size());
        const auto token = datagram.substr(0, end);
        datagram.remove_prefix(end);
        return token;
    };
    const auto number = next_token();
    std::uint64_t value = 0;
    if (number.empty())
        return std::nullopt;
    for (char c : number) {
        if (c < '0' || c > '9' || value > UINT32_MAX)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value != sequence)
        return std::nullopt;
    const auto answer = next_token();
    if (answer.empty() || (answer.front() != 'Y' && answer.front() != 'N'))
        return std::nullopt;
    // The rest starts behind the one separator that follows the answer.
    if (!datagram.empty())
        datagram.remove_prefix(1);
    return statsd_reply{answer.front() == 'Y', datagram};
}

int statsd_request(std::span<char> reply, std::string_view request, int tries) {
    if (!reply.empty())
        reply[0] = '\0';
    if (request.size() > kStatsdRequestMax) {
        const std::string text(request);
        detail::report_failure(msg::event::StatsdRequestTooLong, msg::reason::BadValue, text.c_str(), -1,
                               msg::reason::Failure);
        return 0;
    }
    auto& state = statsd_module();
    std::lock_guard lock(state.request_mutex);
    const std::uint32_t sequence = ++state.sequence;
    const std::string datagram = std::to_string(sequence) + " " + std::string(request);

    if (!state.socket) {
        state.socket = platform::udp_socket();
        if (!state.socket) {
            detail::report_failure(msg::event::StatsdSocketFailed, msg::reason::SystemCallFailed, nullptr,
                                   errno, msg::reason::Failure);
            return 0;
        }
        const std::uint16_t port = get_service_port(kServiceName, kStatsdDefaultPort, state.port);
        if (!platform::connect_socket(state.socket.get(), {htonl(platform::kLoopbackAddress), htons(port)})) {
            const int error = errno;
            if (::close(state.socket.release()) != 0)
                detail::report_failure(msg::event::SocketCloseFailed, msg::reason::CloseFailed, nullptr,
                                       errno, msg::reason::Failure,
                                       {{msg::param::File, std::string(__FILE__)},
                                        {msg::param::SourceLine, static_cast<std::int32_t>(__LINE__)}});
            detail::report_failure(msg::event::StatsdConnectFailed, msg::reason::SystemCallFailed, nullptr,
                                   error, msg::reason::Failure);
            return 0;
        }
    }

    std::array<char, kOwnReplyBuffer> own{};
    const std::span<char> into = reply.size() >= kMinReplyBuffer ? reply.first(reply.size() - 1)
                                                                 : std::span<char>(own).first(own.size() - 1);
    std::optional<statsd_reply> answer;
    std::string received;
    bool waited = false;
    const int fd = state.socket.get();
    for (int attempt = 1; attempt <= tries && !answer; ++attempt) {
        const auto bytes = wire::as_bytes(datagram);
        const long sent = platform::send_some(fd, bytes, true);
        if (sent != static_cast<long>(bytes.size())) {
            detail::report_failure(msg::event::StatsdShortSend, msg::reason::SystemCallFailed, nullptr, errno,
                                   msg::reason::Failure,
                                   {{msg::param::Action, datagram},
                                    {msg::param::Number1, attempt},
                                    {msg::param::Length, static_cast<std::int32_t>(sent)}});
            continue;
        }
        waited = true;
        while (!answer && wait_for_it(fd, attempt) == 1) {
            const long count =
                platform::receive_some(fd, {reinterpret_cast<std::uint8_t*>(into.data()), into.size()});
            if (count < 0) {
                detail::report_failure(msg::event::StatsdReceiveFailed, msg::reason::SystemCallFailed,
                                       nullptr, errno, msg::reason::Failure);
                // A refused port answers every receive at once with an error.
                break;
            }
            received.assign(into.data(), static_cast<std::size_t>(count));
            answer = parse_statsd_reply(received, sequence);
        }
    }
    if (!answer) {
        if (waited)
            detail::report_failure(msg::event::StatsdNoAnswer, msg::reason::NotFound, nullptr, 0,
                                   msg::reason::Failure);
        return 0;
    }
    if (!reply.empty()) {
        const auto size = std::min(answer->rest.size(), reply.size() - 1);
        std::memmove(reply.data(), answer->rest.data(), size);
        reply[size] = '\0';
    }
    return answer->yes ? 1 : 0;
}

int statsd_send(std::string_view request, int tries) {
    return statsd_request({}, request, tries);
}

std::uint8_t* statsd_alloc_slot(bool accounted) {
    auto& state = statsd_module();
    std::lock_guard lock(state.blocks_mutex);
    if (!enabled_locked(state))
        return nullptr;
    if (auto* slot = take_from_all(state, accounted))
        return slot;
    int reclaimed = 0;
    for (auto& block : state.blocks)
        reclaimed += statsd_reclaim(*block);
    if (reclaimed != 0)
        if (auto* slot = take_from_all(state, accounted))
            return slot;
    if (attach_locked(state) != nullptr)
        if (auto* slot = take_from_all(state, accounted))
            return slot;
    detail::report_failure(msg::event::StatsdNoSlot, msg::reason::OperationFailed, nullptr, 0,
                           msg::reason::Failure,
                           {{msg::param::Count, static_cast<std::int32_t>(state.blocks.size())}});
    state.enabled = false;
    return nullptr;
}

statsd_block* statsd_attach() {
    auto& state = statsd_module();
    std::lock_guard lock(state.blocks_mutex);
    return attach_locked(state);
}

std::uint32_t statsd_next_id() {
    auto& state = statsd_module();
    std::lock_guard lock(state.blocks_mutex);
    if (state.blocks.empty())
        return 0;
    auto bytes = state.blocks.front()->bytes();
    auto header = *wire::load<statsd_header>(bytes, 0);
    const std::uint32_t first = header.first_id.get();
    if (first == 0)
        return 0;
    std::uint32_t next = std::max(header.next_id.get(), first);
    if (next + 1 > first + header.id_count.get())
        next = first;
    wire::store(bytes, offsetof(statsd_header, next_id), wire::le32(next + 1));
    return next;
}

void statsd_activate(stats_record& record) {
    if (const auto found = slot_of(record))
        change_state(*found->first, found->second, slot_state::Allocated, slot_state::Accounted);
}

int statsd_release(stats_record& record) {
    const auto found = slot_of(record);
    if (!found)
        return 0;
    auto& [block, index] = *found;
    const auto shift = state_shift(index);
    if (((state_word(*block, index).load() >> shift) & kStateMask) ==
        static_cast<std::uint32_t>(slot_state::Accounted)) {
        stamp_end(record.slot);
        if (change_state(*block, index, slot_state::Accounted, slot_state::Ended))
            return 1;
    }
    change_state(*block, index, std::nullopt, slot_state::Free);
    return 1;
}

void statsd_end_time(const stats_record& record, EventStamp& stamp) {
    if (record.slot == nullptr) {
        timeval now{};
        clock_gettimeofday(&now);
        stamp = {static_cast<std::uint32_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_usec)};
        return;
    }
    stamp_end(record.slot);
    const std::span<const std::uint8_t> bytes(record.slot, kStatsdPage);
    stamp = {wire::load<wire::le32>(bytes, kSlotEndSeconds)->get(),
             wire::load<wire::le32>(bytes, kSlotEndMicroseconds)->get()};
}

int statsd_reclaim(statsd_block& block) {
    int count = 0;
    for (std::uint32_t index = 0; index < block.slots; ++index) {
        std::uint8_t* slot = block.slot(index);
        if (statsd_slot_state(block.bytes(), index) != slot_state::Ended || slot[kSlotTaken] == 0)
            continue;
        if (change_state(block, index, slot_state::Ended, slot_state::Free)) {
            slot[kSlotTaken] = 0;
            std::memset(slot + kSlotEndSeconds, 0, sizeof(std::uint32_t));
            ++count;
        }
    }
    return count;
}

void statsd_publish_names(stats_record& record) {
    if (record.slot == nullptr)
        return;
    write_image(record.slot, record);
    const std::span<std::uint8_t> slot(record.slot, kStatsdPage);
    const std::pair<const std::string*, std::size_t> texts[] = {
        {&record.service, kCopyService}, {&record.text, kCopyText},       {&record.text172, kCopyText172},
        {&record.text100, kCopyText100}, {&record.text87, kCopyText87},   {&record.text60, kCopyText60},
        {&record.text47, kCopyText47},   {&record.text187, kCopyText187},
    };
    std::size_t position = kStatsdStrings;
    bool kept_so_far = true;
    for (const auto& [text, field] : texts) {
        if (text->empty()) {
            wire::store(slot, field, wire::le32(0));
            continue;
        }
        const std::size_t size = text->size() + 1;  // with its zero
        if (kept_so_far) {
            const std::size_t old = wire::load<wire::le32>(slot, field)->get();
            if (old >= kStatsdStrings && old + size <= kStatsdPage &&
                std::memcmp(record.slot + old, text->c_str(), size) == 0) {
                position = old + size;
                continue;
            }
            kept_so_far = false;
        }
        if (text->size() < kStatsdPage - position) {
            std::memcpy(record.slot + position, text->c_str(), size);
            wire::store(slot, field, wire::le32(static_cast<std::uint32_t>(position)));
            position += size;
        } else {
            wire::store(slot, field, wire::le32(0));
        }
    }
}

statsd_block* statsd_block_of(const void* address) {
    auto& state = statsd_module();
    std::lock_guard lock(state.blocks_mutex);
    const auto* at = static_cast<const std::uint8_t*>(address);
    for (auto it = state.blocks.rbegin(); it != state.blocks.rend(); ++it) {
        const auto bytes = (*it)->bytes();
        if (at >= bytes.data() && at < bytes.data() + bytes.size())
            return it->get();
    }
    return nullptr;
}

slot_state statsd_slot_state(std::span<const std::uint8_t> block, std::uint32_t index) {
    const auto word = wire::load<wire::le32>(block, kStatsdStatesAt + 4 * (index / kStatsdSlotsPerWord));
    if (!word)
        return slot_state::Free;
    return static_cast<slot_state>((word->get() >> state_shift(index)) & kStateMask);
}

}  // namespace korvell::user
