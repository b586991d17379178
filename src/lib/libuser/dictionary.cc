// Message dictionaries: reading the XML files of a language directory into language sets, and
// looking up the text of an id in them.
#include "lib/libuser/dictionary.h"

#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <mutex>
#include <system_error>

#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/render.h"
#include "messages/catalogue.h"

namespace korvell::user {

const char* const kDictionaryFiles[kDictionarySlots] = {
    "InfoDictionary.xml",  "NoteDictionary.xml",  "WarningDictionary.xml",  "ErrorDictionary.xml",
    "AlertDictionary.xml", "CritDictionary.xml",  "EmerDictionary.xml",     "DudodaVIZDictionary.xml",
    "UserDictionary.xml",  "ParamDictionary.xml", "ResourceDictionary.xml",
};

namespace {

constexpr std::size_t kProductOnlySlot = 1;
constexpr const char* kEventMapSchema = "sensorattr.dtd";
constexpr const char* kEventMap = "rcrs-bbevent.md";

// A dictionary file may not ask for more entries than this; the real ones hold a few thousand.
constexpr std::uint32_t kMaxEntries = 100000;

// The language sets and the mode. The lock keeps a load on one thread and a lookup on another
// from meeting half-done; texts handed out stay valid until their set is freed.
struct DictionaryState {
    std::recursive_mutex mutex;
    DictionaryMode mode = DictionaryMode::All;
    std::array<LanguageSet, kLanguageSets> sets;
};

DictionaryState& dictionaries() {
    static DictionaryState* const instance = new DictionaryState;
    return *instance;
}

std::optional<std::uint32_t> number_attribute(const pugi::xml_node& node, const char* name) {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute)
        return std::nullopt;
    const std::string_view text = attribute.value();
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void free_set(LanguageSet& set) {
    for (auto& slot : set.slots)
        slot.reset();
    set.language = 0;
    set.replaced = false;
}

// Reports are made once the dictionary lock is released: a report may take the logging mutex,
// which another thread may hold while it waits for this lock.
struct PendingReport {
    std::uint32_t event = 0;
    std::string file;
};

void send(const std::vector<PendingReport>& reports) {
    for (const auto& report : reports)
        qovl_event(report.event, {arg::text(msg::param::File, report.file)});
}

void check_event_map(const std::filesystem::path& directory, std::vector<PendingReport>& reports) {
    std::error_code error;
    if (std::filesystem::exists(directory / kEventMapSchema, error) &&
        !std::filesystem::exists(directory / kEventMap, error))
        reports.push_back({msg::event::EventMapMissing, (directory / kEventMap).string()});
}

std::unique_ptr<Dictionary> read_slot(const std::filesystem::path& path,
                                      std::vector<PendingReport>& reports) {
    auto dictionary = dictionary_read_file(path);
    if (!dictionary)
        reports.push_back({msg::event::DictionaryUnreadable, path.string()});
    return dictionary;
}

// Loads a language into the free set; false (the set freed again) when a file is missing.
bool load_set(LanguageSet& set, DictionaryMode mode, const std::filesystem::path& directory,
              std::vector<PendingReport>& reports) {
    check_event_map(directory, reports);
    if (mode == DictionaryMode::ProductOnly) {
        set.slots[kProductOnlySlot] = dictionary_read_file(directory / kDictionaryFiles[kProductSlot]);
        return true;
    }
    for (std::size_t slot = 0; slot < kLoadedSlots; ++slot) {
        const auto path = directory / kDictionaryFiles[slot];
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            // A half-loaded set would let the next call succeed with texts missing.
            reports.push_back({msg::event::DictionaryMissing, path.string()});
            free_set(set);
            return false;
        }
        set.slots[slot] = read_slot(path, reports);
    }
    return true;
}

int find_set(int language) {
    auto& sets = dictionaries().sets;
    for (std::size_t i = 0; i < sets.size(); ++i)
        if (sets[i].language == language)
            return static_cast<int>(i) + 1;
    return 0;
}

int load_locked(int language, const std::filesystem::path& directory, std::vector<PendingReport>& reports) {
    // Languages that share a dictionary share its set.
    language = language == 0 ? translate_current_language() : translate_dictionary_language(language);
    if (const int found = find_set(language))
        return found;
    const auto where = directory.empty() ? language_directory(language) : directory;
    if (where.empty())
        return 0;
    const int free = find_set(0);
    if (free == 0)
        return 0;
    auto& state = dictionaries();
    LanguageSet& set = state.sets[static_cast<std::size_t>(free) - 1];
    set.language = language;
    if (!load_set(set, state.mode, where, reports))
        return 0;
    return free;
}

}  // namespace

