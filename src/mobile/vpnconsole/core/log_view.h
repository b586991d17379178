// What the log viewer shows: the tail of the text copy of the log, or the last records of the
// binary log rendered in the user's language.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace korvell::console {

inline constexpr qint64 kTextLogTail = 64000;
inline constexpr unsigned kRecordsShown = 200;
inline constexpr int kBinaryLogChars = 60000;

// The last 64000 bytes of a text log, from its first whole line; "" when missing or empty.
QString text_log_tail(const std::string& path);

struct BinaryLogTail {
    bool opened = false;
    QString text;
    std::vector<std::uint32_t> unreadable;  // numbers of the records that could not be rendered
};
// The last 200 records of the binary log, each as prefix, message and a line end; at most the
// last 60000 characters.
BinaryLogTail binary_log_tail(const std::string& path);

// What the viewer shows, by the setting logkeeperd.logtext.
struct LogView {
    bool opened = true;
    QString text;
    std::vector<std::uint32_t> unreadable;  // each is reported by its record number
};
LogView load_log_view();

}  // namespace korvell::console
