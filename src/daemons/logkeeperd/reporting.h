// Where the log service's modules send their own events. The program sends them to its own log
// port like any other component; a test collects them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "lib/libuser/qovl_msg.h"

namespace korvell::logkeeper {

using Report = std::function<void(std::uint32_t msgid, std::span<const user::qovl_param> params)>;

inline void report(const Report& sink, std::uint32_t msgid,
                   std::initializer_list<user::qovl_param> params = {}) {
    if (sink)
        sink(msgid, std::span<const user::qovl_param>(params.begin(), params.size()));
}

}  // namespace korvell::logkeeper
