// Rendering stored event messages as text: each parameter by its type, the text slots of a
// dictionary text, the name=value pairs after it, the line prefix, and runs of messages.
#include "lib/libuser/render.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/libuser/dictionary.h"
#include "messages/catalogue.h"
#include "platform/address_text.h"

namespace korvell::user {

namespace {

constexpr std::size_t kWord = 4;
constexpr std::size_t kTimeBufferSize = 256;
constexpr std::size_t kMaxShownPayload = 1024;  // a larger parameter ends the name=value pairs
constexpr std::size_t kMaxFilledTemplate = 2048;
constexpr std::size_t kSystemErrorTextLimit = 1023;
constexpr int kMessageIdColumns = 255;
constexpr const char* kNullSlot = "<NULL>";
constexpr const char* kUnknownAddress = "<Unknown>";
constexpr std::size_t kSlotCount = 7;
constexpr std::uint32_t kSlotNames[kSlotCount] = {msg::param::Slot1, msg::param::Slot2, msg::param::Slot3,
                                                  msg::param::Slot4, msg::param::Slot5, msg::param::Slot6,
                                                  msg::param::Slot7};
constexpr std::size_t kPrefixLimit = 1024;
// A message text in a slot has its own slots filled (the repeat record's repeated message);
// one level below that, a text is shown as it stands, so that rendering stays bounded.
constexpr int kMaxFillDepth = 2;
thread_local int t_fill_depth = 0;

constexpr std::uint32_t kFacilityRows = kFacilityCount;

// Row texts of the facilities this system reports under; the others name components of other
// products of the family, which never report here.
struct FacilityRow {
    std::uint32_t row;
    const char* name;
};
constexpr FacilityRow kFacilityNames[] = {
    {0, "Korvell Client VPN"}, {5, "logkeeperd"},       {13, "ikehostd"},
    {25, "statictund"},        {27, "tunmgrd"},         {41, "SKey Library"},
    {44, "User Library"},      {47, "BSafe Library"},   {51, "kernel"},
    {61, "Driver Utility"},    {63, "Corvex Service"},  {64, "ZAZoduvod Service"},
    {66, "VPN Library"},       {75, "VPN API Library"}, {87, "vantaroute"},
    {88, "vantaapi"},
};

const std::vector<std::string>& facility_rows() {
    static const auto* const rows = [] {
        auto* table = new std::vector<std::string>(kFacilityRows);
        for (std::uint32_t n = 0; n < kFacilityRows; ++n)
            (*table)[n] = "Component " + std::to_string(n);
        for (const auto& row : kFacilityNames)
            (*table)[row.row] = row.name;
        return table;
    }();
    return *rows;
}

// A coded type whose names are fixed texts.
struct FixedTable {
    ParamType type;
    std::uint32_t base;
    std::vector<const char*> rows;
};

const std::vector<FixedTable>& fixed_tables() {
    static const auto* const tables = new std::vector<FixedTable>{
        {ParamType::Feature,
         4608250,
         {"Unknown", "Firewall", "Antivirus", "High availability/Load balancing", "Content Filtering",
          "Intrusion Detection and Prevention", "Antivirus Database Subscription",
          "Content Filtering Database Subscription", "Intrusion Detection Database Subscription",
          "Site-to-Site VPN", "Remote-to-Site VPN"}},
        {ParamType::ScanTool,
         4608350,
         {"Unknown", "traceroute", "QueSO", "nmap", "DeepThroat", "Portal of Doom", "Gatecrasher", "Netbus",
          "Girlfriend", "Netsphere", "Back Orifice", "Back Orifice with non-standard password"}},
        {ParamType::IcmpUnreachable,
         4608300,
         {"Unknown", "Unreachable (network)", "Unreachable (host)", "Unreachable (protocol)",
          "Unreachable (port)", "Unreachable (need to fragment and DF set)",
          "Unreachable (source routing failure)", "Unreachable (unknown network)",
          "Unreachable (unknown host)", "Unreachable (network prohibited)", "Unreachable (host prohibited)",
          "Unreachable (dropped by filter)", "Time exceeded (in transit)", "Time exceeded (in reassembly)"}},
        {ParamType::Transport, 4608500, {"Unknown", "ICMP", "TCP", "UDP"}},
        {ParamType::IcmpType,
         4608400,
         {"Unknown", "Echo reply", "Unreachable", "Source quench", "Redirect", "Echo request",
          "Time exceeded", "Parameter problem", "Timestamp request", "Timestamp reply", "Information request",
          "Information reply", "Mask request", "Mask reply", "Router advertisment", "Router selection"}},
        {ParamType::Edition,
         4608266,
         {"Unknown", "Standard edition", "Professional edition", "Enterprise edition"}},
    };
    return *tables;
}

// A coded type whose names are resource strings, copied when the strings are attached.
struct ResourceTableSpec {
    ParamType type;
    std::uint32_t base;
    std::span<const std::uint32_t> rows;
};

const ResourceTableSpec kResourceTables[] = {
    {ParamType::Reason, msg::code_table::kReasonBase, msg::code_table::kReasonRows},
    {ParamType::SecondCode, msg::code_table::kSecondCodeBase, msg::code_table::kSecondCodeRows},
    {ParamType::Code14, msg::code_table::kCode14Base, msg::code_table::kCode14Rows},
    {ParamType::Code15, msg::code_table::kCode15Base, msg::code_table::kCode15Rows},
    {ParamType::Code17, msg::code_table::kCode17Base, msg::code_table::kCode17Rows},
};
constexpr std::size_t kResourceTableCount = std::size(kResourceTables);

struct CodeTables {
    std::mutex mutex;
    bool filled = false;
    std::array<std::vector<std::string>, kResourceTableCount> names;
};

CodeTables& code_tables() {
    static CodeTables* const instance = new CodeTables;
    return *instance;
}

struct Protocol {
    std::uint32_t number;
    const char* name;
};
constexpr Protocol kProtocols[] = {{1, "ICMP"}, {2, "IGMP"}, {4, "ENCAP"}, {6, "TCP"},   {17, "UDP"},
                                   {47, "GRE"}, {50, "ESP"}, {51, "AH"},   {94, "IPIP"}, {108, "IPCOMP"}};

std::optional<std::uint32_t> word_of(const StoredParam& param) {
    const auto word = wire::load<wire::le32>(param.payload, 0);
    if (!word)
        return std::nullopt;
    return word->get();
}

__attribute__((format(printf, 1, 2))) std::string printf_text(const char* format, ...) {
    std::array<char, 300> buffer{};
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    return n > 0 ? std::string(buffer.data(),
                               std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size() - 1))
                 : std::string();
}

// Bytes up to the first zero byte or the end of the payload.
std::string bytes_text(wire::Bytes payload) {
    const auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    return std::string(payload.begin(), end);
}

std::string dotted(wire::Bytes payload) {
    if (payload.size() < kWord)
        return kUnknownAddress;
    return platform::dotted_octets(payload.data());
}

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 code units to UTF-8, up to the first zero unit; an unpaired surrogate shows as U+FFFD.
std::string utf16_text(std::span<const std::uint16_t> units) {
    constexpr char32_t kReplacement = 0xFFFD;
    std::string out;
    for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            append_utf8(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00), out);
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            append_utf8(kReplacement, out);
        } else {
            append_utf8(unit, out);
        }
    }
    return out;
}

