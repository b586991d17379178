#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dictionary_fixture.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/render.h"
#include "test_install.h"

namespace korvell::user {
namespace {

using namespace std::string_literals;

// Renders with the hand-written dictionaries of the fixture, in the process's language.
class Render : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        translate_unload_all();
        translate_reset_language();
        ASSERT_EQ(translate_current_language(), kLanguageEnUtf8);
        ASSERT_GE(translate_load_language(kLanguageEnUtf8, testing::make_language_directory("render")), 1);
        translate_detach();
        ASSERT_NE(translate_load_resources(kLanguageEnUtf8, testing::make_resource_directory()), 0);
    }
    static void TearDownTestSuite() {
        translate_unload_all();
        translate_detach();
    }

    static std::vector<std::uint8_t> message(std::uint32_t msgid, std::initializer_list<qovl_param> params,
                                             std::uint32_t facility = 4600027) {
        BuildBuffer buffer;
        auto heap = qovl_build_message(msgid, buffer, ParamList(params.begin(), params.size()), {}, facility);
        const auto bytes = message_bytes(buffer, heap);
        return {bytes.begin(), bytes.end()};
    }

    static std::string rendered(std::uint32_t msgid, std::initializer_list<qovl_param> params) {
        const auto bytes = message(msgid, params);
        const auto text = translate_render_message(0, *MessageView::parse(bytes));
        return text ? *text : "<none>";
    }

    static std::string one(const qovl_param& param, std::size_t limit = 1024) {
        const auto bytes = message(4610001, {param});
        const auto params = MessageView::parse(bytes)->params();
        return translate_render_param(0, params.at(0), limit);
    }
};

TEST_F(Render, EachTypeShowsItsValue) {
    static const char16_t wide[] = u"W\u00e9";
    const struct {
        qovl_param param;
        std::string text;
    } cases[] = {
        {arg::integer(4606011, -42), "-42"},
        {arg::typed(4606011, ParamType::Integer2, 7), "7"},
        {arg::typed(4606011, ParamType::LongInteger, 0xFFFFFFFF), "-1"},
        {arg::text(4606101, "abcd"), "abcd"},
        {arg::text(4606101, static_cast<const char*>(nullptr)), ""},
        {arg::wide(4606101, wide), "W\xC3\xA9"},
        {arg::address(4606019, 0x0A02000A), "10.0.2.10"},
        {arg::character(4606101, 'q'), "q"},
        {arg::protocol(4606101, 50), "ESP"},
        {arg::protocol(4606101, 99), ""},
        {arg::hex(4606101, 0xBEEF), "0x0000BEEF"},
        {arg::typed(4606101, ParamType::Hex4, 0xBEEF), "0xBEEF"},
        {arg::typed(4606101, ParamType::Hex2, 0xB), "0x0B"},
        {arg::typed(4606101, ParamType::Hex, 0xB), "0xB"},
        {arg::facility(4606013, 4600087), "vantaroute"},
        {arg::facility(4606013, 4600200), "Korvell Client VPN"},  // outside the table: row 0
        {arg::typed(4606101, ParamType::Transport, 4608502), "TCP"},
        {arg::typed(4606101, ParamType::IcmpType, 4608999), "Unknown"},
        {arg::reason(4606100, 4605014), "not enough memory"},
        {arg::reason(4606100, 4605900), "unknown"},
        {arg::resource(4606101, 4601001), "hello"},
        {arg::resource(4606101, 4602999), ""},
        {arg::error_number(4606102, -1), "no system error"},
        {arg::error_number(4606102, 0), "no error"},
        {arg::error_number(4606102, -5), ""},
        {arg::message_text(4606101, 4640001), "Open failed"},
        {arg::typed(4606101, ParamType::String3, 0), ""},
        {{4606101, 4608099, 5}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param.type);
        EXPECT_EQ(one(c.param), c.text);
    }
    EXPECT_EQ(one(arg::error_number(4606102, 2)).rfind("[2] No such file or directory", 0), 0u);
    EXPECT_EQ(one(arg::message_text(4606101, 4649999)), std::string("4649999") + std::string(248, ' '));
    EXPECT_EQ(one(arg::text(4606101, "abcdefgh"), 3), "abc");
}

TEST_F(Render, AWideTextStoredFourBytesACharacterIsNarrowed) {
    const std::uint8_t payload[] = {'o', 0, 0, 0, 'k', 0, 0, 0, 0, 0, 0, 0};
    const StoredParam param{4606101, static_cast<std::uint32_t>(ParamType::Utf16), payload};
    EXPECT_EQ(translate_render_param(0, param, 100), "ok");
}

