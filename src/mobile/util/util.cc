#include "mobile/util/util.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "platform/registry.h"

namespace korvell::util {

namespace {

constexpr const char* kNone = "<NONE>";
constexpr std::uint32_t kSelectionMask = 0xFF;
constexpr std::size_t kInstallDirMax = 254;
constexpr const char* kInstallEnvironment = "VURIROZOD";
constexpr std::string_view kAppPathsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vpnconsole.exe";
constexpr std::string_view kAppPathsValue = "Path";
constexpr unsigned kMaxPart = 255;
constexpr int kMaxDigits = 3;
constexpr int kParts = 4;

// Texts of the selections 2 to 7 in order, and of 8, 16 and 32 (ciphers only).
struct SelectionTexts {
    std::array<const char*, 6> pairs;
    std::array<const char*, 3> aes;
};

const char* selection_text(std::uint32_t selection, const SelectionTexts& texts) {
    const std::uint32_t value = selection & kSelectionMask;
    if (value >= 2 && value <= 7)
        return texts.pairs[value - 2];
    switch (value) {
        case 8:
            return texts.aes[0];
        case 16:
            return texts.aes[1];
        case 32:
            return texts.aes[2];
        default:
            return kNone;
    }
}

constexpr SelectionTexts kHash{{"MD5", "MD5^<NONE>", "SHA1", "SHA1^<NONE>", "SHA1^MD5", "SHA1^MD5^<NONE>"},
                               {kNone, kNone, kNone}};
constexpr SelectionTexts kCipher{{"DES", "DES^<NONE>", "3DES", "3DES^<NONE>", "3DES^DES", "3DES^DES^<NONE>"},
                                 {"AES128", "AES192", "AES256"}};
constexpr SelectionTexts kGroup{
    {"GROUP1", "GROUP1^<NONE>", "GROUP2", "GROUP2^<NONE>", "GROUP2^GROUP1", "GROUP2^GROUP1^<NONE>"},
    {kNone, kNone, kNone}};
constexpr SelectionTexts kCompr{
    {"LZS", "LZS^<NONE>", "DEFLATE", "DEFLATE^<NONE>", "DEFLATE^LZS", "DEFLATE^LZS^<NONE>"},
    {kNone, kNone, kNone}};

bool in_set(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// One byte: 1 read, 0 at the end, -1 with errno on failure.
int read_byte(int fd, char& c) {
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got >= 0)
            return static_cast<int>(got);
        if (errno != EINTR)
            return -1;
    }
}

struct InstallCache {
    std::mutex lock;
    std::optional<std::string> directory;
};
InstallCache& install_cache() {
    static InstallCache cache;
    return cache;
}

}  // namespace

void RmStrCopy(char* destination, const char* source, std::size_t size) {
    if (destination == nullptr || size == 0)
        return;
    std::size_t n = 0;
    if (source != nullptr)
        for (; n + 1 < size && source[n] != '\0'; ++n)
            destination[n] = source[n];
    destination[n] = '\0';
}

char* RmStrNDup(const char* source, std::size_t n) {
    if (source == nullptr)
        return nullptr;
    char* copy = new (std::nothrow) char[n + 1];
    if (copy == nullptr)
        return nullptr;
    const std::size_t length = RmStrLen(source, n);
    std::memcpy(copy, source, length);
    copy[length] = '\0';
    return copy;
}

std::size_t RmStrLen(const char* string, std::size_t max) {
    if (string == nullptr)
        return 0;
    std::size_t n = 0;
    while (n < max && string[n] != '\0')
        ++n;
    return n;
}

char* RmStrToken(char* string, const char* delimiters, char* delimiter_out) {
    if (string == nullptr || delimiters == nullptr)
        return nullptr;
    while (in_set(*string, delimiters))
        ++string;
    if (*string == '\0')
        return nullptr;
    char* token = string;
    for (; *string != '\0'; ++string) {
        if (in_set(*string, delimiters)) {
            if (delimiter_out != nullptr)
                *delimiter_out = *string;
            *string = '\0';
            return token;
        }
    }
    if (delimiter_out != nullptr)
        *delimiter_out = '\0';
    return token;
}