std::string wide_payload_text(wire::Bytes payload) {
    // Characters stored four bytes wide are narrowed to two.
    const bool four_wide = payload.size() > 2 && payload[2] == 0;
    const std::size_t width = four_wide ? 4 : 2;
    std::vector<std::uint16_t> units;
    for (std::size_t at = 0; at + width <= payload.size(); at += width)
        units.push_back(static_cast<std::uint16_t>(payload[at] | payload[at + 1] << 8));
    return utf16_text(units);
}

std::string resource_or_nothing(std::uint32_t id) {
    const char* text = translate_resource_string(0, id);
    return text != nullptr ? text : "";
}

std::string system_error_text(std::int32_t number) {
    if (number == 0)
        return resource_or_nothing(msg::res::SystemErrorNone);
    if (number == -1)
        return resource_or_nothing(msg::res::SystemErrorAbsent);
    if (number < 0)
        return {};
    std::array<char, kSystemErrorTextLimit + 1> buffer{};
    // The GNU form gives the text for any number, "Unknown error N" for those it lacks.
    const char* text = ::strerror_r(number, buffer.data(), buffer.size());
    std::string out = "[" + std::to_string(number) + "] " + std::string(text != nullptr ? text : "");
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    if (out.size() > kSystemErrorTextLimit)
        out.resize(kSystemErrorTextLimit);
    return out;
}