TEST_F(Render, TextSlotsAreFilledByNameWhateverTheirPosition) {
    EXPECT_EQ(
        rendered(4630001, {arg::integer(4606011, 9), arg::text(4606132, "B"), arg::text(4606131, "abc")}),
        "Key abc set twice, B ignored, number=9");
    EXPECT_EQ(rendered(4630001, {}), "Key <NULL> set twice, <NULL> ignored");
    // A value holding a placeholder is not searched again.
    EXPECT_EQ(rendered(4630001, {arg::text(4606131, "%2"), arg::text(4606132, "x")}),
              "Key %2 set twice, x ignored");
}

TEST_F(Render, PairsFollowTheTextWithNothingBetween) {
    EXPECT_EQ(rendered(4640001, {arg::facility(4606013, 4600044), arg::text(4606101, "open"),
                                 arg::integer(4606188, 3), arg::integer(4606190, 4)}),
              "Open failed, component=User Library, object=open, argument 7=3");
    // Names past the dictionary's limit are not shown; a parameter over 1024 bytes ends the pairs.
    const std::string big(1100, 'x');
    EXPECT_EQ(
        rendered(4640001, {arg::integer(4606011, 1), arg::text(4606101, big), arg::integer(4606011, 2)}),
        "Open failed, number=1");
    EXPECT_EQ(rendered(4640009, {}), "<none>");
}

TEST_F(Render, ARepeatRecordShowsTheRepeatedMessageWithItsOwnValues) {
    EXPECT_EQ(rendered(4640002, {arg::integer(4606132, 5), arg::message_text(4606131, 4630001),
                                 arg::integer(4606011, 5), arg::text(4606131, "k"), arg::text(4606132, "v")}),
              "Seen Key k set twice, v ignored times: 5, number=5");
}

TEST_F(Render, MessageTextsInsideSlotsAreFilledTwoLevelsDeepAndNoFurther) {
    // Every parameter a slot holding a text with slots of its own: unbounded, each level would
    // render every slot of the next, and a few hundred bytes from any local sender would keep
    // the text log busy for ever.
    std::vector<qovl_param> params;
    for (std::uint32_t i = 0; i < 200; ++i)
        params.push_back(arg::message_text(4606131 + i % 2, 4640002));
    BuildBuffer buffer;
    auto heap = qovl_build_message(4640002, buffer, params, {}, 4600027);
    const auto text = translate_render_message(0, *MessageView::parse(message_bytes(buffer, heap)));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Seen Seen Seen %1 times: %2 times: Seen %1 times: %2 times: ")) << *text;
}

TEST_F(Render, TheStaticTimeIsTheLocalesFormAndItsBufferIsReused) {
    const std::time_t day = 86400 * 365;
    const char* first = format_time_static(&day);
    EXPECT_EQ(first, format_time(day));
    const std::time_t later = day + 61;
    EXPECT_EQ(format_time_static(&later), first);  // one buffer, overwritten
    EXPECT_EQ(std::string(first), format_time(later));
}

TEST_F(Render, ThePrefixIsTimeFacilityAndBlanks) {
    const auto known = message(4610001, {}, 4600063);
    const auto view = MessageView::parse(known);
    const std::string time = format_time(view->header().seconds);
    EXPECT_EQ(translate_record_prefix(*view), time + " Corvex Service ");
    const auto outside = message(4610001, {}, 4600097);
    EXPECT_EQ(translate_record_prefix(*MessageView::parse(outside)), time + "  ");
    const auto none = message(4610001, {}, 0);
    EXPECT_EQ(translate_record_prefix(*MessageView::parse(none)), time + " Korvell Client VPN ");
}

TEST_F(Render, ARunEndsEveryMessageWithTheSeparatorAndStopsAtABadLength) {
    auto run = message(4610001, {}, 4600005);
    const auto unknown = message(4640009, {}, 4600005);
    run.insert(run.end(), unknown.begin(), unknown.end());
    const std::string prefix = translate_record_prefix(*MessageView::parse(unknown));

    EXPECT_EQ(*translate_render_buffer(0, run, "\r\n"), prefix + "Started.\r\n" + prefix + "\r\n");
    EXPECT_EQ(*translate_render_buffer(0, run, ""), prefix + "Started."s + '\0' + prefix + '\0');

    // A cut message, or a length below the header, ends the run.
    auto cut = run;
    cut.resize(run.size() - 1);
    EXPECT_EQ(*translate_render_buffer(0, cut, "|"), prefix + "Started.|");
    auto short_length = run;
    short_length.at(44) = 43;
    EXPECT_EQ(*translate_render_buffer(0, short_length, "|"), prefix + "Started.|");
    EXPECT_FALSE(translate_render_buffer(0, std::span(run).first(4), "|"));
}

