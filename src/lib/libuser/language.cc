// Languages: the names and locale strings of language ids, the process's one language, the
// dictionary language and its folder, character lengths of the multibyte encodings, and the
// conversions between UTF-8 dictionary texts and the current code page.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "lib/libuser/render.h"

namespace korvell::user {

namespace {

enum class Match { Prefix, Exact };

struct NameRule {
    Match match;
    const char* name;
    int id;
};

// Tested in order; the first match wins.
constexpr NameRule kNameRules[] = {
    {Match::Prefix, "Chinese_Taiwan", 502},
    {Match::Prefix, "Chinese_People's", 501},
    {Match::Prefix, "Czech", 101},
    {Match::Prefix, "Danish", 102},
    {Match::Prefix, "Dutch", 103},
    {Match::Prefix, "English", 104},
    {Match::Prefix, "Finnish", 105},
    {Match::Prefix, "French", 106},
    {Match::Prefix, "German", 107},
    {Match::Prefix, "Greek", 108},
    {Match::Prefix, "Hungarian", 109},
    {Match::Prefix, "Icelandic", 110},
    {Match::Prefix, "Italian", 111},
    {Match::Prefix, "Japanese", 503},
    {Match::Prefix, "Korean", 504},
    {Match::Prefix, "Norwegian", 112},
    {Match::Prefix, "Polish", 113},
    {Match::Prefix, "Portuguese", 114},
    {Match::Prefix, "Russian", 115},
    {Match::Prefix, "Slovak", 116},
    {Match::Prefix, "Spanish", 117},
    {Match::Prefix, "Swedish", 118},
    {Match::Prefix, "Turkish", 119},
    {Match::Prefix, "Arabic", 118},
    {Match::Prefix, "Hebrew", 118},
    {Match::Prefix, "Hindi", 118},
    {Match::Exact, "zh.UTF-8", 705},
    {Match::Exact, "zh_CN.UTF-8", 705},
    {Match::Exact, "zh_CN.EUC", 506},
    {Match::Exact, "zh_CN.GBK", 507},
    {Match::Exact, "zh.GBK", 507},
    {Match::Exact, "zh", 507},
    {Match::Exact, "gb2312", 507},
    {Match::Exact, "gb_2312-80", 507},
    {Match::Exact, "csGB2312", 507},
    {Match::Exact, "zh_TW", 508},
    {Match::Exact, "zh_TW.BIG5", 508},
    {Match::Exact, "big5", 508},
    {Match::Exact, "zh_TW.EUC", 509},
    {Match::Exact, "zh_TW.UTF-8", 706},
    {Match::Prefix, "fr_FR.UTF-8", 703},
    {Match::Prefix, "ja_JP.PCK", 511},
    {Match::Prefix, "ja_JP.UTF-8", 707},
    {Match::Prefix, "pt_BR.UTF-8", 711},
    {Match::Prefix, "es_ES.UTF-8", 712},
    {Match::Prefix, "ja_JP.eucJP", 510},
    {Match::Prefix, "ja", 510},
    {Match::Prefix, "euc-jp", 510},
    {Match::Prefix, "x-euc", 510},
    {Match::Prefix, "x-euc-jp", 510},
    {Match::Prefix, "csEUCPkdFmtJapanese", 510},
    {Match::Prefix, "Extended_UNIX_Code_Packed_Format_for_Japanese", 510},
    {Match::Prefix, "iso-2022-jp", 510},
    {Match::Exact, "ko", 512},
    {Match::Prefix, "EUC-KR", 512},
    {Match::Prefix, "ko", 512},
    {Match::Prefix, "ko_KR.UTF-8", 708},
    {Match::Prefix, "ko.UTF-8", 708},
    {Match::Prefix, "x-sjis", 513},
    {Match::Prefix, "Shift_JIS", 513},
    {Match::Prefix, "csShiftJIS", 513},
    {Match::Prefix, "csWindows31J", 513},
    {Match::Prefix, "shift-jis", 513},
    {Match::Prefix, "x-ms-cp932", 513},
    {Match::Prefix, "iso-2022-jp", 514},
    {Match::Prefix, "csISO2022JP", 514},
    {Match::Prefix, "iso-2022-kr", 515},
    {Match::Prefix, "iso-2022-cn", 516},
    {Match::Prefix, "iso-2022-cn-ext", 516},
    {Match::Prefix, "nl", 125},
    {Match::Prefix, "no", 126},
    {Match::Prefix, "sv_SE.UTF-8", 702},
    {Match::Prefix, "sv", 127},
    {Match::Prefix, "da", 120},
    {Match::Prefix, "en", 121},
    {Match::Prefix, "/en", 121},
    {Match::Exact, "en_US.UTF-8", 704},
    {Match::Prefix, "fi", 122},
    {Match::Prefix, "th", 130},
    {Match::Prefix, "fr", 123},
    {Match::Prefix, "is", 124},
    {Match::Prefix, "pt", 131},
    {Match::Prefix, "es", 132},
    {Match::Prefix, "C", 121},
};

struct LocaleName {
    int id;
    const char* name;
};

// The text given to the run time's locale selection. 501 and 502 carry the names that read
// back as the same ids.
constexpr LocaleName kLocaleNames[] = {
    {101, "Czech"},
    {102, "Danish"},
    {103, "Dutch"},
    {104, "English"},
    {105, "Finnish"},
    {106, "French"},
    {107, "German"},
    {108, "Greek"},
    {109, "Hungarian"},
    {110, "Icelandic"},
    {111, "Italian"},
    {112, "Norwegian"},
    {113, "Polish"},
    {114, "Portuguese"},
    {115, "Russian"},
    {116, "Slovak"},
    {117, "Spanish"},
    {118, "Swedish"},
    {119, "Turkish"},
    {120, "da"},
    {121, "en"},
    {122, "fi"},
    {123, "fr"},
    {124, "is"},
    {125, "nl"},
    {126, "no"},
    {127, "sv"},
    {128, "de"},
    {129, "it"},
    {130, "th"},
    {131, "pt"},
    {132, "es"},
    {501, "Chinese_People's"},
    {502, "Chinese_Taiwan"},
    {503, "Japanese"},
    {504, "Korean"},
    {506, "zh_CN.EUC"},
    {507, "zh_CN.GBK"},
    {508, "zh_TW"},
    {509, "zh_TW.EUC"},
    {510, "ja_JP.eucJP"},
    {511, "ja_JP.PCK"},
    {512, "ko_KR.EUC"},
    {513, "Shift_JIS"},
    {514, "iso-2022-jp"},
    {515, "iso-2022-kr"},
    {516, "iso-2022-cn"},
    {702, "sv_SE.UTF-8"},
    {703, "fr_FR.UTF-8"},
    {704, "en_US.UTF-8"},
    {705, "zh.UTF-8"},
    {706, "zh_TW.UTF-8"},
    {707, "ja_JP.UTF-8"},
    {708, "ko.UTF-8"},
    {709, "de_DE.UTF-8"},
    {710, "it_IT.UTF-8"},
    {711, "pt_BR.UTF-8"},
    {712, "es_ES.UTF-8"},
};

struct DictionaryLanguage {
    int language;
    const char* folder;
    int members[4];  // 0 ends the list
};

// The languages that have dictionaries; every other id uses English.
constexpr DictionaryLanguage kDictionaryLanguages[] = {
    {703, "fr", {106, 123, 703, 0}}, {709, "de", {107, 128, 709, 0}}, {710, "it", {111, 129, 710, 0}},
    {711, "br", {114, 131, 711, 0}}, {712, "es", {117, 132, 712, 0}}, {707, "jp", {503, 510, 514, 707}},
};
constexpr DictionaryLanguage kEnglish{kLanguageEnUtf8, "en", {0, 0, 0, 0}};

const DictionaryLanguage& dictionary_language(int id) {
    for (const auto& row : kDictionaryLanguages)
        for (int member : row.members)
            if (member != 0 && member == id)
                return row;
    return kEnglish;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The process's language: recorded by the first call, fixed by the first that names one.
struct LanguageState {
    std::mutex mutex;
    bool recorded = false;
    bool named = false;
    int language = 0;
};

LanguageState& language_state() {
    static LanguageState* const instance = new LanguageState;
    return *instance;
}

bool in_range(unsigned char c, unsigned lo, unsigned hi) {
    return c >= lo && c <= hi;
}

constexpr unsigned char kEscape = 0x1B;

std::size_t iso2022_len(std::string_view text) {
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    const unsigned char c = at(0);
    if (c == kEscape) {
        if (at(1) == '(')
            return 3;
        if (at(1) == '$')
            return at(2) == '(' && at(3) == 'D' ? 4 : 3;
        return 1;
    }
    if (in_range(c, 0x21, 0x7E) && in_range(at(1), 0x21, 0x7E))
        return 2;
    return 1;
}

constexpr char32_t kLargestUtf8 = 0x7FFFFFFF;
constexpr char32_t kLargestWide = 0x3FFFFFF;

// One UTF-8 sequence of 1 to 6 bytes; nothing when it is malformed.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t value;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC0 && lead < 0xE0) {
        extra = 1, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        extra = 2, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        extra = 3, value = lead & 0x07;
    } else if (lead >= 0xF8 && lead < 0xFC) {
        extra = 4, value = lead & 0x03;
    } else if (lead >= 0xFC && lead < 0xFE) {
        extra = 5, value = lead & 0x01;
    } else {
        return std::nullopt;
    }
    if (text.size() - i <= extra)
        return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (c & 0x3F);
    }
    i += extra + 1;
    return value;
}

