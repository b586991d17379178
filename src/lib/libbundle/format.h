// The bundle file: a 64-byte header and a body of named entries, encrypted from offset 48 with
// DES or triple-DES under keys derived from the user's password, and an MD5 integrity digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire.h"

namespace korvell::bundle {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kEncryptedFrom = 48;
inline constexpr std::size_t kDigestSize = 16;
inline constexpr std::size_t kCipherBlock = 8;
inline constexpr std::size_t kSeedSize = 17;
inline constexpr std::size_t kMaxNameLength = 1024;
// Larger files are refused unread: a bundle holds a configuration and a few attached files.
inline constexpr std::uint64_t kMaxBundleSize = 64 * 1024 * 1024;
inline constexpr std::string_view kAutoconfigName = "autoconfig";

inline constexpr char kCipherDes = 'D';
inline constexpr char kCipherTripleDes = '3';
inline constexpr char kModeSalted = 'G';
inline constexpr char kModeSaltedSmall = 'g';
inline constexpr char kModeOneTime = 'S';
inline constexpr char kModeOneTimeSmall = 's';
inline constexpr char kModePlain = 'P';

#pragma pack(push, 1)
struct Header {
    std::array<std::uint8_t, kCipherBlock> iv;
    std::uint8_t cipher;
    std::uint8_t key_mode;
    std::array<std::uint8_t, 4> key_data;  // 'G': two salt characters; 'S': the sequence count
    std::array<char, kSeedSize> seed;      // 'S': the seed, ending in a zero byte
    std::array<std::uint8_t, 13> reserved;
    wire::le32 file_count;  // outside the digest: a bound, never trusted
    std::array<std::uint8_t, kDigestSize> digest;
};
#pragma pack(pop)
static_assert(sizeof(Header) == kHeaderSize);

using Bundle = std::vector<std::uint8_t>;
using DesKey = std::array<std::uint8_t, 8>;
struct Keys {
    DesKey k1, k2, k3;
};

// True when the buffer can hold a bundle: a whole header, and whole cipher blocks from 48 on.
bool valid_size(std::span<const std::uint8_t> buffer);
std::optional<Header> read_header(std::span<const std::uint8_t> buffer);
// The S/Key sequence count of a one-time-password bundle.
std::uint32_t one_time_count(const Header& header);

// crypt(3) for a two-character salt; the MD5 form ('@' and 12 characters) for a salt starting
// with '@'. Empty when the salt cannot be used.
std::string rcrypt(std::string_view text, std::string_view salt);
Keys derive_keys(std::string_view scrambled);

// 0, or 1 on a wrong password or a damaged file; the buffer is decrypted in place.
int decrypt(std::span<std::uint8_t> buffer, std::string_view password);
int decrypt_with_text(std::span<std::uint8_t> buffer, std::string_view key_text);
// Reads and decrypts a whole file into `out`: 0, or 1 (out cleared) on any failure.
int open_bundle(const std::string& path, std::string_view password, Bundle& out);

// The writer's side, which tests use: a zeroed layout of the entries, then its encryption.
struct Entry {
    std::string name;
    std::vector<std::uint8_t> data;
};
struct OneTimeKey {
    std::uint32_t count;
    std::string seed;  // at most 16 characters
};
Bundle layout_bundle(std::string_view autoconfig, std::span<const Entry> attached,
                     const std::optional<OneTimeKey>& one_time = std::nullopt);
// 0, or 1 when the buffer is no bundle or the key text cannot be used.
int encrypt(std::span<std::uint8_t> buffer, std::string_view key_text, char key_mode, char cipher);
// 0, CantOpenFile or WriteError.
int write_bundle(const std::string& path, std::span<const std::uint8_t> buffer);

// The config.cf setting that holds the bundle password tried when none is given.
inline constexpr std::string_view kDefaultPasswordKey = "bundle.default_password";
std::string default_password();

}  // namespace korvell::bundle

namespace korvell::bundle {

struct EntryView {
    std::string_view name;
    std::span<const std::uint8_t> data;
};
// The autoconfig entry and then `attached` more; nullopt when a name has no zero byte within
// its limit or an entry runs past the buffer.
std::optional<std::vector<EntryView>> read_entries(std::span<const std::uint8_t> bundle,
                                                   std::size_t attached);

}  // namespace korvell::bundle
