#include "lib/libbundle/format.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/stat.h>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/libbsafe/cipher.h"
#include "lib/libbundle/errors.h"
#include "lib/libuser/config.h"
#include "lib/libuser/md5.h"
#include "lib/skey/skey.h"

namespace korvell::bundle {

namespace {

// The fixed texts and salts of the key derivation and the scrambler: every program that makes or
// opens bundles must use these same values.
constexpr char kKeyTextA[] = "Korvell configuration bundle key.";
constexpr char kKeyTextB[] = "Korvell Systems, 12 Harbour Street";
constexpr char kScrambleTextC[] = "Korvell bundle password scrambler.";
constexpr char kScrambleTextD[] = "quicksand";
static_assert(sizeof kKeyTextA == 34 && sizeof kKeyTextB == 35);
static_assert(sizeof kScrambleTextC == 35 && sizeof kScrambleTextD == 10);
constexpr std::string_view kShortSalt = "Kv";  // texts that crypt(3) takes whole
constexpr std::string_view kLongSalt = "@k";
constexpr std::size_t kCryptLimit = 8;
constexpr char kMd5SaltMark = '@';
constexpr std::size_t kScrambledChars = 12;
constexpr std::uint8_t kSixBits = 63;
constexpr std::size_t kSaltSize = 2;

constexpr std::size_t kCipherOffset = offsetof(Header, cipher);
constexpr std::size_t kModeOffset = offsetof(Header, key_mode);
constexpr std::size_t kKeyDataOffset = offsetof(Header, key_data);

std::span<const std::uint8_t> with_zero(const char* text, std::size_t size_with_zero) {
    return {reinterpret_cast<const std::uint8_t*>(text), size_with_zero};
}

DesKey odd_parity(std::span<const std::uint8_t> bytes) {
    DesKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto high = static_cast<std::uint8_t>(bytes[i] & 0xFE);
        key[i] = static_cast<std::uint8_t>(high | (std::popcount(high) % 2 == 0 ? 1 : 0));
    }
    return key;
}

// MD5 of bytes 48 to the end with the digest field zero.
user::md5_digest body_digest(std::span<std::uint8_t> buffer) {
    std::memset(buffer.data() + kEncryptedFrom, 0, kDigestSize);
    return user::Md5::of(buffer.subspan(kEncryptedFrom));
}

int run_cipher(std::span<std::uint8_t> buffer, const Keys& keys, bsafe::Direction direction) {
    auto body = buffer.subspan(kEncryptedFrom);
    const std::span<const std::uint8_t, kCipherBlock> iv(buffer.data(), kCipherBlock);
    if (buffer[kCipherOffset] == kCipherDes)
        return bsafe::bsafe_des_cbc(body.data(), body.data(), body.size(), keys.k1, iv, direction);
    std::array<std::uint8_t, bsafe::kTripleDesKeySize> triple{};
    std::copy(keys.k1.begin(), keys.k1.end(), triple.begin());
    std::copy(keys.k2.begin(), keys.k2.end(), triple.begin() + 8);
    std::copy(keys.k3.begin(), keys.k3.end(), triple.begin() + 16);
    const int result = bsafe::bsafe_3des_cbc(body.data(), body.data(), body.size(), triple, iv, direction);
    OPENSSL_cleanse(triple.data(), triple.size());
    return result;
}

std::optional<Keys> keys_for(std::string_view key_text) {
    const std::string scrambled = rcrypt(key_text, key_text.size() <= kCryptLimit ? kShortSalt : kLongSalt);
    if (scrambled.empty())
        return std::nullopt;
    return derive_keys(scrambled);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::uint32_t one_time_count(const Header& header) {
    return wire::ByteReader(header.key_data.data(), header.key_data.size()).le_u32().value_or(0);
}

bool valid_size(std::span<const std::uint8_t> buffer) {
    return buffer.size() >= kHeaderSize && (buffer.size() - kEncryptedFrom) % kCipherBlock == 0;
}

std::optional<Header> read_header(std::span<const std::uint8_t> buffer) {
    return wire::ByteReader(buffer).read<Header>();
}

std::string rcrypt(std::string_view text, std::string_view salt) {
    if (salt.size() < kSaltSize)
        return {};
    if (salt[0] != kMd5SaltMark) {
        const std::string key(text);
        const std::string pair(salt.substr(0, kSaltSize));
        auto data = std::make_unique<crypt_data>();
        const char* hash = crypt_r(key.c_str(), pair.c_str(), data.get());
        // libcrypt marks a refused salt with a hash starting with '*'.
        if (hash == nullptr || hash[0] == '*')
            return {};
        return hash;
    }
    const auto digest = user::Md5()
                            .update(with_zero(kScrambleTextC, sizeof kScrambleTextC))
                            .update(text)
                            .update(with_zero(kScrambleTextD, sizeof kScrambleTextD))
                            .finish();
    std::string out(1, kMd5SaltMark);
    for (std::size_t i = 1; i <= kScrambledChars; ++i) {
        int c = (digest[i] & kSixBits) + '.';
        if (c > '9')
            c += 7;
        if (c > 'Z')
            c += 6;
        out += static_cast<char>(c);
    }
    return out;
}

Keys derive_keys(std::string_view scrambled) {
    const auto round = [&](std::span<const std::uint8_t> chain) {
        return user::Md5()
            .update(chain)
            .update(with_zero(kKeyTextA, sizeof kKeyTextA))
            .update(scrambled)
            .update(with_zero(kKeyTextB, sizeof kKeyTextB))
            .finish();
    };
    const auto d1 = round({});
    const auto d2 = round(std::span(d1).subspan(8));
    const auto d3 = round(std::span(d2).subspan(8));
    return {odd_parity(d1), odd_parity(d2), odd_parity(d3)};
}

int decrypt_with_text(std::span<std::uint8_t> buffer, std::string_view key_text) {
    if (!valid_size(buffer))
        return UnknownError;
    const auto keys = keys_for(key_text);
    if (!keys || run_cipher(buffer, *keys, bsafe::Direction::Decrypt) != 0)
        return UnknownError;
    std::array<std::uint8_t, kDigestSize> stored{};
    std::memcpy(stored.data(), buffer.data() + kEncryptedFrom, kDigestSize);
    const auto computed = body_digest(buffer);
    return CRYPTO_memcmp(stored.data(), computed.data(), kDigestSize) == 0 ? Success : UnknownError;
}

int decrypt(std::span<std::uint8_t> buffer, std::string_view password) {
    const auto header = read_header(buffer);
    if (!header || !valid_size(buffer))
        return UnknownError;
    switch (header->key_mode) {
        case kModeSalted:
        case kModeSaltedSmall: {
            const std::string salt(reinterpret_cast<const char*>(header->key_data.data()), kSaltSize);
            const std::string key_text = rcrypt(password, salt);
            return key_text.empty() ? UnknownError : decrypt_with_text(buffer, key_text);
        }
        case kModeOneTime:
        case kModeOneTimeSmall: {
            const auto* end = std::memchr(header->seed.data(), 0, header->seed.size());
            if (end == nullptr)
                return UnknownError;
            const std::string_view seed(header->seed.data(),
                                        static_cast<const char*>(end) - header->seed.data());
            const std::string one_time = skey::hex_form(
                skey::one_time_password(seed, password, one_time_count(*header), skey::Hash::Md4));
            const Bundle copy(buffer.begin(), buffer.end());
            if (decrypt_with_text(buffer, one_time) == Success)
                return Success;
            std::copy(copy.begin(), copy.end(), buffer.begin());
            return decrypt_with_text(buffer, password);
        }
        default:
            return decrypt_with_text(buffer, password);
    }
}

int open_bundle(const std::string& path, std::string_view password, Bundle& out) {
    out.clear();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        map_system_error();
        return UnknownError;
    }
    struct stat status {};
    const bool examined = ::fstat(::fileno(file.get()), &status) == 0;
    if (!examined || !S_ISREG(status.st_mode)) {
        // Only a regular file has its length in its status.
        if (examined)
            errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        map_system_error();
        return UnknownError;
    }
    // The length comes from the file: it sizes the buffer only within bounds.
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxBundleSize) {
        errno = ENOMEM;
        map_system_error();
        return UnknownError;
    }
    Bundle buffer(static_cast<std::size_t>(status.st_size));
    if (std::fread(buffer.data(), 1, buffer.size(), file.get()) != buffer.size())
        return UnknownError;
    if (decrypt(buffer, password) != Success) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        return UnknownError;
    }
    out = std::move(buffer);
    return Success;
}