void encode_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : 5;
    static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    out += static_cast<char>(kLead[extra] | (c >> (6 * extra)));
    for (int k = extra - 1; k >= 0; --k)
        out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
}

}  // namespace

int language_id_of(std::string_view name) {
    for (const auto& rule : kNameRules) {
        const std::string_view text = rule.name;
        const bool hit =
            rule.match == Match::Exact
                ? equal_ignoring_case(name, text)
                : name.size() >= text.size() && equal_ignoring_case(name.substr(0, text.size()), text);
        if (hit)
            return rule.id;
    }
    return 0;
}

const char* language_name_of(int id) {
    for (const auto& row : kLocaleNames)
        if (row.id == id)
            return row.name;
    return nullptr;
}

const char* language_dir(int id) {
    return dictionary_language(id).folder;
}

int set_language(std::string_view name, int /*flags*/) {
    auto& state = language_state();
    std::lock_guard lock(state.mutex);
    if (!name.empty() && !state.named) {
        state.language = language_id_of(name);
        if (const char* locale = language_name_of(state.language))
            std::setlocale(LC_ALL, locale);  // NOLINT(concurrency-mt-unsafe): once, at start-up
        state.named = true;
        state.recorded = true;
    } else if (!state.recorded) {
        const char* current = std::setlocale(LC_ALL, nullptr);  // NOLINT(concurrency-mt-unsafe): reads
        state.language = language_id_of(current != nullptr ? current : "C");
        state.recorded = true;
    }
    return state.language;
}

