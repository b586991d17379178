#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "dictionary_fixture.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "log_sink.h"
#include "test_install.h"

namespace korvell::user {
namespace {

namespace fs = std::filesystem;
using testing::DictionaryFile;
using testing::write_dictionary;

fs::path scratch(const std::string& name) {
    const auto path = fs::path(test::install_root()) / "scratch";
    fs::create_directories(path);
    return path / name;
}

TEST(DictionaryFile, CoversTheIdsAboveItsBaseAndBelowBasePlusCount) {
    const auto path = scratch("one.xml");
    write_dictionary(path, {4629999, 4, {{4630001, "first"}, {4630002, "second &amp; &lt;last&gt;"}}, ""});
    const auto dictionary = dictionary_read_file(path);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->find(4629999), nullptr);  // the base itself
    EXPECT_EQ(*dictionary->find(4630001), "first");
    EXPECT_EQ(*dictionary->find(4630002), "second & <last>");
    EXPECT_EQ(dictionary->find(4630003), nullptr);  // base + count
}

TEST(DictionaryFile, ADamagedFileIsNoDictionary) {
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"not XML", "<dictionary base=\"1\" count=\"2\"><text id=\"2\">x</dictionary>"},
        {"no base", "<dictionary count=\"2\"><text id=\"2\">x</text></dictionary>"},
        {"bad number", "<dictionary base=\"1x\" count=\"2\"></dictionary>"},
        {"id out of range", "<dictionary base=\"1\" count=\"2\"><text id=\"3\">x</text></dictionary>"},
        {"huge count", "<dictionary base=\"1\" count=\"4000000000\"></dictionary>"},
        {"other root", "<words base=\"1\" count=\"2\"></words>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = scratch("damaged.xml");
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_FALSE(dictionary_read_file(path));
    }
    EXPECT_FALSE(dictionary_read_file(scratch("absent.xml")));
}

TEST(LanguageSets, ALoadedSetAnswersFromEverySlotInOrder) {
    translate_unload_all();
    const auto directory = testing::make_language_directory("sets");
    const int set = translate_load_language(kLanguageEnUtf8, directory);
    ASSERT_GE(set, 1);
    EXPECT_EQ(translate_load_language(kLanguageEnUtf8, directory), set);
    EXPECT_EQ(translate_load_language(kLanguageEnglish), set);  // English in its other encodings
    EXPECT_STREQ(translate_find_message(kLanguageEnUtf8, 4610001), "Started.");
    EXPECT_STREQ(translate_find_message(kLanguageEnUtf8, 4680001), "Connected");
    EXPECT_STREQ(translate_find_message(kLanguageEnUtf8, 4606011), ", number");
    EXPECT_EQ(translate_find_message(kLanguageEnUtf8, 4640009), nullptr);
    EXPECT_EQ(translate_param_name_limit(kLanguageEnUtf8), 188);
    translate_unload_all();
}

TEST(LanguageSets, AMissingFileFailsTheLoadAndLeavesNoHalfSet) {
    translate_unload_all();
    const auto directory = testing::make_language_directory("missing");
    fs::rename(directory / "ParamDictionary.xml", directory / "ParamDictionary.xml.away");
    testing::LogSink sink;
    EXPECT_EQ(translate_load_language(kLanguageEnUtf8, directory), 0);
    const auto report = sink.next();
    ASSERT_TRUE(report);
    const auto view = MessageView::parse(*report);
    EXPECT_EQ(view->message_id(), msg::event::DictionaryMissing);
    // The same call fails again instead of finding a set with slots 0 to 8 only.
    EXPECT_EQ(translate_load_language(kLanguageEnUtf8, directory), 0);
    fs::rename(directory / "ParamDictionary.xml.away", directory / "ParamDictionary.xml");
    EXPECT_GE(translate_load_language(kLanguageEnUtf8, directory), 1);
    EXPECT_STREQ(translate_find_message(kLanguageEnUtf8, 4606011), ", number");
    translate_unload_all();
}

TEST(LanguageSets, ASixthLanguageFindsNoFreeSet) {
    translate_unload_all();
    const auto directory = testing::make_language_directory("six");
    for (int language : {703, 704, 707, 709, 710})
        ASSERT_GE(translate_load_language(language, directory), 1);
    EXPECT_EQ(translate_load_language(711, directory), 0);
    translate_unload_all();
    EXPECT_GE(translate_load_language(711, directory), 1);
    translate_unload_all();
}

TEST(LanguageSets, ASetInUseIsFreedWhenItsLastUserLetsGo) {
    translate_unload_all();
    const auto directory = testing::make_language_directory("inuse");
    ASSERT_EQ(translate_load_language(kLanguageEnUtf8, directory), 1);
    LanguageSet* set = translate_get_language(0);
    ASSERT_NE(set, nullptr);
    translate_unload_all();
    EXPECT_EQ(set->language, kLanguageEnUtf8);
    EXPECT_TRUE(set->slots[0]);
    translate_release_language(set);
    EXPECT_EQ(set->language, 0);
    EXPECT_EQ(translate_get_language(5), nullptr);
}

TEST(LanguageSets, ProductModeReadsOnlyTheProductTextsIntoSlotOne) {
    translate_unload_all();
    const auto directory = testing::make_language_directory("product");
    fs::remove(directory / "InfoDictionary.xml");
    translate_set_dictionary_mode(DictionaryMode::ProductOnly);
    ASSERT_EQ(translate_load_language(kLanguageEnUtf8, directory), 1);
    LanguageSet* set = translate_get_language(0);
    EXPECT_TRUE(set->slots[1]);
    EXPECT_FALSE(set->slots[0]);
    EXPECT_FALSE(set->slots[kProductSlot]);
    translate_release_language(set);
    EXPECT_STREQ(translate_find_message(kLanguageEnUtf8, 4680001), "Connected");
    translate_set_dictionary_mode(DictionaryMode::All);
    translate_unload_all();
}

