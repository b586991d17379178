// The error buffer, the number and time helpers, and the texts of kit results.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "kits/certutil/state.h"
#include "lib/libuser/config.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/render.h"
#include "messages/catalogue.h"
#include "platform/dirs.h"

namespace korvell::certutil {

namespace {
constexpr std::uint16_t kWrongPasswordLow = 0xFF60;
constexpr std::uint16_t kMacCheckLow = 0xFF68;
constexpr std::int32_t kMaxParsed = 2147483647;
constexpr long kMicrosecondsPerSecond = 1000000;
}  // namespace

UtilState& state() {
    static UtilState shared;
    return shared;
}

SecretText::~SecretText() {
    std::fill(text.begin(), text.end(), '\0');
}

std::string default_password() {
    return user::config_get_string(kDefaultPasswordKey, kDefaultPasswordFallback);
}

void set_error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(state().error, sizeof(state().error), format, args);
    va_end(args);
}

const char* util_get_error() {
    return state().error;
}

std::string config_path(std::string_view name) {
    return user::config_dir() + "/" + std::string(name);
}

bool write_whole_file(const std::string& path, std::string_view text, unsigned mode) {
    const std::string fresh = path + ".new";
    std::FILE* out = platform::create_fresh_file(fresh);
    if (out == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                         ::fchmod(::fileno(out), static_cast<mode_t>(mode)) == 0;
    if (std::fclose(out) != 0 || !written || !platform::replace_file(fresh, path)) {
        const int error = errno;
        ::unlink(fresh.c_str());
        errno = error;
        return false;
    }
    return true;
}

int util_parse_int(const char* text, std::int32_t* out) {
    if (text == nullptr || *text == '\0')
        return 0;
    std::int64_t value = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9')
            return 0;
        value = value * 10 + (*at - '0');
        if (value > kMaxParsed)
            return 0;
    }
    if (out != nullptr)
        *out = static_cast<std::int32_t>(value);
    return 1;
}

void util_time_diff(TimeValue* out, const TimeValue& a, const TimeValue& b) {
    const long long total = (static_cast<long long>(a.seconds) - b.seconds) * kMicrosecondsPerSecond +
                            (static_cast<long long>(a.microseconds) - b.microseconds);
    // Division truncates towards zero, so both fields keep the sign of the whole.
    out->seconds = static_cast<long>(total / kMicrosecondsPerSecond);
    out->microseconds = static_cast<long>(total % kMicrosecondsPerSecond);
}

void util_set_file_error(const std::string& path) {
    const std::string pattern = user::resource_text_or_dictionary(msg::res::FileCannotBeRead);
    // Without the dictionaries the text still names the file.
    const std::string text = pattern.empty()
                                 ? "Cannot open file " + path
                                 : user::qovml_sprintf(pattern, {user::arg::text(msg::param::Slot1, path)});
    put_field(state().error, text);
}

char* util_entrust_error_text(kmp::Result result, std::span<char> buffer) {
    if (buffer.empty())
        return buffer.data();
    buffer[0] = '\0';
    const auto low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(result) & 0xFFFF);
    if (low == kWrongPasswordLow)
        std::snprintf(buffer.data(), buffer.size(), "Entrust error (%d). Incorrect Password supplied",
                      kmp::result::WrongPassword);
    else if (low == kMacCheckLow)
        std::snprintf(buffer.data(), buffer.size(),
                      "Entrust error (%d). MAC check failed. If using shared key, is it at least 20 chars "
                      "AND identical on both peers ?",
                      kmp::result::HashCheckFailed);
    else
        std::snprintf(buffer.data(), std::min(buffer.size(), kErrorSize), "%s",
                      kmp::IKMPGetErrString(result));
    return buffer.data();
}

}  // namespace korvell::certutil