Bundle layout_bundle(std::string_view autoconfig, std::span<const Entry> attached,
                     const std::optional<OneTimeKey>& one_time) {
    std::size_t size = kHeaderSize + kAutoconfigName.size() + 1 + sizeof(wire::le32) + autoconfig.size();
    for (const auto& entry : attached)
        size += entry.name.size() + 1 + sizeof(wire::le32) + entry.data.size();
    size += (kCipherBlock - (size - kEncryptedFrom) % kCipherBlock) % kCipherBlock;
    Bundle buffer(size, 0);
    Header header{};
    header.file_count = static_cast<std::uint32_t>(attached.size());
    if (one_time) {
        wire::ByteWriter(header.key_data.data(), header.key_data.size()).le_u32(one_time->count);
        std::memcpy(header.seed.data(), one_time->seed.data(),
                    std::min(one_time->seed.size(), kSeedSize - 1));
    }
    wire::ByteWriter out(buffer);
    out.write(header);
    const auto put = [&](std::string_view name, std::span<const std::uint8_t> data) {
        out.text(name);
        out.u8(0);
        out.le_u32(static_cast<std::uint32_t>(data.size()));
        out.bytes(data);
    };
    put(kAutoconfigName, wire::as_bytes(autoconfig));
    for (const auto& entry : attached)
        put(entry.name, entry.data);
    return buffer;
}

