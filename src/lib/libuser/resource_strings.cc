// The resource strings that every process shares: the log service writes them once from
// ResourceDictionary.xml into FirewallResourceStrings in the run directory, and every other
// program reads that table. The table is outside bytes to its readers and is checked whole.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/render.h"
#include "lib/libuser/report.h"
#include "messages/catalogue.h"
#include "platform/shared_file.h"

namespace korvell::user {

namespace {

constexpr const char* kResourceMapName = "FirewallResourceStrings";
constexpr const char* kResourceNotFound = "Resource string not found";
constexpr std::size_t kWord = 4;
// No table is read that is larger than this; the real one is some tens of kilobytes.
constexpr std::size_t kMaxTableSize = 16 << 20;

// A table checked whole: string i, or null where the table holds none.
struct ResourceTable {
    std::vector<std::uint8_t> bytes;
    std::vector<const char*> strings;
};

struct ResourceState {
    std::mutex mutex;
    std::shared_ptr<const ResourceTable> table;
    // The table's absence is reported once until a table is attached or let go: every lookup
    // tries again, and in the log service each report would be rendered into another lookup.
    bool absence_reported = false;
    // Tables that were detached stay alive: callers may still hold their strings.
    std::vector<std::shared_ptr<const ResourceTable>> retired;
};

ResourceState& resources() {
    static ResourceState* const instance = new ResourceState;
    return *instance;
}

// Checks every offset and that every string ends inside its own slot.
std::shared_ptr<const ResourceTable> parse_table(std::vector<std::uint8_t> bytes) {
    auto table = std::make_shared<ResourceTable>();
    table->bytes = std::move(bytes);
    const wire::Bytes data(table->bytes);
    const auto first = wire::load<wire::le32>(data, 0);
    if (!first || *first < kWord || *first % kWord != 0 || *first > data.size())
        return nullptr;
    const std::size_t count = *first / kWord - 1;
    table->strings.resize(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        const auto begin = wire::load<wire::le32>(data, kWord * i);
        const auto end = wire::load<wire::le32>(data, kWord * (i + 1));
        if (!begin || !end || *begin < *first || *begin > *end || *end > data.size())
            return nullptr;
        const auto slot = data.subspan(*begin, *end - *begin);
        if (std::find(slot.begin(), slot.end(), std::uint8_t{0}) == slot.end())
            return nullptr;
        table->strings[i] = reinterpret_cast<const char*>(slot.data());
    }
    return table;
}

// Readable by every account; only the log service writes it.
constexpr mode_t kTableMode = 0644;

void attach(std::shared_ptr<const ResourceTable> table) {
    {
        auto& state = resources();
        std::lock_guard lock(state.mutex);
        if (state.table)
            state.retired.push_back(state.table);
        state.table = std::move(table);
        state.absence_reported = false;
    }
    translate_fill_code_tables();
}

void report_missing(int error) {
    {
        auto& state = resources();
        std::lock_guard lock(state.mutex);
        if (std::exchange(state.absence_reported, true))
            return;
    }
    qovl_event(msg::event::ResourceStringsMissing, {arg::error_number(msg::param::ErrorNumber, error)});
}

}  // namespace

std::filesystem::path resource_map_path() {
    return std::filesystem::path(run_dir()) / kResourceMapName;
}

std::vector<std::uint8_t> resource_table_build(const Dictionary& dictionary) {
    // Entry i of the table is resource string 4601000 + i.
    const std::size_t count = dictionary.count > 0 ? dictionary.count - 1 : 0;
    std::vector<std::uint8_t> bytes(kWord * (count + 1));
    std::uint32_t offset = static_cast<std::uint32_t>(bytes.size());
    for (std::size_t i = 0; i < count; ++i) {
        wire::store(std::span(bytes), kWord * i, wire::le32(offset));
        const std::string* text = dictionary.find(kResourceFirst + static_cast<std::uint32_t>(i));
        const std::string_view value = text != nullptr ? std::string_view(*text) : std::string_view();
        const std::size_t padded = padded_payload(value.size() + 1);
        bytes.insert(bytes.end(), value.begin(), value.end());
        bytes.resize(bytes.size() + padded - value.size(), 0);
        offset += static_cast<std::uint32_t>(padded);
    }
    wire::store(std::span(bytes), kWord * count, wire::le32(offset));
    return bytes;
}

int translate_load_resources(int language, const std::filesystem::path& alternative) {
    const char* file = kDictionaryFiles[kResourceSlot];
    auto path = language_directory(language != 0 ? language : translate_current_language()) / file;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        if (alternative.empty() || !std::filesystem::exists(alternative / file, error)) {
            qovl_event(msg::event::DictionaryMissing, {arg::text(msg::param::File, path.string())});
            return 0;
        }
        path = alternative / file;
    }
    const auto dictionary = dictionary_read_file(path);
    if (!dictionary) {
        qovl_event(msg::event::DictionaryUnreadable, {arg::text(msg::param::File, path.string())});
        return 0;
    }
    auto bytes = resource_table_build(*dictionary);
    if (!platform::write_file_replacing(resource_map_path().string(), bytes, kTableMode)) {
        const int cause = errno;
        qovl_event(msg::event::ResourceMapFailed, {arg::text(msg::param::File, resource_map_path().string()),
                                                   arg::error_number(msg::param::ErrorNumber, cause)});
    }
    // This process uses the strings either way.
    attach(parse_table(std::move(bytes)));
    return 1;
}

bool translate_attach_resources() {
    {
        auto& state = resources();
        std::lock_guard lock(state.mutex);
        if (state.table)
            return true;
    }
    auto bytes = platform::read_whole_file(resource_map_path().string(), kMaxTableSize);
    const int cause = bytes ? EINVAL : errno;
    auto table = bytes ? parse_table(std::move(*bytes)) : nullptr;
    if (!table) {
        report_missing(cause);
        return false;
    }
    attach(std::move(table));
    return true;
}

const char* translate_resource_string(int /*language*/, std::uint32_t id) {
    if (id < kResourceFirst || id > kResourceLast || !translate_attach_resources())
        return nullptr;
    auto& state = resources();
    std::lock_guard lock(state.mutex);
    const std::size_t index = id - kResourceFirst;
    if (!state.table || index >= state.table->strings.size())
        return nullptr;
    return state.table->strings[index];
}

const char* qovl_resource_text(std::uint32_t id, int language) {
    if (const char* text = translate_resource_string(language, id))
        return text;
    qovl_error(msg::event::ResourceStringNotFound, kUserLibraryFacility, msg::reason::ResourceMissing,
               nullptr, kNoSystemError, kSecondCodeDefault,
               {arg::integer(msg::param::Slot1, static_cast<std::int32_t>(id))});
    return kResourceNotFound;
}

std::string resource_text_or_dictionary(std::uint32_t id) {
    const int language = translate_current_language();
    if (const char* shared = translate_resource_string(language, id))
        return shared;
    static const auto resources =
        dictionary_read_file(language_directory(language) / kDictionaryFiles[kResourceSlot]);
    const std::string* found = resources ? resources->find(id) : nullptr;
    return found != nullptr ? *found : "";
}

void translate_detach() {
    {
        auto& state = resources();
        std::lock_guard lock(state.mutex);
        if (state.table)
            state.retired.push_back(std::move(state.table));
        state.table.reset();
        state.absence_reported = false;
    }
    translate_clear_code_tables();
}

}  // namespace korvell::user
