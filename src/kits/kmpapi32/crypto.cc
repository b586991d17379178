#include "kits/kmpapi32/crypto.h"

#include <openssl/bn.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <mutex>

namespace korvell::kmp {
namespace {

// Single DES lives in OpenSSL's legacy provider; the kit loads it into a library context of
// its own so that the process's default context is left as it was.
struct Providers {
    OSSL_LIB_CTX* context = nullptr;
    EVP_CIPHER* des = nullptr;
    EVP_CIPHER* triple_des = nullptr;
};

const Providers& providers() {
    static Providers loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        loaded.context = OSSL_LIB_CTX_new();
        if (loaded.context == nullptr)
            return;
        OSSL_PROVIDER_load(loaded.context, "default");
        OSSL_PROVIDER_load(loaded.context, "legacy");
        loaded.des = EVP_CIPHER_fetch(loaded.context, "DES-CBC", nullptr);
        loaded.triple_des = EVP_CIPHER_fetch(loaded.context, "DES-EDE3-CBC", nullptr);
    });
    return loaded;
}

const EVP_MD* digest(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::Md5 ? EVP_md5() : EVP_sha1();
}

const EVP_CIPHER* cipher(CipherAlgorithm algorithm) {
    return algorithm == CipherAlgorithm::Des ? providers().des : providers().triple_des;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::optional<Bytes> cbc(CipherAlgorithm algorithm, View key, Bytes& iv, View input, bool encrypt) {
    const EVP_CIPHER* kind = cipher(algorithm);
    if (kind == nullptr || key.size() < key_size(algorithm) || iv.size() != kBlockSize ||
        input.size() % kBlockSize != 0)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex2(context.get(), kind, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    Bytes output(input.size() + kBlockSize);
    int written = 0;
    int final_part = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, input.data(),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), output.data() + written, &final_part) != 1)
        return std::nullopt;
    output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_part));
    if (!input.empty()) {
        const View last = encrypt ? View(output).last(kBlockSize) : input.last(kBlockSize);
        iv.assign(last.begin(), last.end());
    }
    return output;
}

struct BnFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};

// Private exponents of 256 bits: beyond the strength of either group.
constexpr int kExponentBits = 256;

}  // namespace

bool known(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::Md5 || algorithm == HashAlgorithm::Sha1;
}
bool known(CipherAlgorithm algorithm) {
    return algorithm == CipherAlgorithm::Des || algorithm == CipherAlgorithm::TripleDes;
}
bool known(DhGroup group) {
    return group == DhGroup::Modp768 || group == DhGroup::Modp1024;
}

std::size_t hash_size(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::Md5 ? 16 : 20;
}

std::size_t key_size(CipherAlgorithm algorithm) {
    return algorithm == CipherAlgorithm::Des ? 8 : 24;
}

Bytes hash(HashAlgorithm algorithm, View data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, digest(algorithm), nullptr);
    out.resize(size);
    return out;
}

SecretBytes prf(HashAlgorithm algorithm, View key, View data) {
    SecretBytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    static const std::uint8_t kEmpty = 0;
    HMAC(digest(algorithm), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
         data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &size);
    out.resize(size);
    return out;
}

bool random_bytes(Bytes& out, std::size_t count) {
    Bytes fresh(count);
    if (count != 0 && RAND_bytes(fresh.data(), static_cast<int>(count)) != 1)
        return false;
    out = std::move(fresh);
    return true;
}

std::optional<Bytes> cbc_encrypt(CipherAlgorithm algorithm, View key, Bytes& iv, View plain) {
    return cbc(algorithm, key, iv, plain, true);
}

std::optional<Bytes> cbc_decrypt(CipherAlgorithm algorithm, View key, Bytes& iv, View cipher_text) {
    return cbc(algorithm, key, iv, cipher_text, false);
}

struct DiffieHellman::State {
    Bn prime;
    Bn generator;
    Bn exponent;
};

DiffieHellman::DiffieHellman(DhGroup group) : state_(std::make_unique<State>()) {
    state_->prime.reset(group == DhGroup::Modp768 ? BN_get_rfc2409_prime_768(nullptr)
                                                  : BN_get_rfc2409_prime_1024(nullptr));
    state_->generator.reset(BN_new());
    state_->exponent.reset(BN_secure_new());
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_secure_new());
    Bn value(BN_new());
    if (!state_->prime || !state_->generator || !state_->exponent || !context || !value ||
        BN_set_word(state_->generator.get(), 2) != 1 ||
        BN_priv_rand(state_->exponent.get(), kExponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_mod_exp_mont_consttime(value.get(), state_->generator.get(), state_->exponent.get(),
                                  state_->prime.get(), context.get(), nullptr) != 1)
        return;
    public_value_.resize(prime_size());
    BN_bn2binpad(value.get(), public_value_.data(), static_cast<int>(public_value_.size()));
}

DiffieHellman::~DiffieHellman() = default;

std::size_t DiffieHellman::prime_size() const {
    return state_->prime ? static_cast<std::size_t>(BN_num_bytes(state_->prime.get())) : 0;
}

Result DiffieHellman::shared_secret(View peer, SecretBytes& out) const {
    if (!ok())
        return result::CryptoFailure;
    if (peer.size() != prime_size())
        return result::DegenerateKeyExchange;
    Bn value(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
    Bn limit(BN_dup(state_->prime.get()));
    Bn secret(BN_secure_new());
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_secure_new());
    if (!value || !limit || !secret || !context || BN_sub_word(limit.get(), 1) != 1)
        return result::CryptoFailure;
    // 0, 1 and p-1 give away the secret; values at or above p are not group elements.
    if (BN_cmp(value.get(), BN_value_one()) <= 0 || BN_cmp(value.get(), limit.get()) >= 0)
        return result::DegenerateKeyExchange;
    if (BN_mod_exp_mont_consttime(secret.get(), value.get(), state_->exponent.get(), state_->prime.get(),
                                  context.get(), nullptr) != 1)
        return result::CryptoFailure;
    out.assign(prime_size(), 0);
    BN_bn2binpad(secret.get(), out.data(), static_cast<int>(out.size()));
    return result::Ok;
}

namespace {
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
}  // namespace

std::optional<Bytes> rsa_sign(EVP_PKEY* key, View hash_value) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    std::size_t size = 0;
    if (EVP_PKEY_sign(context.get(), nullptr, &size, hash_value.data(), hash_value.size()) != 1)
        return std::nullopt;
    Bytes signature(size);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, hash_value.data(), hash_value.size()) != 1)
        return std::nullopt;
    signature.resize(size);
    return signature;
}

bool rsa_verify(EVP_PKEY* key, View hash_value, View signature) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash_value.data(),
                           hash_value.size()) == 1;
}

}  // namespace korvell::kmp