TEST(LanguageSets, TheBuiltDictionariesAreAllThereAndLoad) {
    translate_unload_all();
    const auto directory = fs::path(KORVELL_STAGE_DIR) / "lang" / "en";
    for (const char* file : kDictionaryFiles) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(dictionary_read_file(directory / file));
    }
    ASSERT_GE(translate_load_language(kLanguageEnUtf8, directory), 1);
    EXPECT_NE(translate_find_message(kLanguageEnUtf8, msg::event::DictionaryMissing), nullptr);
    const char* name = translate_find_message(kLanguageEnUtf8, msg::param::Object);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::strncmp(name, ", ", 2), 0);
    translate_unload_all();
}

TEST(ResourceTable, StringsFollowTheirOffsetsPaddedToFourBytes) {
    Dictionary resources;
    resources.base = 4600999;
    resources.count = 4;
    resources.entries = {std::nullopt, std::string("abc"), std::string("hello"), std::nullopt};
    const std::vector<std::uint8_t> expected{
        16,  0,   0,   0,   20,  0, 0, 0, 28, 0, 0, 0, 32, 0, 0, 0,  // offsets of three strings and the end
        'a', 'b', 'c', 0,                                            // four with its zero: no padding
        'h', 'e', 'l', 'l', 'o', 0, 0, 0,                            // six, padded to eight
        0,   0,   0,   0,                                            // no text: an empty string
    };
    EXPECT_EQ(resource_table_build(resources), expected);
}

TEST(ResourceTable, TheLogServiceWritesItAndOtherProgramsReadIt) {
    translate_detach();
    const auto alternative = testing::make_resource_directory();
    ASSERT_NE(translate_load_resources(kLanguageEnUtf8, alternative), 0);
    EXPECT_STREQ(translate_resource_string(0, 4601001), "hello");
    translate_detach();  // as another program: it reads the table from the run directory
    EXPECT_TRUE(translate_attach_resources());
    EXPECT_STREQ(qovl_resource_text(4601000), "abc");
    EXPECT_STREQ(translate_resource_string(0, 4601999), nullptr);
    EXPECT_EQ(translate_resource_string(0, 4604000), nullptr);
}

std::vector<std::uint32_t> received_ids(testing::LogSink& sink) {
    std::vector<std::uint32_t> seen;
    while (auto message = sink.next(std::chrono::milliseconds(200)))
        seen.push_back(MessageView::parse(*message)->message_id());
    return seen;
}

TEST(ResourceTable, WithoutATableTheTextSaysSoAndTheAbsenceIsReportedOnce) {
    translate_detach();
    fs::remove(resource_map_path());
    testing::LogSink sink;
    EXPECT_STREQ(qovl_resource_text(4601658), "Resource string not found");
    EXPECT_STREQ(qovl_resource_text(4601659), "Resource string not found");
    const auto seen = received_ids(sink);
    // Each missing string is reported; the missing table only once, or every rendered
    // message would bring another report into the log service's own log.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), msg::event::ResourceStringsMissing), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), msg::event::ResourceStringNotFound), 2);
}

TEST(ResourceTable, ADamagedTableIsNotUsed) {
    translate_detach();
    fs::create_directories(run_dir());
    const std::vector<std::vector<std::uint8_t>> damaged{
        {},                                             // empty
        {8, 0, 0, 0, 0xFF, 0, 0, 0},                    // an offset past the end
        {8, 0, 0, 0, 12, 0, 0, 0, 'a', 'b', 'c', 'd'},  // a string without its zero
        {6, 0, 0, 0, 8, 0, 0, 0},                       // a first offset not on a word
    };
    for (const auto& bytes : damaged) {
        std::ofstream(resource_map_path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_FALSE(translate_attach_resources());
        EXPECT_EQ(translate_resource_string(0, 4601000), nullptr);
    }
}

TEST(ResourceTable, NoLinkInTheRunDirectoryIsFollowed) {
    translate_detach();
    const auto alternative = testing::make_resource_directory();
    const auto target = fs::path(test::install_root()) / "elsewhere";
    std::ofstream(target) << "keep";
    fs::remove(resource_map_path());
    fs::create_symlink(target, resource_map_path());
    EXPECT_FALSE(translate_attach_resources());

    // The log service replaces the link itself and leaves its target alone.
    ASSERT_NE(translate_load_resources(kLanguageEnUtf8, alternative), 0);
    EXPECT_FALSE(fs::is_symlink(resource_map_path()));
    EXPECT_EQ(test::read_file(target.string()), "keep");
    translate_detach();
    EXPECT_TRUE(translate_attach_resources());
    EXPECT_STREQ(translate_resource_string(0, 4601000), "abc");
}

TEST(ResourceTable, AnUnparsableResourceDictionaryLoadsNothing) {
    translate_detach();
    const auto directory = fs::path(test::install_root()) / "fixtures" / "badresources";
    fs::create_directories(directory);
    std::ofstream(directory / "ResourceDictionary.xml") << "<dictionary base=";
    EXPECT_EQ(translate_load_resources(kLanguageEnUtf8, directory), 0);
    testing::LogSink sink;
    EXPECT_EQ(translate_load_resources(kLanguageEnUtf8, directory / "absent"), 0);
    EXPECT_EQ(received_ids(sink), std::vector<std::uint32_t>{msg::event::DictionaryMissing});
}

}  // namespace
}  // namespace korvell::user
