// What the tunnel daemon's tests share: a driver that records what it is asked, an ESP tunnel
// between a client and its gateway, and packets handed up as the driver hands them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/ip.h"
#include "lib/libvpn/keyed_hash.h"
#include "lib/libvpn/report.h"

namespace korvell::tunmgrd::test {
// Each test file has its own copy.
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kClient = 0xC0000201;   // 192.0.2.1
constexpr std::uint32_t kGateway = 0xC0000202;  // 192.0.2.2
constexpr std::uint32_t kClientNet = 0x0A010000;
constexpr std::uint32_t kGatewayNet = 0xC6336400;
constexpr std::uint32_t kStaticId = 0x05000010;

std::uint32_t raw(std::uint32_t host_order) {
    const std::uint8_t b[4] = {
        static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
        static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)};
    std::uint32_t v = 0;
    std::memcpy(&v, b, 4);
    return v;
}

struct FakeDriver : Driver {
    std::vector<std::uint32_t> codes;
    std::uint32_t refuse = 0;  // a code to refuse
    std::uint32_t control(std::uint32_t code, std::span<const std::uint8_t>) override {
        codes.push_back(code);
        return code == refuse ? 0xC0000022 : 0;
    }
    std::size_t writes = 0;
    bool write(std::span<const std::uint8_t>) override {
        ++writes;
        return true;
    }
    // Requests with an answer: what was sent, and the answer each code gets.
    std::vector<std::pair<std::uint32_t, Bytes>> sent;
    std::map<std::uint32_t, Bytes> answers;
    std::uint32_t request(std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, std::size_t& transferred) override {
        sent.emplace_back(code, Bytes(input.begin(), input.end()));
        transferred = 0;
        if (code == refuse)
            return 0xC0000001;
        const auto& answer = answers[code];
        transferred = std::min(answer.size(), output.size());
        std::copy_n(answer.begin(), transferred, output.begin());
        return 0;
    }
};

struct Events {
    std::vector<std::uint32_t> seen;
    vpn::ReportSink previous;
    Events() {
        previous = vpn::set_report_sink(
            [this](std::uint32_t id, std::span<const user::qovl_param>) { seen.push_back(id); });
    }
    ~Events() { vpn::set_report_sink(previous); }
    bool saw(msg::Id id) const { return std::find(seen.begin(), seen.end(), id.value) != seen.end(); }
};

// A tunnel of ESP with AES-128 and HMAC-SHA-1 whose direction 1 comes from the gateway and
// direction 2 goes to it: the order opposite to vpn.cf's, which an Add may carry.
std::unique_ptr<vpn::Tunnel> esp_tunnel(std::uint32_t id = kStaticId, std::uint32_t flags = flag::Owned) {
    auto t = std::make_unique<vpn::Tunnel>();
    t->record.tunnel_id = id;
    t->record.flags = flags;
    t->record.transform_option = vpn::kOptionSequenceNumbers;
    for (std::size_t d = 0; d < 2; ++d) {
        auto& sa = t->direction(d);
        sa.local_gateway = d == 0 ? kGateway : kClient;
        sa.remote_gateway = d == 0 ? kClient : kGateway;
        sa.network = d == 0 ? kClientNet : kGatewayNet;
        sa.mask = d == 0 ? 0xFFFF0000 : 0xFFFFFF00;
        sa.tunnel_type = 32;
        sa.esp_type = 12;
        sa.esp_header_length = 24;
        vpn::EspAesSha1Block b{};
        b.spi = d == 0 ? 0x1001 : 0x1002;
        b.method = vpn::method::AesAuth | vpn::kMethodStateFilled;
        b.key_length = 16;
        b.auth_key_length = 20;
        for (std::size_t i = 0; i < 16; ++i)
            b.key[i] = static_cast<std::uint8_t>(d * 64 + i);
        for (std::size_t i = 0; i < 20; ++i)
            b.auth_key[i] = static_cast<std::uint8_t>(0xA0 + d * 16 + i);
        vpn::hmac_sha1_precompute(std::span(b.auth_key).first(20), b.inner, b.outer);
        t->blocks[d].esp = vpn::make_block(b);
    }
    return t;
}

struct End {
    FakeDriver driver;
    Daemon daemon;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;  // destination, tunnel id
    std::mutex requests_mutex;
    explicit End(std::uint32_t local, Settings s = {}) : daemon(s) {
        daemon.driver = &driver;
        daemon.is_local = [local](std::uint32_t address) { return address == raw(local); };
        daemon.send_request = [this](std::uint32_t destination, vpnapi::MessageType type, std::uint32_t id) {
            EXPECT_EQ(type, vpnapi::MessageType::Rekey);
            std::lock_guard hold(requests_mutex);
            requests.emplace_back(destination, id);
            return 0;
        };
    }
};

Bytes inner(std::size_t payload, std::uint32_t src = kClientNet | 5, std::uint32_t dst = kGatewayNet | 9) {
    Bytes p(20 + payload, 0x61);
    p[0] = 0x45;
    vpn::ip::put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
    }
    vpn::ip::set_header_checksum(std::span(p).first(20));
    return p;
}

// Hands a packet to the daemon as the driver would; the result without its header.
std::optional<Bytes> hand_up(Daemon& d, vpn::PacketCommand command, std::uint32_t tunnel_id,
                             const Bytes& packet, std::uint32_t sequence = 1) {
    auto buffer = std::make_unique<PacketBuffer>();
    auto area = buffer->read_area();
    vpn::VpnPacketHeader h{};
    h.command = static_cast<std::uint8_t>(command);
    h.tunnel_id = tunnel_id;
    h.sequence = sequence;
    std::memcpy(area.data(), &h, sizeof h);
    std::copy(packet.begin(), packet.end(), area.begin() + kPacketHeader);
    const auto out = d.packet_input(*buffer, kPacketHeader + packet.size());
    if (!out)
        return std::nullopt;
    EXPECT_EQ((*out)[4], static_cast<std::uint8_t>(command));
    return Bytes(out->begin() + kPacketHeader, out->end());
}

}  // namespace
}  // namespace korvell::tunmgrd::test
