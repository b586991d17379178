// The kernel formatter: the printf conversions the driver's texts use, without floating point,
// never writing beyond the buffer it is given.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "driver/common/vpnlog.h"

namespace korvell::engine {
namespace {

// Output that counts every character but stores only what fits before the closing NUL.
class Output {
  public:
    Output(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    void put(char c) {
        if (size_ != 0 && count_ < size_ - 1)
            buffer_[count_] = c;
        ++count_;
    }
    void repeat(char c, int times) {
        for (; times > 0; --times)
            put(c);
    }
    void finish() {
        if (size_ != 0)
            buffer_[count_ < size_ ? count_ : size_ - 1] = '\0';
    }
    std::size_t count() const { return count_; }

  private:
    char* buffer_;
    std::size_t size_;
    std::size_t count_ = 0;
};

enum class Length { Default, Short, Long, LongLong };

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    Length length = Length::Default;
};

void EmitPadded(Output& out, const Spec& spec, const char* prefix, const char* digits, int digit_count) {
    const int prefix_length = static_cast<int>(std::strlen(prefix));
    const int zeros = spec.precision > digit_count ? spec.precision - digit_count : 0;
    const int body = prefix_length + zeros + digit_count;
    const int pad = spec.width > body ? spec.width - body : 0;
    const bool zero_pad = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zero_pad)
        out.repeat(' ', pad);
    for (const char* p = prefix; *p != '\0'; ++p)
        out.put(*p);
    if (zero_pad)
        out.repeat('0', pad);
    out.repeat('0', zeros);
    for (int index = 0; index < digit_count; ++index)
        out.put(digits[index]);
    if (spec.left)
        out.repeat(' ', pad);
}

// The digits of a value in a base, most significant first; answers their count.
int Digits(std::uint64_t value, unsigned base, bool upper, char (&out)[24]) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[24];
    int count = 0;
    do {
        reversed[count++] = alphabet[value % base];
        value /= base;
    } while (value != 0);
    for (int index = 0; index < count; ++index)
        out[index] = reversed[count - 1 - index];
    return count;
}

void EmitNumber(Output& out, const Spec& spec, std::uint64_t magnitude, bool negative, bool is_signed,
                unsigned base, bool upper) {
    char digits[24];
    // A precision of 0 prints nothing for the value 0.
    const int count = magnitude == 0 && spec.precision == 0 ? 0 : Digits(magnitude, base, upper, digits);
    const char* prefix = "";
    if (is_signed) {
        if (negative)
            prefix = "-";
        else if (spec.plus)
            prefix = "+";
        else if (spec.space)
            prefix = " ";
    } else if (spec.alternate) {
        if (base == 8 && (count == 0 || digits[0] != '0'))
            prefix = "0";
        else if (base == 16 && magnitude != 0)
            prefix = upper ? "0X" : "0x";
    }
    EmitPadded(out, spec, prefix, digits, count);
}

std::int64_t SignedArgument(Length length, std::va_list& arguments) {
    switch (length) {
        case Length::Short:
            return static_cast<short>(va_arg(arguments, int));
        case Length::Long:
            return va_arg(arguments, long);
        case Length::LongLong:  // NOLINT(bugprone-branch-clone): one size here, but another type
            return va_arg(arguments, long long);
        default:
            return va_arg(arguments, int);
    }
}

std::uint64_t UnsignedArgument(Length length, std::va_list& arguments) {
    switch (length) {
        case Length::Short:
            return static_cast<unsigned short>(va_arg(arguments, unsigned));
        case Length::Long:
            return va_arg(arguments, unsigned long);
        case Length::LongLong:  // NOLINT(bugprone-branch-clone): one size here, but another type
            return va_arg(arguments, unsigned long long);
        default:
            return va_arg(arguments, unsigned);
    }
}

}  // namespace

int VpnVsprintf(char* buffer, std::size_t size, const char* format, std::va_list arguments) {
    Output out(buffer, size);
    std::va_list args;
    va_copy(args, arguments);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        Spec spec;
        for (++p;; ++p) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '+')
                spec.plus = true;
            else if (*p == ' ')
                spec.space = true;
            else if (*p == '#')
                spec.alternate = true;
            else if (*p == '0')
                spec.zero = true;
            else
                break;
        }
        if (*p == '*') {
            spec.width = va_arg(args, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            for (; *p >= '0' && *p <= '9'; ++p)
                spec.width = spec.width * 10 + (*p - '0');
        }
        if (*p == '.') {
            ++p;
            spec.precision = 0;
            if (*p == '*') {
                spec.precision = va_arg(args, int);
                if (spec.precision < 0)
                    spec.precision = -1;
                ++p;
            } else {
                for (; *p >= '0' && *p <= '9'; ++p)
                    spec.precision = spec.precision * 10 + (*p - '0');
            }
        }
        if (*p == 'h') {
            spec.length = Length::Short;
            ++p;
        } else if (*p == 'l') {
            spec.length = Length::Long;
            if (*++p == 'l') {
                spec.length = Length::LongLong;
                ++p;
            }
        } else if (*p == 'q') {
            spec.length = Length::LongLong;
            ++p;
        }
        char conversion = *p;
        if (conversion == '\0')
            break;
        if (conversion == 'D' || conversion == 'O' || conversion == 'U') {
            spec.length = Length::Long;
            conversion = static_cast<char>(conversion - 'A' + 'a');
        }
        switch (conversion) {
            case 'd':
            case 'i': {
                const auto value = SignedArgument(spec.length, args);
                const auto magnitude =
                    value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
                EmitNumber(out, spec, magnitude, value < 0, true, 10, false);
                break;
            }
            case 'u':
                EmitNumber(out, spec, UnsignedArgument(spec.length, args), false, false, 10, false);
                break;
            case 'o':
                EmitNumber(out, spec, UnsignedArgument(spec.length, args), false, false, 8, false);
                break;
            case 'x':
            case 'X':
                EmitNumber(out, spec, UnsignedArgument(spec.length, args), false, false, 16,
                           conversion == 'X');
                break;
            case 'p': {
                char digits[24];
                const int count =
                    Digits(reinterpret_cast<std::uintptr_t>(va_arg(args, void*)), 16, false, digits);
                EmitPadded(out, spec, "0x", digits, count);
                break;
            }
            case 'c': {
                const char c = static_cast<char>(va_arg(args, int));
                Spec text = spec;
                text.precision = -1;
                text.zero = false;
                EmitPadded(out, text, "", &c, 1);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr)
                    text = "(null)";
                int length = 0;
                while ((spec.precision < 0 || length < spec.precision) && text[length] != '\0')
                    ++length;
                Spec string = spec;
                string.precision = -1;
                string.zero = false;
                EmitPadded(out, string, "", text, length);
                break;
            }
            case 'n': {
                const auto count = out.count();
                switch (spec.length) {
                    case Length::Short:
                        *va_arg(args, short*) = static_cast<short>(count);
                        break;
                    case Length::Long:
                        *va_arg(args, long*) = static_cast<long>(count);
                        break;
                    case Length::LongLong:
                        *va_arg(args, long long*) = static_cast<long long>(count);
                        break;
                    default:
                        *va_arg(args, int*) = static_cast<int>(count);
                        break;
                }
                break;
            }
            default:
                out.put(conversion);  // '%' and any unknown conversion print as they are
                break;
        }
    }
    va_end(args);
    out.finish();
    return static_cast<int>(out.count());
}

int VpnSprintf(char* buffer, std::size_t size, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const int count = VpnVsprintf(buffer, size, format, arguments);
    va_end(arguments);
    return count;
}

}  // namespace korvell::engine
