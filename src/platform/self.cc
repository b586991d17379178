#include "platform/self.h"

#include <unistd.h>

namespace korvell::platform {

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace korvell::platform
