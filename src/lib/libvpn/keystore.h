// The key store: one random 8-byte DES master key per installation, kept in keystore.cf under a
// key derived from the host's identity and, optionally, under a key derived from a password.
// Secrets in files (the static tunnel keys of vpn.cf among them) are encrypted with it in
// DES-CBC with a padding of its own. Also the hexadecimal key texts and the password-to-key
// routine that these files use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/libvpn/tunnel_record.h"

namespace korvell::vpn {

// Results of keystore_load.
inline constexpr int kKeystoreLoaded = 0;
inline constexpr int kKeystoreUnreadable = 2;  // file or entry missing or damaged
inline constexpr int kKeystoreBadCheck = 3;    // wrong check value, or a wrong password

// Plain data is at most this long; its blob is at most one byte longer.
inline constexpr std::size_t kKeystorePlainMax = 256;
inline constexpr std::size_t kKeystoreBlobMax = kKeystorePlainMax + 1;

// The built-in text from which the host key is made; a setting may replace it.
inline constexpr std::string_view kHostKeySetting = "keystore.host_key_text";
inline constexpr std::string_view kHostKeyDefault = "7A3F9C1E5B2D8E64";

// What the process keeps of the store, under its lock.
struct KeystoreState {
    std::mutex lock;
    std::string path;  // empty: the named file keystore.cf
    DesKey master{};
    bool loaded = false;
    std::optional<std::timespec> modified;  // of keystore.cf when it was loaded
    int status = kKeystoreUnreadable;       // of the last load
};
KeystoreState& keystore_state();

int keystore_load(std::string_view password);
// Writes a new keystore.cf (through a new file renamed over it) with the loaded master key, or a
// new one when no store exists: 0, the load's status when a store exists but cannot be read (it
// is never overwritten), or -1 when the file cannot be written.
int keystore_create(std::string_view password);
// Makes keystore.cf with a new master key when there is none, as the service does at its start;
// a store that exists, or one that appears meanwhile, is left as it is.
enum class KeystoreMade { Created, Existed, Failed };
KeystoreMade keystore_create_if_absent();
// The blob's length, or -1.
int keystore_encrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> in);
// The plain length, or -1.
int keystore_decrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> in);
// Forgets the master key.
void keystore_cleanup();

// The cipher of the store under a given master key: what keystore_encrypt and keystore_decrypt
// do once the key is loaded.
int keystore_seal(const DesKey& master, std::span<std::uint8_t> out, std::span<const std::uint8_t> in);
int keystore_open(const DesKey& master, std::span<std::uint8_t> out, std::span<const std::uint8_t> in);

// Upper-case hexadecimal, two digits a byte.
std::string binkey_to_hex(std::span<const std::uint8_t> bytes);
// Reads an optional "0x" and two digits a byte, up to the first other character or until the
// output is full; the count of bytes read.
std::size_t binkey_from_hex(std::span<std::uint8_t> out, std::string_view text);

// The DES key of a password.
void string2key(std::string_view password, DesKey& key);

}  // namespace korvell::vpn
