// A hook table of the tests' own in place of the driver's neutral one: it records every message
// the engine hands the cluster hooks, and says whether a cluster is set up.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/common/cluster.h"

namespace korvell::engine::iptest {

class ClusterRecorder {
  public:
    struct Message {
        std::uint32_t code;
        std::vector<std::uint8_t> bytes;
    };

    explicit ClusterRecorder(bool active = false) {
        messages().clear();
        is_active() = active;
        previous_ = ClusterSetHooks(&kTable);
    }
    ~ClusterRecorder() { ClusterSetHooks(previous_); }
    ClusterRecorder(const ClusterRecorder&) = delete;
    ClusterRecorder& operator=(const ClusterRecorder&) = delete;

    static std::vector<Message>& messages() {
        static std::vector<Message> all;
        return all;
    }
    std::vector<std::uint32_t> codes() const {
        std::vector<std::uint32_t> out;
        for (const auto& m : messages())
            out.push_back(m.code);
        return out;
    }

  private:
    static bool& is_active() {
        static bool active = false;
        return active;
    }
    static bool active() { return is_active(); }
    static void record(std::uint32_t code, std::span<const std::uint8_t> data) {
        messages().push_back({code, {data.begin(), data.end()}});
    }
    static constexpr ClusterHookTable kTable{active, record};
    const ClusterHookTable* previous_ = nullptr;
};

}  // namespace korvell::engine::iptest
