#include "lib/libbsafe/memory.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace korvell::bsafe {

namespace {

std::size_t at_least_one(std::size_t size) {
    return size == 0 ? 1 : size;
}

void* allocate_for_library(std::size_t size, const char*, int) {
    return kit_allocate(size);
}
void* resize_for_library(void* block, std::size_t size, const char*, int) {
    return kit_resize(block, size);
}
void free_for_library(void* block, const char*, int) {
    kit_free(block);
}

}  // namespace

void* kit_allocate(std::size_t size) {
    return std::malloc(at_least_one(size));
}

void* kit_resize(void* block, std::size_t size) {
    if (block == nullptr)
        return kit_allocate(size);
    return std::realloc(block, at_least_one(size));
}

void kit_free(void* block) {
    std::free(block);
}

bool install_kit_memory() {
    return CRYPTO_set_mem_functions(allocate_for_library, resize_for_library, free_for_library) == 1;
}

}  // namespace korvell::bsafe
