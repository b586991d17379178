#include "driver/winnt/support/edge.h"

#include <memory>

namespace korvell::ndis {

namespace {
std::unique_ptr<EdgeState>& state() {
    static auto edge = std::make_unique<EdgeState>();
    return edge;
}
}  // namespace

EdgeState& Edge() {
    return *state();
}

void EdgeReset() {
    state() = std::make_unique<EdgeState>();
}

}  // namespace korvell::ndis