int encrypt(std::span<std::uint8_t> buffer, std::string_view key_text, char key_mode, char cipher) {
    if (!valid_size(buffer))
        return UnknownError;
    if (key_mode == kModeSalted || key_mode == kModeSaltedSmall) {
        if (key_text.size() < kSaltSize)
            return UnknownError;
        std::memcpy(buffer.data() + kKeyDataOffset, key_text.data(), kSaltSize);
    }
    const auto keys = keys_for(key_text);
    if (!keys || RAND_bytes(buffer.data(), static_cast<int>(kCipherBlock)) != 1)
        return UnknownError;
    buffer[kCipherOffset] = static_cast<std::uint8_t>(cipher);
    buffer[kModeOffset] = static_cast<std::uint8_t>(key_mode);
    const auto digest = body_digest(buffer);
    std::memcpy(buffer.data() + kEncryptedFrom, digest.data(), kDigestSize);
    return run_cipher(buffer, *keys, bsafe::Direction::Encrypt) == 0 ? Success : UnknownError;
}

int write_bundle(const std::string& path, std::span<const std::uint8_t> buffer) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return CantOpenFile;
    const bool written = std::fwrite(buffer.data(), 1, buffer.size(), file.get()) == buffer.size();
    return written && std::fclose(file.release()) == 0 ? Success : WriteError;
}

std::string default_password() {
    return user::config_get_string(kDefaultPasswordKey);
}

std::optional<std::vector<EntryView>> read_entries(std::span<const std::uint8_t> bundle,
                                                   std::size_t attached) {
    wire::ByteReader in(bundle);
    if (!in.seek(kHeaderSize))
        return std::nullopt;
    std::vector<EntryView> entries;
    // Each entry takes at least a zero byte and its length word, so the count cannot run far
    // past the buffer's end before the walk stops.
    for (std::size_t i = 0; i <= attached; ++i) {
        const auto name = in.cstring(kMaxNameLength + 1);
        const auto length = name ? in.le_u32() : std::nullopt;
        const auto data = length ? in.take(*length) : std::nullopt;
        if (!data)
            return std::nullopt;
        entries.push_back({*name, *data});
    }
    return entries;
}

}  // namespace korvell::bundle
