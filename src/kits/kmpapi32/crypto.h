// The OpenSSL primitives of IKEv1: hashes and their HMAC as the PRF, the phase-1 CBC ciphers,
// the Oakley MODP groups, RSA signatures over a bare hash, and random bytes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kits/kmpapi32/results.h"
#include "kits/kmpapi32/secure.h"

namespace korvell::kmp {

// Phase-1 attribute values (RFC 2409 appendix A).
enum class HashAlgorithm : std::uint16_t { Md5 = 1, Sha1 = 2 };
enum class CipherAlgorithm : std::uint16_t { Des = 1, TripleDes = 5 };
enum class DhGroup : std::uint16_t { Modp768 = 1, Modp1024 = 2 };

bool known(HashAlgorithm algorithm);
bool known(CipherAlgorithm algorithm);
bool known(DhGroup group);

std::size_t hash_size(HashAlgorithm algorithm);
std::size_t key_size(CipherAlgorithm algorithm);
inline constexpr std::size_t kBlockSize = 8;  // DES and 3DES

Bytes hash(HashAlgorithm algorithm, View data);
SecretBytes prf(HashAlgorithm algorithm, View key, View data);
// `count` fresh random bytes into `out`; false, with `out` left as it was, when the generator
// could not make them: what would stand in their place is no nonce, cookie or SPI.
[[nodiscard]] bool random_bytes(Bytes& out, std::size_t count);

// CBC without padding over whole blocks; the IV is updated to the last ciphertext block.
std::optional<Bytes> cbc_encrypt(CipherAlgorithm algorithm, View key, Bytes& iv, View plain);
std::optional<Bytes> cbc_decrypt(CipherAlgorithm algorithm, View key, Bytes& iv, View cipher);

// One side of a Diffie-Hellman exchange in an Oakley group.
class DiffieHellman {
  public:
    explicit DiffieHellman(DhGroup group);
    ~DiffieHellman();
    DiffieHellman(const DiffieHellman&) = delete;
    DiffieHellman& operator=(const DiffieHellman&) = delete;

    bool ok() const { return !public_value_.empty(); }
    // g^x, padded with zeros to the length of the prime.
    const Bytes& public_value() const { return public_value_; }
    // g^xy, padded to the length of the prime; DegenerateKeyExchange for values outside 2..p-2.
    Result shared_secret(View peer, SecretBytes& out) const;
    std::size_t prime_size() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    Bytes public_value_;
};

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// PKCS#1 type 1 signature over the bare hash, as IKEv1 signs HASH_I and HASH_R.
std::optional<Bytes> rsa_sign(EVP_PKEY* key, View hash_value);
bool rsa_verify(EVP_PKEY* key, View hash_value, View signature);

}  // namespace korvell::kmp
