// Facts about the running process.
#pragma once

#include <cstdint>

namespace korvell::platform {

std::uint32_t current_process_id();

}  // namespace korvell::platform
