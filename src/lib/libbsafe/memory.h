// The memory calls that the cipher library takes from its host. Installed once, before the library
// allocates anything, they give every program one allocator with the kit's rules: a request of 0 bytes
// gets 1, a null block resizes as a new one.
#pragma once

#include <cstddef>

namespace korvell::bsafe {

void* kit_allocate(std::size_t size);
// A null block allocates; a size of 0 becomes 1. On failure the old block stays valid and nullptr is
// returned, since the cipher library goes on using it.
void* kit_resize(void* block, std::size_t size);
void kit_free(void* block);

// Hands the three calls to the cipher library. Call first thing in main(), before the library
// allocates; false when it refuses them.
bool install_kit_memory();

}  // namespace korvell::bsafe