const std::string* Dictionary::find(std::uint32_t id) const {
    if (!covers(id) || id - base >= entries.size())
        return nullptr;
    const auto& entry = entries[id - base];
    return entry ? &*entry : nullptr;
}

std::unique_ptr<Dictionary> dictionary_read_file(const std::filesystem::path& path) {
    pugi::xml_document document;
    if (!document.load_file(path.c_str(), pugi::parse_default, pugi::encoding_utf8))
        return nullptr;
    const pugi::xml_node root = document.child("dictionary");
    const auto base = number_attribute(root, "base");
    const auto count = number_attribute(root, "count");
    if (!root || !base || !count || *count > kMaxEntries)
        return nullptr;
    auto dictionary = std::make_unique<Dictionary>();
    dictionary->base = *base;
    dictionary->count = *count;
    dictionary->names = number_attribute(root, "names").value_or(0);
    dictionary->entries.resize(*count);
    for (const pugi::xml_node text : root.children("text")) {
        const auto id = number_attribute(text, "id");
        if (!id || !dictionary->covers(*id))
            return nullptr;
        auto& entry = dictionary->entries[*id - *base];
        if (!entry)  // the first of two equal ids wins
            entry = text.text().get();
    }
    return dictionary;
}

void translate_set_dictionary_mode(DictionaryMode mode) {
    auto& state = dictionaries();
    std::lock_guard lock(state.mutex);
    state.mode = mode;
}

std::filesystem::path language_directory(int language) {
    return std::filesystem::path(bin_dir()) / "lang" / language_dir(language);
}

int translate_load_language(int language, const std::filesystem::path& directory) {
    std::vector<PendingReport> reports;
    int result;
    {
        std::lock_guard lock(dictionaries().mutex);
        result = load_locked(language, directory, reports);
    }
    send(reports);
    return result;
}

const char* translate_find_message(int language, std::uint32_t id) {
    std::vector<PendingReport> reports;
    const char* found = nullptr;
    {
        auto& state = dictionaries();
        std::lock_guard lock(state.mutex);
        const int number = load_locked(language, {}, reports);
        if (number != 0) {
            for (const auto& slot : state.sets[static_cast<std::size_t>(number) - 1].slots) {
                if (slot && slot->covers(id)) {
                    const std::string* text = slot->find(id);
                    found = text != nullptr ? text->c_str() : nullptr;
                    break;
                }
            }
        }
    }
    send(reports);
    return found;
}

int translate_param_name_limit(int language) {
    std::vector<PendingReport> reports;
    int limit = -1;
    {
        auto& state = dictionaries();
        std::lock_guard lock(state.mutex);
        const int number = load_locked(language, {}, reports);
        if (number != 0) {
            const auto& params = state.sets[static_cast<std::size_t>(number) - 1].slots[kParamSlot];
            if (params && params->names > 0)
                limit = static_cast<int>(params->names) - 1;
        }
    }
    send(reports);
    return limit;
}

LanguageSet* translate_get_language(int set_index) {
    auto& state = dictionaries();
    if (set_index < 0 || static_cast<std::size_t>(set_index) >= state.sets.size())
        return nullptr;
    std::lock_guard lock(state.mutex);
    LanguageSet& set = state.sets[static_cast<std::size_t>(set_index)];
    ++set.references;
    return &set;
}

void translate_release_language(LanguageSet* set) {
    if (set == nullptr)
        return;
    std::lock_guard lock(dictionaries().mutex);
    if (set->references > 0 && --set->references == 0 && set->replaced)
        free_set(*set);
}

void translate_unload_all() {
    auto& state = dictionaries();
    std::lock_guard lock(state.mutex);
    for (auto& set : state.sets) {
        // A set in use is freed when its last user lets it go.
        if (set.references > 0)
            set.replaced = true;
        else
            free_set(set);
    }
}

}  // namespace korvell::user