std::string coded_name(ParamType type, std::uint32_t value) {
    if (type == ParamType::Facility)
        return std::string(value < kFacilityBase || value >= kFacilityBase + kFacilityRows
                               ? facility_rows()[0]
                               : facility_rows()[value - kFacilityBase]);
    for (const auto& table : fixed_tables()) {
        if (table.type != type)
            continue;
        const std::uint32_t index = value - table.base;
        return value >= table.base && index < table.rows.size() ? table.rows[index] : table.rows[0];
    }
    auto& tables = code_tables();
    std::lock_guard lock(tables.mutex);
    if (!tables.filled)
        return {};
    for (std::size_t t = 0; t < kResourceTableCount; ++t) {
        if (kResourceTables[t].type != type)
            continue;
        const auto& names = tables.names[t];
        const std::uint32_t index = value - kResourceTables[t].base;
        return value >= kResourceTables[t].base && index < names.size() ? names[index] : names[0];
    }
    return {};
}

bool is_coded(ParamType type) {
    switch (type) {
        case ParamType::Reason:
        case ParamType::Facility:
        case ParamType::SecondCode:
        case ParamType::Code14:
        case ParamType::Code15:
        case ParamType::Feature:
        case ParamType::Code17:
        case ParamType::ScanTool:
        case ParamType::IcmpUnreachable:
        case ParamType::Transport:
        case ParamType::IcmpType:
        case ParamType::Edition:
            return true;
        default:
            return false;
    }
}

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
void cut_to(std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}

std::string render_word(int language, const StoredParam& param, std::uint32_t value,
                        std::span<const StoredParam> following) {
    const auto type = static_cast<ParamType>(param.type);
    const auto signed_value = static_cast<std::int32_t>(value);
    if (is_coded(type))
        return coded_name(type, value);
    switch (type) {
        case ParamType::Integer:
        case ParamType::Integer2:
            return printf_text("%i", signed_value);
        case ParamType::LongInteger:
            return printf_text("%ld", static_cast<long>(signed_value));
        case ParamType::RawBytes:
            return bytes_text(param.payload.first(kWord));
        case ParamType::Time:
            return format_time(static_cast<std::time_t>(value));
        case ParamType::SystemError:
            return system_error_text(signed_value);
        case ParamType::Resource: {
            const char* text = translate_resource_string(language, value);
            return text != nullptr ? text : "";
        }
        case ParamType::MessageText: {
            const char* text = translate_find_message(language, value);
            if (text == nullptr)
                return printf_text("%-*i", kMessageIdColumns, signed_value);
            // The repeat record: the message text, the repeat count, then the message's own
            // parameters, which fill its slots.
            const auto own = following.size() > 1 ? following.subspan(1) : std::span<const StoredParam>();
            return translate_fill_template(language, text, own);
        }
        case ParamType::IpProtocol:
            for (const auto& protocol : kProtocols)
                if (protocol.number == value)
                    return protocol.name;
            return {};
        case ParamType::Hex8:
            return printf_text("0x%08X", value);
        case ParamType::Hex4:
            return printf_text("0x%04X", value);
        case ParamType::Hex2:
            return printf_text("0x%02X", value);
        case ParamType::Hex:
            return printf_text("0x%X", value);
        default:
            return {};
    }
}

// Where each placeholder %1, %2, ... first stands in the template, for as long as they run
// without a gap; the search never looks inside an inserted value.
struct Placeholder {
    std::size_t at;
    std::size_t number;  // from 1
};

