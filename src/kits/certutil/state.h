// The process-wide state of the utilities, in one struct, and the helpers their files share.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "kits/certutil/certutil.h"
#include "lib/libuser/rbtree.h"

namespace korvell::certutil {

struct UtilState {
    kmp::Session* session = nullptr;
    char error[kErrorSize] = {};
    std::string mirror_file;
    user::rb_tree* mirror = nullptr;  // CrlMirrorEntry*, ordered by subject bytes
};
UtilState& state();

// printf into the error buffer, cut to fit.
void set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// name joined to the configuration directory ("%s/%s").
std::string config_path(std::string_view name);

// Writes a small text file whole: made afresh beside the target, then moved over it. A new file
// gets `mode`; a replaced one keeps the rights it had. False with errno set.
bool write_whole_file(const std::string& path, std::string_view text, unsigned mode);

// Copies text into a fixed field, cut to leave room for the NUL.
template <std::size_t N>
void put_field(char (&field)[N], std::string_view text) {
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    field[n] = '\0';
}

}  // namespace korvell::certutil
