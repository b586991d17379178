#include "datapath.h"

#include <algorithm>
#include <array>
#include <span>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libvpn/keystore.h"
#include "lib/libvpn/tundb.h"
#include "lib/libvpn/vpncf.h"
#include "lib/libvpnapi/channel.h"

namespace korvell::scriptgw {

namespace {

constexpr std::uint32_t kKeyExchangeDaemon = 2;
constexpr std::uint32_t kTunnelDaemon = 3;
constexpr int kSendTimeout = 30;
constexpr std::uint32_t kAlways = 0x100000;  // set on every tunnel the key-exchange daemon sends
constexpr std::uint8_t kEsp = 3;
constexpr std::size_t kDesKey = 8;
constexpr std::size_t kTripleDesKeys = 3;
constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;

struct EspWord {
    std::uint8_t esp_id;
    std::uint8_t auth;
    const char* word;
};
constexpr EspWord kEspWords[] = {
    {2, 0, "ESP_DES"},      {2, 1, "ESP_DES_MD5"},   {2, 2, "ESP_DES_SHA1"},  {3, 0, "ESP_3DES"},
    {3, 1, "ESP_3DES_MD5"}, {3, 2, "ESP_3DES_SHA1"}, {11, 1, "ESP_NULL_MD5"}, {11, 2, "ESP_NULL_SHA1"},
    {12, 0, "ESP_AES"},     {12, 1, "ESP_AES_MD5"},  {12, 2, "ESP_AES_SHA1"},
};

std::size_t cipher_key_length(const Harvest& h) {
    switch (h.esp_id) {
        case 2:
            return kDesKey;
        case 3:
            return kDesKey * kTripleDesKeys;
        case 12:
            return h.key_bits / 8;
        default:
            return 0;
    }
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return "0x" + vpn::binkey_to_hex(bytes);
}

std::string seal_with_keystore(const std::string& text) {
    std::array<std::uint8_t, vpn::kKeystoreBlobMax> blob{};
    const int length = vpn::keystore_encrypt(
        blob, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (length < 0)
        return {};
    return vpn::binkey_to_hex(std::span(blob).first(static_cast<std::size_t>(length)));
}

}  // namespace

std::optional<std::string> tunnel_line(const Harvest& h, std::uint32_t handle,
                                       std::string (*seal)(const std::string& text)) {
    const auto* row = std::find_if(std::begin(kEspWords), std::end(kEspWords), [&](const EspWord& w) {
        return w.esp_id == h.esp_id && w.auth == h.auth;
    });
    if (row == std::end(kEspWords))
        return std::nullopt;
    const std::size_t cipher_length = cipher_key_length(h);
    std::string line = std::to_string(handle) + " 2 0 - " + dotted(h.local_gateway) + " " +
                       dotted(h.remote_gateway) + " 0 " + (h.transport ? "TRANSPORT" : "TUNNEL") + " - - - -";
    // The inbound group comes first, naming the local network; then the outbound one.
    for (const std::uint32_t direction : {1u, 0u}) {
        const auto sa = std::find_if(h.sas.begin(), h.sas.end(), [&](const HarvestedSa& s) {
            return s.protocol == kEsp && s.direction == direction;
        });
        if (sa == h.sas.end() || sa->keys.size() < cipher_length)
            return std::nullopt;
        const std::span<const std::uint8_t> keys(sa->keys);
        const auto cipher = keys.first(cipher_length);
        const auto auth = keys.subspan(cipher_length);
        const Network& network = direction == 1 ? h.local : h.remote;
        const std::uint32_t mask = h.transport ? kAllOnes : network.mask;
        line += " " + dotted(network.address) + " " + dotted(mask) + " AH_NONE 0 " +
                (auth.empty() ? std::string("-") : seal(hex(auth))) + " " + row->word + " " +
                std::to_string(sa->spi);
        if (h.esp_id == 3) {
            for (std::size_t i = 0; i < kTripleDesKeys; ++i)
                line += " " + seal(hex(cipher.subspan(i * kDesKey, kDesKey)));
        } else {
            line += " " + (cipher.empty() ? std::string("-") : seal(hex(cipher)));
        }
    }
    return line;
}

bool DataPath::start() {
    user::initlibuser();
    vpnapi::vpncomm_reset(kKeyExchangeDaemon);
    vpnapi::channel().config_number = [](std::string_view key) -> std::optional<int> {
        const int value = user::config_get_number(key, -1);
        return value > 0 ? std::optional<int>(value) : std::nullopt;
    };
    if (vpnapi::vpncomm_init_ports() != 1)
        return false;
    auto conn = vpnapi::vpncomm_alloc();
    const bool cleared =
        vpnapi::vpncomm_send_delete_all(&conn, kTunnelDaemon, kSendTimeout, true) == vpnapi::kOk;
    return cleared;
}

std::uint32_t DataPath::add(const Harvest& harvest, bool udp) {
    const auto line = tunnel_line(harvest, ++handle_, seal_with_keystore);
    if (!line)
        return 0;
    auto tunnel = vpn::vpncf_parse_line(*line, static_cast<int>(handle_), 0);
    if (!tunnel)
        return 0;
    vpn::TunnelIdCounter counter{counter_};
    const std::uint32_t id = vpn::tunnel_id_alloc(counter, kKeyExchangeDaemon, [this](std::uint32_t v) {
        return std::find(ids_.begin(), ids_.end(), v) != ids_.end();
    });
    counter_ = counter.counter;
    if (id == 0)
        return 0;
    tunnel->record.tunnel_id = id;
    tunnel->record.flags = tunnel->record.flags | vpn::flag::OwnedHere | kAlways;
    if (udp)
        tunnel->record.mode = static_cast<std::uint16_t>(vpn::TunnelMode::Udp);
    auto conn = vpnapi::vpncomm_alloc();
    if (vpnapi::vpncomm_send_add(&conn, kTunnelDaemon, id, *tunnel, kSendTimeout, true) != vpnapi::kOk)
        return 0;
    ids_.push_back(id);
    return id;
}

}  // namespace korvell::scriptgw