std::vector<Placeholder> find_placeholders(std::string_view text, int language) {
    std::vector<Placeholder> found;
    for (std::size_t n = 1;; ++n) {
        const std::string token = "%" + std::to_string(n);
        const std::size_t at = mb_strstr(text, token, language);
        if (at == std::string_view::npos)
            break;
        found.push_back({at, n});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return found;
}

// Replaces each placeholder that has a value (values[n - 1]); the others stay as they are.
std::string substitute(std::string_view text, const std::vector<std::optional<std::string>>& values,
                       int language) {
    std::string out;
    std::size_t from = 0;
    for (const auto& placeholder : find_placeholders(text, language)) {
        if (placeholder.at < from)
            continue;  // inside another placeholder's token
        const std::size_t length = 1 + std::to_string(placeholder.number).size();
        out.append(text.substr(from, placeholder.at - from));
        const auto& value =
            placeholder.number <= values.size() ? values[placeholder.number - 1] : std::nullopt;
        if (value)
            out += *value;
        else
            out.append(text.substr(placeholder.at, length));
        from = placeholder.at + length;
    }
    out.append(text.substr(from));
    return out;
}

std::string triple_text(const qovl_param& param) {
    const auto type = static_cast<ParamType>(param.type);
    switch (type) {
        case ParamType::Integer:
            return printf_text("%d", static_cast<std::int32_t>(param.value));
        case ParamType::Integer2:
            return printf_text("%x", static_cast<std::uint32_t>(param.value));
        case ParamType::String:
        case ParamType::String2:
        case ParamType::String3:
            return param.value != 0 ? reinterpret_cast<const char*>(param.value) : "";
        case ParamType::Utf16: {
            if (param.value == 0)
                return {};
            const auto* text = reinterpret_cast<const char16_t*>(param.value);
            std::vector<std::uint16_t> units;
            for (std::size_t i = 0; text[i] != 0; ++i)
                units.push_back(static_cast<std::uint16_t>(text[i]));
            return utf16_text(units);
        }
        case ParamType::Character:
            return std::string(1, static_cast<char>(param.value));
        default: {
            // Every other type is a 4-byte value, shown as a stored one would be.
            const wire::le32 word(static_cast<std::uint32_t>(param.value));
            std::array<std::uint8_t, kWord> payload{};
            std::memcpy(payload.data(), &word, kWord);
            return translate_render_param(translate_current_language(), {param.name, param.type, payload},
                                          kWideSlotSize);
        }
    }
}

}  // namespace

std::string format_time(std::time_t seconds) {
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr)
        return {};
    std::array<char, kTimeBufferSize> buffer{};
    // The locale's own date and time form, whatever it does with the year.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%c", &local);
#pragma GCC diagnostic pop
    return std::string(buffer.data(), n);
}

const char* format_time_static(const std::time_t* seconds) {
    thread_local std::array<char, kTimeBufferSize> buffer{};
    const std::string text = format_time(seconds != nullptr ? *seconds : 0);
    std::snprintf(buffer.data(), buffer.size(), "%s", text.c_str());
    return buffer.data();
}

void translate_fill_code_tables() {
    std::array<std::vector<std::string>, kResourceTableCount> names;
    for (std::size_t t = 0; t < kResourceTableCount; ++t) {
        for (const std::uint32_t id : kResourceTables[t].rows) {
            const char* text = translate_resource_string(0, id);
            names[t].push_back(text != nullptr ? text : "Resource string not found");
        }
    }
    auto& tables = code_tables();
    std::lock_guard lock(tables.mutex);
    tables.names = std::move(names);
    tables.filled = true;
}

void translate_clear_code_tables() {
    auto& tables = code_tables();
    std::lock_guard lock(tables.mutex);
    tables.filled = false;
    for (auto& names : tables.names)
        names.clear();
}

std::string_view facility_name(std::uint32_t facility) {
    if (facility == 0)
        return facility_rows()[0];
    if (facility < kFacilityBase || facility >= kFacilityBase + kFacilityRows)
        return {};
    return facility_rows()[facility - kFacilityBase];
}

