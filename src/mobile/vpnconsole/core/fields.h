// The fixed text fields of the API records and the preferences: up to N bytes, terminated only
// when shorter. Read and written only through these, never as C strings.
#pragma once

#include <QString>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace korvell::console {

template <std::size_t N>
std::string field_string(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <std::size_t N>
QString field_qstring(const char (&field)[N]) {
    return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, N)));
}

// Keeps at most N - 1 bytes so that the library, which reads some fields as C strings, always
// finds a terminator.
template <std::size_t N>
void set_field_text(char (&field)[N], std::string_view text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

template <std::size_t N>
void set_field_text(char (&field)[N], const QString& text) {
    const QByteArray bytes = text.toUtf8();
    set_field_text(field, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace korvell::console