char* RmStrTokenNext(char* previous, const char* delimiters, char* delimiter_out) {
    if (previous == nullptr)
        return nullptr;
    return RmStrToken(previous + std::strlen(previous) + 1, delimiters, delimiter_out);
}

void RmStripQuotes(char* string) {
    if (string == nullptr)
        return;
    char* out = string;
    for (const char* in = string; *in != '\0'; ++in)
        if (*in != '"')
            *out++ = *in;
    *out = '\0';
}

int RmSkipLine(int fd) {
    char c = 0;
    for (;;) {
        const int got = read_byte(fd, c);
        if (got < 0)
            return errno;
        if (got == 0)
            return EIO;
        if (c == '\n')
            return 0;
    }
}

int RmReadLine(int fd, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0)
        return EINVAL;
    std::size_t n = 0;
    for (;;) {
        char c = 0;
        const int got = read_byte(fd, c);
        if (got < 0)
            return errno;
        if (got == 0) {
            buffer[n < size ? n : size - 1] = '\0';
            return n > 0 ? 0 : -1;
        }
        if (c == '\n') {
            buffer[n] = '\0';
            return 0;
        }
        buffer[n++] = c;
        if (n == size) {
            buffer[size - 1] = '\0';
            return RmSkipLine(fd);
        }
    }
}

int RmGetInstallDir(char* buffer) {
    auto& cache = install_cache();
    const std::lock_guard hold(cache.lock);
    if (!cache.directory) {
        if (const char* value = std::getenv(kInstallEnvironment); value != nullptr) {
            cache.directory = std::string(value, RmStrLen(value, kInstallDirMax));
        } else {
            buffer[0] = '\0';
            auto path = platform::registry_get_string(platform::Hive::Machine, kAppPathsKey, kAppPathsValue);
            if (!path)
                return ENOENT;
            path->resize(RmStrLen(path->c_str(), kInstallDirMax));
            cache.directory = std::move(*path);
        }
    }
    // The separator is appended even after one already there, as readers of the text expect.
    std::string text = *cache.directory + "/";
    RmStripQuotes(text.data());
    RmStrCopy(buffer, text.c_str(), kInstallDirSize);
    return 0;
}

void RmResetInstallDir() {
    auto& cache = install_cache();
    const std::lock_guard hold(cache.lock);
    cache.directory.reset();
}

std::size_t RmAddrToText(std::uint32_t address, char* buffer) {
    if (buffer == nullptr)
        return 0;
    std::uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    std::size_t n = 0;
    for (int i = 0; i < kParts; ++i) {
        if (i > 0)
            buffer[n++] = '.';
        const unsigned part = bytes[i];
        if (part >= 100)
            buffer[n++] = static_cast<char>('0' + part / 100);
        if (part >= 10)
            buffer[n++] = static_cast<char>('0' + part / 10 % 10);
        buffer[n++] = static_cast<char>('0' + part % 10);
    }
    buffer[n] = '\0';
    return n;
}

std::string RmAddrToText(std::uint32_t address) {
    char text[kAddressTextSize];
    const std::size_t n = RmAddrToText(address, text);
    return std::string(text, n);
}

bool RmTextToAddr(const char* text, std::uint32_t* address) {
    std::uint32_t result = 0;
    if (address != nullptr)
        *address = 0;
    if (text == nullptr)
        return false;
    std::uint8_t bytes[4] = {};
    const char* p = text;
    for (int part = 0; part < kParts; ++part) {
        if (part > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > kMaxDigits)
                return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0 || value > kMaxPart)
            return false;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (*p != '\0')
        return false;
    std::memcpy(&result, bytes, sizeof result);
    if (address != nullptr)
        *address = result;
    return true;
}

const char* RmHashText(std::uint32_t selection) {
    return selection_text(selection, kHash);
}
const char* RmCipherText(std::uint32_t selection) {
    return selection_text(selection, kCipher);
}
const char* RmGroupText(std::uint32_t selection) {
    return selection_text(selection, kGroup);
}
const char* RmComprText(std::uint32_t selection) {
    return selection_text(selection, kCompr);
}
const char* RmModeText(std::uint8_t mode) {
    return mode == 0 ? "TUNNEL" : "TRANSPORT";
}

}  // namespace korvell::util
