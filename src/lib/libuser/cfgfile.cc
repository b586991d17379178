#include "lib/libuser/cfgfile.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "lib/libuser/cfgfile_detail.h"
#include "lib/libuser/config.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/host.h"

namespace korvell::user {
namespace {

constexpr std::string_view kHeaderSeparators = " ,\t}\r\n";

std::atomic<host_test_fn> host_test{nullptr};

// Set while a header's host names are being tested on this thread: the host test may read
// settings, and a lookup made then must not read a header again.
thread_local int header_test_depth = 0;

bool default_host_test(const char* name) {
    return user::is_this_host(name, false) == 1;
}

bool denotes_this_host(const std::string& name) {
    host_test_fn test = host_test.load();
    return test != nullptr ? test(name.c_str()) : default_host_test(name.c_str());
}

struct header_test_scope {
    header_test_scope() { ++header_test_depth; }
    ~header_test_scope() { --header_test_depth; }
    header_test_scope(const header_test_scope&) = delete;
    header_test_scope& operator=(const header_test_scope&) = delete;
};

}  // namespace

namespace detail {
bool in_header_test() {
    return header_test_depth > 0;
}
}  // namespace detail

void cfg_set_host_test(host_test_fn test) {
    host_test.store(test);
}

bool cfg_section_applies(std::string_view header) {
    header_test_scope scope;
    if (!header.empty() && header.front() == '{')
        header.remove_prefix(1);
    bool last_negated = false;
    bool any_name = false;
    while (!header.empty()) {
        const std::size_t start = header.find_first_not_of(kHeaderSeparators);
        if (start == std::string_view::npos)
            break;
        header.remove_prefix(start);
        const std::size_t end = std::min(header.find_first_of(kHeaderSeparators), header.size());
        std::string_view name = header.substr(0, end);
        header.remove_prefix(end);
        any_name = true;
        last_negated = name.front() == '!';
        if (last_negated)
            name.remove_prefix(1);
        if (!name.empty() && denotes_this_host(std::string(name)))
            return !last_negated;
    }
    return any_name && last_negated;
}

namespace {

// Root is told once of each file that it could not open although it is there (a link, a FIFO or
// device, no right to read it): the settings it holds would otherwise fall to their defaults
// without a word. A missing file is no fault and is not told.
void tell_refused(const std::string& file, int error) {
    // A report made inside another is dropped: this one waits for a later open.
    if (error == ENOENT || !platform::running_as_root() || detail::in_report())
        return;
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::scoped_lock hold(lock);
        if (!told.insert(file).second)
            return;
    }
    detail::report_failure(msg::event::ConfigFileRefused, msg::reason::BadValue, file.c_str(), error);
}

}  // namespace

cfg_file* cfg_open(const std::string& file, const char* mode) {
    // Only for reading. Root reads these files in a directory that the group can write: a link
    // planted there is not followed, and a FIFO does not hold the reader.
    if (mode == nullptr || mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* stream = platform::open_regular_file(file);
    if (stream == nullptr) {
        tell_refused(file, errno);
        return nullptr;
    }
    auto* reader = new (std::nothrow) cfg_file;
    if (reader == nullptr) {
        std::fclose(stream);
        return nullptr;
    }
    try {
        reader->file_name = file;
    } catch (const std::bad_alloc&) {
        delete reader;
        std::fclose(stream);
        return nullptr;
    }
    reader->stream = stream;
    return reader;
}

char* cfg_gets(std::span<char> buffer, cfg_file* reader) {
    if (reader == nullptr || buffer.size() < 2)
        return nullptr;
    if (reader->applied == -1)
        reader->applied = 0;
    if (std::feof(reader->stream)) {
        reader->applied = 1;
        return nullptr;
    }
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
    bool skipping = false;
    std::array<char, kConfigLineSize> work{};
    for (;;) {
        const int first = std::getc(reader->stream);
        if (first != EOF)
            ++reader->line_count;
        if (!skipping && first != '{') {
            reader->applied = 1;
            if (first == EOF)
                return nullptr;
            std::ungetc(first, reader->stream);
            return std::fgets(buffer.data(), size, reader->stream);
        }
        if (first == EOF)
            return nullptr;
        work[0] = static_cast<char>(first);
        work[1] = '\0';
        if (first != '\n')
            std::fgets(work.data() + 1, static_cast<int>(work.size() - 1), reader->stream);
        if (first == '{') {
            if (cfg_section_applies(work.data())) {
                reader->applied = 1;
                skipping = false;
            } else {
                skipping = true;
            }
        }
        if (std::feof(reader->stream)) {
            if (!skipping)
                reader->applied = 1;
            return nullptr;
        }
    }
}

int cfg_line_number(const cfg_file* reader) {
    return reader != nullptr ? reader->line_count : 0;
}

namespace detail {

int cfg_close_quietly(cfg_file* reader, bool& nothing_applied) {
    nothing_applied = false;
    if (reader == nullptr)
        return 0;
    nothing_applied = reader->applied == 0;
    const int result = std::fclose(reader->stream);
    delete reader;
    return result;
}

void report_nothing_applied(const std::string& file) {
    if (file != path_config_cf() && !config_get_flag("config.report_missing_section", true))
        return;
    report({.event = msg::event::ConfigNoSectionApplies,
            .reason = msg::reason::BadValue,
            .text = file,
            .system_error = -1,
            .code = msg::reason::Notice,
            .args = {}});
}

}  // namespace detail

int cfg_close(cfg_file* reader) {
    if (reader == nullptr)
        return 0;
    std::string name = reader->file_name;
    bool nothing_applied = false;
    const int result = detail::cfg_close_quietly(reader, nothing_applied);
    if (nothing_applied)
        detail::report_nothing_applied(name);
    return result;
}

}  // namespace korvell::user
