// DES_string_to_key and DES_set_odd_parity are the DES library's password routines.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/libvpn/keystore.h"

#include <fcntl.h>
#include <openssl/des.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/libbsafe/cipher.h"
#include "lib/libuser/config.h"
#include "lib/libuser/md5.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/random.h"
#include "platform/dirs.h"
#include "platform/peer_owner.h"

namespace korvell::vpn {

namespace {

// The fixed texts of this store: T (37 characters) for the check value and the password key,
// and A (40 bytes) and B (36 bytes), each with its terminating zero, around a long password.
constexpr char kCheckText[] = "Korvell Client VPN key store check T1";
constexpr char kPrefixText[] = "Korvell Client VPN password key prefix:";
constexpr char kSuffixText[] = "Korvell Client VPN password suffix.";
static_assert(sizeof kCheckText - 1 == 37 && sizeof kPrefixText == 40 && sizeof kSuffixText == 36);

// The host key's stand-in when the host has no identity.
constexpr DesKey kHostKeyFiller = {0x5A, 0x3C, 0x96, 0x0F, 0xA5, 0xC3, 0x69, 0xF0};

constexpr std::string_view kMasterEntry = "rk";
constexpr std::string_view kPasswordEntry = "rk_krk";
constexpr std::string_view kCheckEntry = "rkh";
constexpr std::size_t kEntryDigits = 2 * 2 * kDesKeyCapacity;  // IV and encrypted key
constexpr std::size_t kLongPassword = 9;
constexpr std::size_t kBlock = 8;
constexpr std::uint8_t kTrailerWhole = 1;  // the data was a whole number of blocks
constexpr std::uint32_t kRandomStir = 1023;
constexpr int kRandomStrength = 2;
constexpr std::uint32_t kHashMultiplier = 31;

const DesKey kZeroIv{};

// DES-CBC over whole blocks through the crypto wrapper. A DES key of the right size is never
// refused; should the cipher library not run DES at all, the output is left zeroed rather than
// half written.
void des_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const DesKey& key,
             const DesKey& iv, bool encrypt) {
    const auto direction = encrypt ? bsafe::Direction::Encrypt : bsafe::Direction::Decrypt;
    if (bsafe::bsafe_des_cbc(in, out, length, key, iv, direction) != 0)
        std::fill_n(out, length, std::uint8_t{0});
}

const std::string& store_path() {
    auto& state = keystore_state();
    return state.path.empty() ? user::path_keystore_cf() : state.path;
}

DesKey first8(const user::md5_digest& digest) {
    DesKey key{};
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

DesKey check_value(const DesKey& master) {
    return first8(user::Md5().update(master).update(kCheckText).finish());
}

DesKey password_key(std::string_view password) {
    return first8(user::Md5().update(password).update(kCheckText).finish());
}

// The key that protects the master key in the "rk" entry, from the host's identity.
DesKey host_key() {
    const std::uint32_t id = user::gethostid();
    if (id == 0)
        return kHostKeyFiller;
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(id));
    std::uint32_t h = 0;
    for (const char* c = text; *c != '\0'; ++c)
        h = h * kHashMultiplier + static_cast<unsigned char>(*c);
    std::snprintf(text, sizeof text, "%08X", h);
    DesKey k{};
    string2key(text, k);
    const std::string sealed = user::config_get_string(kHostKeySetting, kHostKeyDefault);
    DesKey block{};
    if (binkey_from_hex(block, sealed) != block.size())
        binkey_from_hex(block, kHostKeyDefault);
    DesKey result{};
    des_cbc(block.data(), result.data(), block.size(), k, kZeroIv, false);
    return result;
}

std::optional<std::string> entry(std::string_view key) {
    std::array<char, 128> buffer{};
    if (user::inifile_get_value(store_path(), key, buffer) < 0)
        return std::nullopt;
    return std::string(buffer.data());
}

// Reads an "rk"-style entry and decrypts the master key from it; the status of the attempt.
int read_master(std::string_view name, const DesKey& protector, DesKey& master) {
    const auto text = entry(name);
    if (!text || text->size() < 2 * kDesKeyCapacity)
        return kKeystoreUnreadable;
    std::array<std::uint8_t, 32> bytes{};
    if (binkey_from_hex(bytes, *text) != 2 * kDesKeyCapacity)
        return kKeystoreUnreadable;
    DesKey iv{};
    std::copy_n(bytes.begin(), kBlock, iv.begin());
    des_cbc(bytes.data() + kBlock, master.data(), kBlock, protector, iv, false);
    const auto check = entry(kCheckEntry);
    DesKey stored{};
    if (!check || check->size() < 2 * kDesKeyCapacity || binkey_from_hex(stored, *check) != stored.size())
        return kKeystoreBadCheck;
    return stored == check_value(master) ? kKeystoreLoaded : kKeystoreBadCheck;
}

std::optional<std::timespec> modification_time(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status.st_mtim;
}

bool same_time(const std::optional<std::timespec>& a, const std::optional<std::timespec>& b) {
    return a && b && a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

std::string sealed_entry(const DesKey& master, const DesKey& protector) {
    DesKey iv{};
    for (std::size_t i = 0; i < iv.size(); i += 4) {
        const std::uint32_t word = user::crypt_random(kRandomStir, kRandomStrength);
        std::memcpy(iv.data() + i, &word, 4);
    }
    DesKey sealed{};
    des_cbc(master.data(), sealed.data(), kBlock, protector, iv, true);
    return binkey_to_hex(iv) + binkey_to_hex(sealed);
}

// Readable by the group of the configuration directory, whose programs share the store.
constexpr mode_t kStoreMode = 0640;

enum class Replace { Yes, No };

// Writes the whole file next to the store and renames it over the store, so that a store is
// never left half written. The temporary file's name is unique, since the service and a tool
// may create the store at the same moment. The store is the group's to read: the console and
// the API library run as its members. Replace::No never takes the place of a store that
// appeared meanwhile.
bool write_store(const std::string& text, Replace replace = Replace::Yes) {
    const std::string& path = store_path();
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    if (::geteuid() == 0)
        if (const auto group = platform::group_id(platform::kProductGroup))
            (void)::fchown(fd, 0, *group);
    const bool written = ::fchmod(fd, kStoreMode) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    const bool placed = written && (replace == Replace::Yes ? ::rename(temporary.c_str(), path.c_str()) == 0
                                                            : platform::place_new_file(temporary, path));
    if (!placed) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

std::string store_text(const DesKey& master, std::string_view password) {
    std::string text = std::string(kMasterEntry) + "=" + sealed_entry(master, host_key()) + "\n";
    if (!password.empty())
        text += std::string(kPasswordEntry) + "=" + sealed_entry(master, password_key(password)) + "\n";
    text += std::string(kCheckEntry) + "=" + binkey_to_hex(check_value(master)) + "\n";
    return text;
}

DesKey random_master() {
    DesKey master{};
    for (std::size_t i = 0; i < master.size(); i += 4) {
        const std::uint32_t word = user::crypt_random(kRandomStir, kRandomStrength);
        std::memcpy(master.data() + i, &word, 4);
    }
    return master;
}

void keep_loaded(const DesKey& master) {
    auto& state = keystore_state();
    const std::lock_guard hold(state.lock);
    state.master = master;
    state.loaded = true;
    state.status = kKeystoreLoaded;
    state.modified = modification_time(store_path());
}

}  // namespace

KeystoreState& keystore_state() {
    static KeystoreState state;
    return state;
}

int keystore_load(std::string_view password) {
    auto& state = keystore_state();
    const std::lock_guard hold(state.lock);
    const auto modified = modification_time(store_path());
    if (!modified) {
        state.loaded = false;
        state.modified.reset();
        state.status = kKeystoreUnreadable;
        return state.status;
    }
    if (!same_time(modified, state.modified)) {
        state.loaded = false;
        state.modified = modified;
    }
    if (!state.loaded) {
        DesKey master{};
        state.status = password.empty() ? read_master(kMasterEntry, host_key(), master)
                                        : read_master(kPasswordEntry, password_key(password), master);
        if (state.status == kKeystoreLoaded) {
            state.master = master;
            state.loaded = true;
        }
        return state.status;
    }
    if (password.empty())
        return state.status;
    // A key already loaded proves nothing about the password given now: it must open the store.
    DesKey master{};
    const int status = read_master(kPasswordEntry, password_key(password), master);
    if (status != kKeystoreLoaded)
        return status;
    return master == state.master ? kKeystoreLoaded : kKeystoreBadCheck;
}

int keystore_create(std::string_view password) {
    const int status = keystore_load({});
    auto& state = keystore_state();
    DesKey master{};
    if (status == kKeystoreUnreadable && !modification_time(store_path())) {
        master = random_master();
    } else if (status != kKeystoreLoaded) {
        return status;  // a store that exists is never replaced
    } else {
        const std::lock_guard hold(state.lock);
        master = state.master;
    }
    if (!write_store(store_text(master, password)))
        return -1;
    keep_loaded(master);
    return 0;
}

KeystoreMade keystore_create_if_absent() {
    if (modification_time(store_path()))
        return KeystoreMade::Existed;
    const DesKey master = random_master();
    if (!write_store(store_text(master, {}), Replace::No))
        return errno == EEXIST ? KeystoreMade::Existed : KeystoreMade::Failed;
    keep_loaded(master);
    return KeystoreMade::Created;
}

int keystore_seal(const DesKey& master, std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
    if (in.size() > kKeystorePlainMax)
        return -1;
    const std::size_t rest = in.size() % kBlock;
    const std::size_t pad = rest == 0 ? 0 : kBlock - rest;
    const std::size_t blocks = in.size() + pad;
    if (out.size() < blocks + 1)
        return -1;
    std::vector<std::uint8_t> plain(in.begin(), in.end());
    plain.insert(plain.end(), pad, static_cast<std::uint8_t>(pad));
    if (blocks != 0)
        des_cbc(plain.data(), out.data(), blocks, master, kZeroIv, true);
    out[blocks] = pad == 0 ? kTrailerWhole : 0;
    return static_cast<int>(blocks + 1);
}

int keystore_open(const DesKey& master, std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
    if (in.size() > kKeystoreBlobMax)
        return -1;
    const std::size_t rest = in.size() % kBlock;
    if (rest > 1)
        return -1;
    const std::uint8_t trailer = rest == 1 ? in.back() : 0;
    const std::size_t blocks = in.size() - rest;
    if (out.size() < blocks)
        return -1;
    if (blocks != 0)
        des_cbc(in.data(), out.data(), blocks, master, kZeroIv, false);
    if ((trailer & kTrailerWhole) != 0)
        return static_cast<int>(blocks);
    if (blocks == 0)
        return -1;
    const std::uint8_t pad = out[blocks - 1];
    if (pad < 1 || pad > kBlock)
        return -1;
    for (std::size_t i = blocks - pad; i < blocks; ++i)
        if (out[i] != pad)
            return -1;
    return static_cast<int>(blocks - pad);
}

int keystore_encrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
    if (in.size() > kKeystorePlainMax)
        return -1;
    int status = keystore_load({});
    if (status == kKeystoreUnreadable && !modification_time(store_path())) {
        // Another process may create the store meanwhile: then its key is the one to use.
        if (keystore_create_if_absent() == KeystoreMade::Failed)
            return -1;
        status = keystore_load({});
    }
    if (status != kKeystoreLoaded)
        return -1;
    DesKey master{};
    {
        const std::lock_guard hold(keystore_state().lock);
        master = keystore_state().master;
    }
    return keystore_seal(master, out, in);
}

int keystore_decrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
    if (in.size() > kKeystoreBlobMax || in.size() % kBlock > 1)
        return -1;
    if (keystore_load({}) != kKeystoreLoaded)
        return -1;
    DesKey master{};
    {
        const std::lock_guard hold(keystore_state().lock);
        master = keystore_state().master;
    }
    return keystore_open(master, out, in);
}

