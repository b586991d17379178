// A language directory written by hand: the ten dictionary files with a few texts each, and the
// resource dictionary, so that tests know every text they render.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lib/libuser/dictionary.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/render.h"
#include "test_install.h"

namespace korvell::user::testing {

struct DictionaryFile {
    std::uint32_t base;
    std::uint32_t count;
    std::map<std::uint32_t, std::string> texts;
    std::string extra_attributes;
};

inline void write_dictionary(const std::filesystem::path& path, const DictionaryFile& file) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dictionary base=\"" << file.base << "\" count=\""
        << file.count << "\"" << file.extra_attributes << ">\r\n";
    for (const auto& [id, text] : file.texts)
        out << "  <text id=\"" << id << "\">" << text << "</text>\r\n";
    out << "</dictionary>\r\n";
}

// The language directory: events 4610001 ("Started."), 4630001 (a text with slots) and
// 4640001, a product text, parameter names and resource strings.
inline std::filesystem::path make_language_directory(const std::string& name) {
    const auto directory = std::filesystem::path(test::install_root()) / "fixtures" / name;
    std::filesystem::create_directories(directory);
    const DictionaryFile files[kLoadedSlots] = {
        {4609999, 10, {{4610001, "Started."}, {4610002, "Mit Umlaut \xC3\xA4 %1 fertig"}}, ""},
        {4619999, 1, {}, ""},
        {4629999, 10, {{4630001, "Key %1 set twice, %2 ignored"}}, ""},
        {4639999, 10, {{4640001, "Open failed"}, {4640002, "Seen %1 times: %2"}}, ""},
        {4649999, 1, {}, ""},
        {4659999, 1, {}, ""},
        {4669999, 1, {}, ""},
        {4680000, 3, {{4680001, "Connected"}}, ""},
        {4603999, 1, {}, ""},
        {4605999,
         200,
         {{4606011, ", number"},
          {4606013, ", component"},
          {4606101, ", object"},
          {4606131, ", argument 1"},
          {4606132, ", argument 2"},
          {4606188, ", argument 7"}},
         " names=\"189\""},
    };
    for (std::size_t slot = 0; slot < kLoadedSlots; ++slot)
        write_dictionary(directory / kDictionaryFiles[slot], files[slot]);
    return directory;
}

// Resource strings 4601000 "abc", 4601001 "hello"; the reason, second-code and system-error
// rows used by the renderer's tests.
inline std::filesystem::path make_resource_directory() {
    const auto directory = std::filesystem::path(test::install_root()) / "fixtures" / "resources";
    std::filesystem::create_directories(directory);
    std::filesystem::create_directories(run_dir());
    write_dictionary(directory / kDictionaryFiles[kResourceSlot], {4600999,
                                                                   1000,
                                                                   {{4601000, "abc"},
                                                                    {4601001, "hello"},
                                                                    {4601658, "no error"},
                                                                    {4601659, "no system error"},
                                                                    {4601805, "unknown"},
                                                                    {4601837, "not enough memory"}},
                                                                   ""});
    return directory;
}

}  // namespace korvell::user::testing
