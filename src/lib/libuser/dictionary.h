// Message dictionaries: the texts of events, parameter names and resource strings, loaded per
// language from the XML files of the install directory, and the resource strings that every
// process shares through FirewallResourceStrings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::user {

// One dictionary file as read: entry i holds the text of id base + i; ids strictly above the
// base and below base + count are covered. The parameter dictionary also gives how many names
// may be shown.
struct Dictionary {
    std::uint32_t base = 0;
    std::uint32_t count = 0;
    std::uint32_t names = 0;  // ParamDictionary only
    std::vector<std::optional<std::string>> entries;

    bool covers(std::uint32_t id) const { return id > base && id - base < count; }
    // The text of a covered id, or null (also for an id inside the range without a text).
    const std::string* find(std::uint32_t id) const;
};

// Reads one dictionary file; null when it cannot be read or is not a well-formed dictionary.
std::unique_ptr<Dictionary> dictionary_read_file(const std::filesystem::path& path);

// Slots of a language set, and their files.
inline constexpr std::size_t kDictionarySlots = 11;
inline constexpr std::size_t kLoadedSlots = 10;  // the resource dictionary only feeds the shared table
inline constexpr std::size_t kProductSlot = 7;
inline constexpr std::size_t kParamSlot = 9;
inline constexpr std::size_t kResourceSlot = 10;
inline constexpr std::size_t kLanguageSets = 5;
extern const char* const kDictionaryFiles[kDictionarySlots];

// 0 loads slots 0 to 9; 2 loads only the product dictionary, into slot 1.
enum class DictionaryMode { All = 0, ProductOnly = 2 };
void translate_set_dictionary_mode(DictionaryMode mode);

struct LanguageSet {
    bool replaced = false;
    int references = 0;
    int language = 0;  // 0: the set is free
    std::unique_ptr<Dictionary> slots[kDictionarySlots];
};

// The language directory of a language id: <program dir>/lang/<folder>, beside the programs.
std::filesystem::path language_directory(int language);

// The set number 1-5 of the language (0: the current one), loading it when needed; directory
// empty means the language directory. 0 when the directory is unknown, a dictionary file is
// missing (the set is then freed) or no set is free.
int translate_load_language(int language, const std::filesystem::path& directory = {});
// The dictionary text of any id in the language's set, loading it when needed; null when no
// dictionary of the set covers the id.
const char* translate_find_message(int language, std::uint32_t id);
// The highest parameter-name offset that rendering shows (names - 1); -1 when none.
int translate_param_name_limit(int language);
// Set number 0-4 with its reference count raised; null when out of range.
LanguageSet* translate_get_language(int set_index);
void translate_release_language(LanguageSet* set);
void translate_unload_all();

// The log service, once at start: reads ResourceDictionary.xml of the language directory (else
// of the alternative directory), makes FirewallResourceStrings anew and attaches it. 0 when
// neither file exists or the file does not parse; nonzero otherwise.
int translate_load_resources(int language, const std::filesystem::path& alternative = {});
// Reads FirewallResourceStrings unless attached, and checks it whole; reports when it is
// missing or damaged. True when attached.
bool translate_attach_resources();
// The resource string of an id 4601000-4603999, or null.
const char* translate_resource_string(int language, std::uint32_t id);
// The resource string, or "Resource string not found" (reported).
const char* qovl_resource_text(std::uint32_t id, int language = 0);
// The resource string from the shared table, else from the current language's resource
// dictionary, for programs that also run without the log service; empty when neither has it.
std::string resource_text_or_dictionary(std::uint32_t id);
// Lets the table go (strings already handed out stay valid) and clears the code tables.
void translate_detach();

// The shared table's bytes: 4 x (N + 1) offsets, then the strings each padded to 4.
std::vector<std::uint8_t> resource_table_build(const Dictionary& resources);
// Where FirewallResourceStrings lives (the run directory).
std::filesystem::path resource_map_path();

}  // namespace korvell::user