TEST_F(Render, SprintfFillsByTypeInOnePass) {
    EXPECT_EQ(qovml_sprintf("a %1 b %3", {arg::integer(1, 7), arg::integer(2, 8)}), "a 7 b %3");
    EXPECT_EQ(qovml_sprintf("%2 then %1", {arg::text(1, "x%2"), arg::text(2, "y")}), "y then x%2");
    EXPECT_EQ(qovml_sprintf("%1/%2/%3", {arg::typed(1, ParamType::Integer2, 255), arg::address(2, 0x0100007F),
                                         arg::reason(3, 4605014)}),
              "ff/127.0.0.1/not enough memory");
    EXPECT_EQ(qovml_sprintf("only %2", {arg::integer(1, 1), arg::integer(2, 2)}), "only %2");
    EXPECT_EQ(qovml_sprintf("%1 and %2", {arg::integer(1, 1)}), "1 and %2");
}

TEST_F(Render, APlaceholderAfterMultibyteCharactersIsFound) {
    EXPECT_EQ(rendered(4610002, {arg::text(4606131, "ok")}), "Mit Umlaut \xC3\xA4 ok fertig");
    EXPECT_EQ(mb_strstr("\xE2\x82\xAC\xE2\x82\xAC%1", "%1", kLanguageEnUtf8), 6u);
    // In Shift_JIS the second byte of a character is no place for a match.
    EXPECT_EQ(mb_strstr("\x81%1", "%1", 513), std::string_view::npos);
}

TEST(Languages, NamesMapToIdsInTheTablesOrder) {
    const struct {
        const char* name;
        int id;
    } cases[] = {
        {"C", 121},           {"en_US.UTF-8", 121}, {"ko_KR.UTF-8", 512}, {"German_Germany", 107},
        {"fr_FR.UTF-8", 703}, {"ja_JP.UTF-8", 707}, {"zh_TW", 508},       {"zh_TW.x", 0},
        {"SWEDISH", 118},     {"sv_SE.UTF-8", 702}, {"Klingon", 0},       {"es", 132},
    };
    for (const auto& c : cases)
        EXPECT_EQ(language_id_of(c.name), c.id) << c.name;
    EXPECT_STREQ(language_name_of(704), "en_US.UTF-8");
    EXPECT_EQ(language_id_of(language_name_of(501)), 501);
    EXPECT_EQ(language_id_of(language_name_of(502)), 502);
    EXPECT_EQ(language_name_of(600), nullptr);
    EXPECT_STREQ(language_dir(123), "fr");
    EXPECT_STREQ(language_dir(514), "jp");
    EXPECT_STREQ(language_dir(121), "en");
}

TEST(Languages, TheFirstNamedLanguageStays) {
    translate_reset_language();
    EXPECT_EQ(set_language("", 0), 121);  // the run time's "C"
    EXPECT_EQ(set_language("fr_FR.UTF-8", 0), 703);
    EXPECT_EQ(set_language("de", 0), 703);
    EXPECT_EQ(translate_current_language(), 703);
    translate_reset_language();
}

TEST(Languages, CharacterLengthsFollowTheEncoding) {
    const struct {
        const char* text;
        int language;
        std::size_t length;
    } cases[] = {
        {"\xC3\xA4", 704, 2}, {"\xE2\x82\xAC", 0, 3},       {"\xF0\x9F\x98\x80", 704, 1}, {"a", 704, 1},
        {"\xA4\xA4", 506, 2}, {"\x8E\x01\x02\x03", 508, 4}, {"\x8F\x01\x02", 510, 3},     {"ab", 511, 2},
        {"\x1B$(D", 514, 4},  {"\x1B$B", 514, 3},           {"\x1B(B", 514, 3},           {"!!", 515, 2},
        {"\xA1", 130, 1},     {"\xE0\x01", 513, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mb_char_len(c.text, c.language), c.length) << c.language;
}

TEST(Languages, ConversionRefusesMalformedUtf8) {
    EXPECT_EQ(utf8_to_locale("\xC3\xA4", 704), "\xC3\xA4");
    EXPECT_EQ(utf8_to_locale("plain", 121), "plain");
    EXPECT_FALSE(utf8_to_locale("\xC3", 121));
    EXPECT_FALSE(utf8_to_locale("\xC3(", 121));
    EXPECT_EQ(locale_to_utf8("abc", 699), "abc");
}

}  // namespace
}  // namespace korvell::user
