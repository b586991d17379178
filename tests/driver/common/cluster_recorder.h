// A hook table of the tests' own in place of the driver's neutral one, a clustering kit in
// miniature: it records every message the engine hands the cluster hooks, every packet handed to
// another node and every interface change, says whether a cluster is set up, and answers the
// service routines as a kit of `nodes` nodes in which this one has the number `node`.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/common/cluster.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnstats.h"

namespace korvell::engine::iptest {

class ClusterRecorder {
  public:
    struct Message {
        std::uint32_t code;
        std::vector<std::uint8_t> bytes;
    };
    struct Forwarded {
        std::uint32_t node;
        std::vector<std::uint8_t> bytes;
    };
    struct Change {
        const Interface* interface;
        InterfaceChange change;
    };
    // What the kit answers.
    struct Kit {
        bool active = false;
        std::uint32_t nodes = 1;
        std::uint32_t node = 0;
        std::uint32_t transmit_rate = 0;
        std::uint32_t receive_rate = 0;
    };

    explicit ClusterRecorder(bool active = false) {
        messages().clear();
        forwarded().clear();
        changes().clear();
        kit() = Kit{};
        kit().active = active;
        previous_ = ClusterSetHooks(&kTable);
    }
    ~ClusterRecorder() { ClusterSetHooks(previous_); }
    ClusterRecorder(const ClusterRecorder&) = delete;
    ClusterRecorder& operator=(const ClusterRecorder&) = delete;

    static Kit& kit() {
        static Kit answers;
        return answers;
    }
    static std::vector<Message>& messages() {
        static std::vector<Message> all;
        return all;
    }
    static std::vector<Forwarded>& forwarded() {
        static std::vector<Forwarded> all;
        return all;
    }
    static std::vector<Change>& changes() {
        static std::vector<Change> all;
        return all;
    }
    std::vector<std::uint32_t> codes() const {
        std::vector<std::uint32_t> out;
        for (const auto& m : messages())
            out.push_back(m.code);
        return out;
    }

    // A connection hashes to the node given by the sum of the bytes of its addresses, ports and
    // protocol modulo the number of nodes; the answer is how far its port must move to hash here.
    static std::uint16_t adjustment(std::uint32_t source, std::uint32_t destination,
                                    std::uint16_t source_port, std::uint16_t destination_port,
                                    std::uint8_t protocol) {
        std::uint32_t sum = protocol;
        for (const std::uint32_t word :
             {source, destination, std::uint32_t{source_port}, std::uint32_t{destination_port}})
            sum += (word >> 24) + ((word >> 16) & 0xFF) + ((word >> 8) & 0xFF) + (word & 0xFF);
        const auto n = kit().nodes;
        return static_cast<std::uint16_t>((kit().node + n - sum % n) % n);
    }

  private:
    static bool active() { return kit().active; }
    static void record(std::uint32_t code, std::span<const std::uint8_t> data) {
        messages().push_back({code, {data.begin(), data.end()}});
    }
    static std::uint32_t nodes() { return kit().nodes; }
    static std::uint32_t rate(std::uint32_t, ClusterRate which, std::uint32_t) {
        return which == ClusterRate::Transmit ? kit().transmit_rate : kit().receive_rate;
    }
    static Verdict forward(VpnPacket* packet, std::uint32_t node) {
        const auto bytes = packet->bytes();
        forwarded().push_back({node, {bytes.begin(), bytes.end()}});
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    static void changed(const Interface& interface, InterfaceChange change) {
        changes().push_back({&interface, change});
    }
    static constexpr ClusterHookTable kTable{active, record, adjustment, nodes, rate, forward, changed};
    const ClusterHookTable* previous_ = nullptr;
};

// The engine as node 0 of a cluster of `nodes` for as long as this lives: the recorder's kit says
// the cluster is set up, and `Callout/Clustering` is on.
class ClusterNode : public ClusterRecorder {
  public:
    explicit ClusterNode(std::uint32_t nodes) : ClusterRecorder(true) {
        kit().nodes = nodes;
        g_callout.clustering = 1;
    }
    ~ClusterNode() { g_callout.clustering = 0; }
    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;
};

}  // namespace korvell::engine::iptest
