// Only for clang-tidy 14 (scripts/tidy): libstdc++ offers std::source_location only with a
// builtin that clang 14 lacks, so this gives it from the older builtins (constexpr: clang 14
// refuses a consteval one as a default argument). The compilers that build
// the tree never see it.
#pragma once
#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#define _GLIBCXX_SRCLOC 1
#define __cpp_lib_source_location 201907L
#include <cstdint>
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE(),
                                             std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location here;
        here.file_ = file;
        here.function_ = function;
        here.line_ = line;
        here.column_ = column;
        return here;
    }
    constexpr source_location() noexcept = default;
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return column_; }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }

  private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};
}  // namespace std
#endif
