#include "lib/libbsafe/memory.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstring>

#include "lib/libbsafe/cipher.h"

namespace korvell::bsafe {
namespace {

// Before main(), as a program does first thing.
const bool installed = install_kit_memory();

TEST(KitMemory, IsTakenByTheCipherLibraryWhenInstalledFirst) {
    EXPECT_TRUE(installed);
    // The library now allocates through the kit calls; a cipher run must still work.
    const std::uint8_t key[kDesKeySize] = {1, 35, 69, 103, 137, 171, 205, 239};
    const std::uint8_t iv[kDesBlock] = {};
    std::uint8_t data[16] = "korvell, twice";
    std::uint8_t copy[16];
    std::memcpy(copy, data, sizeof data);
    ASSERT_EQ(bsafe_des_cbc(data, data, sizeof data, key, iv, Direction::Encrypt), 0);
    EXPECT_NE(std::memcmp(copy, data, sizeof data), 0);
    ASSERT_EQ(bsafe_des_cbc(data, data, sizeof data, key, iv, Direction::Decrypt), 0);
    EXPECT_EQ(std::memcmp(copy, data, sizeof data), 0);
    CRYPTO_malloc_fn allocate = nullptr;
    CRYPTO_realloc_fn resize = nullptr;
    CRYPTO_free_fn release = nullptr;
    CRYPTO_get_mem_functions(&allocate, &resize, &release);
    EXPECT_NE(allocate, &CRYPTO_malloc);
    EXPECT_NE(release, &CRYPTO_free);
}

TEST(KitMemory, GivesABlockForZeroBytesAndResizesANullBlockAsANewOne) {
    void* empty = kit_allocate(0);
    EXPECT_NE(empty, nullptr);
    void* fresh = kit_resize(nullptr, 0);
    ASSERT_NE(fresh, nullptr);
    void* grown = kit_resize(fresh, 64);
    ASSERT_NE(grown, nullptr);
    std::memset(grown, 0xA5, 64);
    kit_free(grown);
    kit_free(empty);
    kit_free(nullptr);
}

}  // namespace
}  // namespace korvell::bsafe