std::string translate_render_param(int language, const StoredParam& param, std::size_t limit,
                                   std::span<const StoredParam> following) {
    const auto type = static_cast<ParamType>(param.type);
    std::string text;
    switch (type) {
        case ParamType::String:
        case ParamType::String2:
            text = bytes_text(param.payload);
            break;
        case ParamType::Address:
            text = dotted(param.payload);
            break;
        case ParamType::Utf16:
            text = wide_payload_text(param.payload);
            break;
        case ParamType::Character:
            if (!param.payload.empty() && param.payload[0] != 0)
                text = std::string(1, static_cast<char>(param.payload[0]));
            break;
        default:
            if (const auto word = word_of(param))
                text = render_word(language, param, *word, following);
            break;
    }
    cut_to(text, limit);
    return text;
}

std::string translate_fill_template(int language, std::string_view text,
                                    std::span<const StoredParam> params) {
    const int dictionary_language = language != 0 ? language : translate_current_language();
    if (t_fill_depth >= kMaxFillDepth || mb_strstr(text, "%1", dictionary_language) == std::string_view::npos)
        return std::string(text);
    struct Depth {
        Depth() { ++t_fill_depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
        ~Depth() { --t_fill_depth; }
    } depth;
    std::vector<std::optional<std::string>> slots(kSlotCount, std::string(kNullSlot));
    std::array<bool, kSlotCount> filled{};
    if (text.size() < kMaxFilledTemplate) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            for (std::size_t s = 0; s < kSlotCount; ++s) {
                // The first parameter of a slot's name fills it: in a repeat record the repeated
                // message's own parameters follow, and must not take the record's slots.
                if (params[i].name != kSlotNames[s] || filled[s])
                    continue;
                filled[s] = true;
                const std::size_t size = s < 2 ? kWideSlotSize : kSlotSize;
                slots[s] = translate_render_param(language, params[i], size, params.subspan(i + 1));
            }
        }
    }
    return substitute(text, slots, dictionary_language);
}

std::optional<std::string> translate_render_message(int language, const MessageView& message) {
    const char* text = translate_find_message(language, message.message_id());
    if (text == nullptr)
        return std::nullopt;
    const auto params = message.params();
    std::string out = translate_fill_template(language, text, params);
    const int limit = translate_param_name_limit(language);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& param = params[i];
        if (param.payload.size() > kMaxShownPayload)
            break;
        if (limit < 0 || param.name < kParamNameBase ||
            param.name > kParamNameBase + static_cast<std::uint32_t>(limit))
            continue;
        if (param.name >= msg::param::Slot1 && param.name <= msg::param::Slot6)
            continue;
        const char* name = translate_find_message(language, param.name);
        out += name != nullptr ? std::string(name) : ", parameter " + std::to_string(param.name);
        out += '=';
        out += translate_render_param(language, param, kWideSlotSize, std::span(params).subspan(i + 1));
    }
    return out;
}

std::string translate_record_prefix(const MessageView& message) {
    std::string prefix = format_time(static_cast<std::time_t>(message.header().seconds.get()));
    prefix += ' ';
    prefix += facility_name(message.facility());
    prefix += ' ';
    cut_to(prefix, kPrefixLimit);
    return prefix;
}

std::optional<std::string> translate_render_buffer(int language, wire::Bytes messages,
                                                   std::string_view separator) {
    constexpr std::size_t kLeastRecord = 5;
    std::string out;
    bool any = false;
    std::size_t at = 0;
    while (messages.size() - at >= kLeastRecord) {
        const auto view = MessageView::parse(messages.subspan(at));
        if (!view)
            break;
        any = true;
        out += translate_record_prefix(*view);
        if (const auto text = translate_render_message(language, *view))
            out += *text;
        // Every line ends with the separator, also one without text, so none is glued to the next.
        if (separator.empty())
            out += '\0';
        else
            out += separator;
        at += view->bytes().size();
    }
    if (!any)
        return std::nullopt;
    return out;
}

std::string qovml_sprintf(std::string_view text, ParamList params) {
    std::vector<std::optional<std::string>> values;
    for (const auto& param : params) {
        if (param.name == 0 && param.type == 0)
            break;
        values.push_back(triple_text(param));
    }
    return substitute(text, values, translate_current_language());
}

std::string qovml_sprintf(std::string_view text, std::initializer_list<qovl_param> params) {
    return qovml_sprintf(text, ParamList(params.begin(), params.size()));
}

}  // namespace korvell::user