void keystore_cleanup() {
    auto& state = keystore_state();
    const std::lock_guard hold(state.lock);
    state.master.fill(0);
    state.loaded = false;
    state.modified.reset();
    state.status = kKeystoreUnreadable;
}

std::string binkey_to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const auto b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::size_t binkey_from_hex(std::span<std::uint8_t> out, std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::size_t count = 0;
    while (count < out.size() && text.size() >= 2) {
        const int high = digit(text[0]);
        const int low = digit(text[1]);
        if (high < 0 || low < 0)
            break;
        out[count++] = static_cast<std::uint8_t>(high << 4 | low);
        text.remove_prefix(2);
    }
    return count;
}

void string2key(std::string_view password, DesKey& key) {
    DES_cblock block{};
    if (password.size() >= kLongPassword) {
        const auto digest = user::Md5()
                                .update(std::string_view(kPrefixText, sizeof kPrefixText))
                                .update(password)
                                .update(std::string_view(kSuffixText, sizeof kSuffixText))
                                .finish();
        std::memcpy(block, digest.data(), sizeof block);
        DES_set_odd_parity(&block);
    } else {
        const std::string text(password);
        DES_string_to_key(text.c_str(), &block);
    }
    std::memcpy(key.data(), block, key.size());
}

}  // namespace korvell::vpn
