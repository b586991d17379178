// The crypto wrapper: DES-CBC, triple-DES EDE CBC and AES-CBC behind a few calls, on OpenSSL.
// A cipher object holds one key and one direction; every run sets its IV anew and takes whole
// blocks without padding. The one-shot calls make, run and destroy their own object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvell::bsafe {

enum class Direction { Decrypt = 0, Encrypt = 1 };

inline constexpr std::size_t kDesKeySize = 8;
inline constexpr std::size_t kTripleDesKeySize = 24;
inline constexpr std::size_t kDesBlock = 8;
inline constexpr std::size_t kAesBlock = 16;

// Results: 0 for success, or one of these.
enum Result : int {
    Ok = 0,
    BadKey = 1,      // the key length does not fit the cipher
    KitFailure = 2,  // the cipher library refused
    BadLength = 3,   // not a whole number of blocks, or a wrong IV size
};

class CipherObject {
  public:
    ~CipherObject();
    CipherObject(const CipherObject&) = delete;
    CipherObject& operator=(const CipherObject&) = delete;

    // Runs `length` bytes (whole blocks) from input to output with this IV; the two buffers may
    // be the same.
    int cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
            std::span<const std::uint8_t> iv);
    std::size_t block_size() const { return block_; }

  private:
    friend int des_setup(std::span<const std::uint8_t>, Direction, std::unique_ptr<CipherObject>&);
    friend int triple_des_setup(std::span<const std::uint8_t>, Direction, std::unique_ptr<CipherObject>&);
    friend int aes_setup(std::span<const std::uint8_t>, Direction, std::unique_ptr<CipherObject>&);
    CipherObject(void* context, std::size_t block) : context_(context), block_(block) {}

    void* context_;  // EVP_CIPHER_CTX
    std::size_t block_;
};

// Set-up calls: the object slot receives the new object; 0 or a Result.
int des_setup(std::span<const std::uint8_t> key, Direction direction, std::unique_ptr<CipherObject>& slot);
int triple_des_setup(std::span<const std::uint8_t> key, Direction direction,
                     std::unique_ptr<CipherObject>& slot);
int aes_setup(std::span<const std::uint8_t> key, Direction direction, std::unique_ptr<CipherObject>& slot);

// One-shot CBC: 0, or -1 when the cipher refused (the caller reports it).
int bsafe_des_cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
                  std::span<const std::uint8_t, kDesKeySize> key, std::span<const std::uint8_t, kDesBlock> iv,
                  Direction direction);
int bsafe_3des_cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
                   std::span<const std::uint8_t, kTripleDesKeySize> key,
                   std::span<const std::uint8_t, kDesBlock> iv, Direction direction);
int bsafe_aes_cbc(const std::uint8_t* input, std::uint8_t* output, std::size_t length,
                  std::span<const std::uint8_t> key, std::span<const std::uint8_t, kAesBlock> iv,
                  Direction direction);

}  // namespace korvell::bsafe
