// Rendering stored event messages as text (the text log, the log viewer, the export), the
// language and locale table, the code tables of the coded parameter types, and placeholder
// substitution for programs that show a dictionary text themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/libuser/event.h"
#include "lib/libuser/qovl_msg.h"

namespace korvell::user {

// Language ids: 101-132 single-byte, 501-516 East-Asian multibyte, 702-712 UTF-8 locales.
inline constexpr int kLanguageEnglish = 121;
inline constexpr int kLanguageEnUtf8 = 704;

// Chooses the process's language once: the first call with a non-empty name fixes it; an
// empty name records the run time's current locale when nothing is recorded. The language id.
int set_language(std::string_view name, int flags = 0);
int set_language_default(std::string_view name);
int translate_current_language();  // the dictionary language: 703, 704, 707, 709-712
// The dictionary language that serves a language id (704 for every id without dictionaries).
int translate_dictionary_language(int id);
int language_id_of(std::string_view name);
const char* language_name_of(int id);  // null for none
const char* language_dir(int id);      // the language folder: "en", "fr", "de", "it", "br", "es", "jp"
// Forgets the recorded language (tests).
void translate_reset_language();

// Bytes of the character that starts at `text` in the language's encoding.
std::size_t mb_char_len(std::string_view text, int language);
// The first match that starts where a character begins, or npos.
std::size_t mb_strstr(std::string_view text, std::string_view pattern, int language);

// The text in the current code page (unchanged for UTF-8 languages), or nothing on a
// malformed sequence; and back.
std::optional<std::string> utf8_to_locale(std::string_view text, int language);
std::optional<std::string> locale_to_utf8(std::string_view text, int language);

// The "%c" form of a local time.
std::string format_time(std::time_t seconds);
const char* format_time_static(const std::time_t* seconds);

// The code tables are filled when the resource strings are attached; until then a coded value
// shows nothing.
void translate_fill_code_tables();
void translate_clear_code_tables();
// The name of a facility id, empty outside 4600000-4600096 (row 0 for id 0).
std::string_view facility_name(std::uint32_t facility);

// Slot sizes of the text slots %1-%7.
inline constexpr std::size_t kWideSlotSize = 1024;  // %1 and %2
inline constexpr std::size_t kSlotSize = 128;

// One stored parameter as text, at most `limit` bytes; `following` are the parameters after it
// (the repeat record's message text fills its slots from them).
std::string translate_render_param(int language, const StoredParam& param, std::size_t limit,
                                   std::span<const StoredParam> following = {});
// The dictionary text with its slots %1-%7 filled from the message's parameters.
std::string translate_fill_template(int language, std::string_view text, std::span<const StoredParam> params);
// The text of one stored message with its name=value pairs; nothing without dictionary text.
std::optional<std::string> translate_render_message(int language, const MessageView& message);
// The local date and time, a blank, the facility's name, a blank.
std::string translate_record_prefix(const MessageView& message);
// A run of stored messages, each as prefix and text followed by the separator (a zero byte when
// the separator is empty). Nothing when the run holds no message.
std::optional<std::string> translate_render_buffer(int language, wire::Bytes messages,
                                                   std::string_view separator);

// Replaces %1, %2, ... by the 1st, 2nd, ... triple, each formatted by its type, in one pass over
// the template; a missing number ends the work.
std::string qovml_sprintf(std::string_view text, ParamList params);
std::string qovml_sprintf(std::string_view text, std::initializer_list<qovl_param> params);

}  // namespace korvell::user
