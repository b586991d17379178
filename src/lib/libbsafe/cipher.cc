#include "lib/libbsafe/cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>

namespace korvell::bsafe {

namespace {

// Single DES lives in OpenSSL's legacy provider; the default one must then be loaded too. Both stay
// loaded for the life of the process, held here.
struct Providers {
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* standard = nullptr;
};
Providers* held_providers = nullptr;

void load_providers() {
    static std::once_flag once;
    std::call_once(once, [] {
        held_providers =
            new Providers{OSSL_PROVIDER_load(nullptr, "legacy"), OSSL_PROVIDER_load(nullptr, "default")};
    });
}

const EVP_CIPHER* aes_for(std::size_t key_size) {
    switch (key_size) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// A context for one key and direction, or null when the cipher library refuses.
EVP_CIPHER_CTX* make_context(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key,
                             Direction direction) {
    if (cipher == nullptr)
        return nullptr;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr)
        return nullptr;
    const int encrypt = direction == Direction::Encrypt ? 1 : 0;
    // DES keys are taken as given: no parity or weak-key check, as peers may send any key.
    if (EVP_CipherInit_ex(context, cipher, nullptr, key.data(), nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

CipherObject::~CipherObject() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
}

int CipherObject::cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
                      std::span<const std::uint8_t> iv) {
    auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
    if (length % block_ != 0 || iv.size() < block_ || length > static_cast<std::size_t>(INT32_MAX))
        return BadLength;
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv.data(), -1) != 1)
        return KitFailure;
    int produced = 0;
    if (length != 0 && EVP_CipherUpdate(context, output, &produced, input, static_cast<int>(length)) != 1)
        return KitFailure;
    return static_cast<std::size_t>(produced) == length ? Ok : KitFailure;
}

int des_setup(std::span<const std::uint8_t> key, Direction direction, std::unique_ptr<CipherObject>& slot) {
    if (key.size() != kDesKeySize)
        return BadKey;
    load_providers();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    EVP_CIPHER_CTX* context = make_context(cipher, key, direction);
    EVP_CIPHER_free(cipher);
    if (context == nullptr)
        return KitFailure;
    slot.reset(new CipherObject(context, kDesBlock));
    return Ok;
}

int triple_des_setup(std::span<const std::uint8_t> key, Direction direction,
                     std::unique_ptr<CipherObject>& slot) {
    if (key.size() != kTripleDesKeySize)
        return BadKey;
    load_providers();
    EVP_CIPHER_CTX* context = make_context(EVP_des_ede3_cbc(), key, direction);
    if (context == nullptr)
        return KitFailure;
    slot.reset(new CipherObject(context, kDesBlock));
    return Ok;
}

int aes_setup(std::span<const std::uint8_t> key, Direction direction, std::unique_ptr<CipherObject>& slot) {
    const EVP_CIPHER* cipher = aes_for(key.size());
    if (cipher == nullptr)
        return BadKey;
    load_providers();
    EVP_CIPHER_CTX* context = make_context(cipher, key, direction);
    if (context == nullptr)
        return KitFailure;
    slot.reset(new CipherObject(context, kAesBlock));
    return Ok;
}

namespace {
template <typename Setup>
int one_shot(Setup setup, const std::uint8_t* input, std::uint8_t* output, std::size_t length,
             std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, Direction direction) {
    std::unique_ptr<CipherObject> object;
    if (setup(key, direction, object) != Ok)
        return -1;
    return object->cbc(input, output, length, iv) == Ok ? 0 : -1;
}
}  // namespace

int bsafe_des_cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
                  std::span<const std::uint8_t, kDesKeySize> key, std::span<const std::uint8_t, kDesBlock> iv,
                  Direction direction) {
    return one_shot(des_setup, input, output, length, key, iv, direction);
}

int bsafe_3des_cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
                   std::span<const std::uint8_t, kTripleDesKeySize> key,
                   std::span<const std::uint8_t, kDesBlock> iv, Direction direction) {
    return one_shot(triple_des_setup, input, output, length, key, iv, direction);
}

int bsafe_aes_cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
                  std::span<const std::uint8_t> key, std::span<const std::uint8_t, kAesBlock> iv,
                  Direction direction) {
    return one_shot(aes_setup, input, output, length, key, iv, direction);
}

}  // namespace korvell::bsafe