int set_language_default(std::string_view name) {
    return set_language(name, 0);
}

int translate_dictionary_language(int id) {
    return dictionary_language(id).language;
}

int translate_current_language() {
    return dictionary_language(set_language({}, 0)).language;
}

void translate_reset_language() {
    auto& state = language_state();
    std::lock_guard lock(state.mutex);
    state.recorded = false;
    state.named = false;
    state.language = 0;
}

std::size_t mb_char_len(std::string_view text, int language) {
    if (text.empty())
        return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    switch (language) {
        case 130:
            length = in_range(c, 0xA0, 0xFB) ? 2 : 1;
            break;
        case 501:
        case 504:
        case 506:
        case 507:
        case 512:
            length = in_range(c, 0xA1, 0xFE) ? 2 : 1;
            break;
        case 502:
        case 508:
        case 509:
            length = in_range(c, 0xA1, 0xFE) ? 2 : c == 0x8E ? 4 : 1;
            break;
        case 503:
        case 510:
            length = in_range(c, 0xA1, 0xFE) || c == 0x8E ? 2 : c == 0x8F ? 3 : 1;
            break;
        case 511:
            length = 2;
            break;
        case 513:
            length = in_range(c, 0x81, 0x9F) || in_range(c, 0xE0, 0xEF) ? 2 : 1;
            break;
        case 514:
        case 515:
        case 516:
            length = iso2022_len(text);
            break;
        default:
            if (language == 0 || language > 700)
                length = in_range(c, 0xC0, 0xDF) ? 2 : in_range(c, 0xE0, 0xEF) ? 3 : 1;
            break;
    }
    // A character is never taken to run past the text.
    return std::min(length, text.size());
}

std::size_t mb_strstr(std::string_view text, std::string_view pattern, int language) {
    for (std::size_t i = 0; i < text.size(); i += mb_char_len(text.substr(i), language))
        if (text.substr(i, pattern.size()) == pattern)
            return i;
    return pattern.empty() ? 0 : std::string_view::npos;
}

std::optional<std::string> utf8_to_locale(std::string_view text, int language) {
    if (language == 0 || language > 700)
        return std::string(text);
    std::string out;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_utf8(text, i);
        if (!c || *c > kLargestUtf8)
            return std::nullopt;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): safe with a state of its own
        const std::size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(*c), &state);
        if (n == static_cast<std::size_t>(-1)) {
            out += '?';  // not in the current code page
            state = {};
        } else {
            out.append(bytes, n);
        }
    }
    return out;
}

std::optional<std::string> locale_to_utf8(std::string_view text, int /*language*/) {
    std::string out;
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t wide = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): safe with a state of its own
        const std::size_t n = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
        char32_t c;
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            // A byte that the code page does not take is read as Latin-1.
            c = static_cast<unsigned char>(text[i]);
            state = {};
            ++i;
        } else {
            c = static_cast<char32_t>(wide);
            i += n == 0 ? 1 : n;
        }
        if (c > kLargestWide)
            return std::nullopt;
        encode_utf8(c, out);
    }
    return out;
}

}  // namespace korvell::user
