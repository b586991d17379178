#include "mobile/vpnconsole/core/tunnel_rules.h"

#include <arpa/inet.h>

#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"

namespace korvell::console {
namespace {

namespace alg = vantaapi::alg;
namespace rc = vantaapi::rc;

struct Name {
    std::uint8_t value;
    Str text;
};

QString name_of(std::uint8_t value, std::initializer_list<Name> names) {
    for (const auto& name : names)
        if (name.value == value)
            return gui_text(name.text);
    return gui_text(Str::AnyText);
}

// The library's result for a network address with host bits (it has no name of its own).
constexpr unsigned kBadNetworkAddress = 105;

constexpr std::uint32_t kClassA = 0xFF000000u;
constexpr std::uint32_t kClassB = 0xFFFF0000u;
constexpr std::uint32_t kClassC = 0xFFFFFF00u;

}  // namespace

QString hash_text(std::uint8_t value) {
    return name_of(value,
                   {{alg::None, Str::NoneText}, {alg::First, Str::Md5Text}, {alg::Second, Str::Sha1Text}});
}
QString cipher_text(std::uint8_t value) {
    return name_of(value, {{alg::None, Str::NoneText},
                           {alg::First, Str::DesText},
                           {alg::Second, Str::TripleDesText},
                           {alg::Aes128, Str::AesText},
                           {alg::Aes192, Str::AesStrongText},
                           {alg::Aes256, Str::AesVeryStrongText}});
}
QString compression_text(std::uint8_t value) {
    return name_of(value,
                   {{alg::None, Str::NoneText}, {alg::First, Str::LzsText}, {alg::Second, Str::DeflateText}});
}
QString group_text(std::uint8_t value) {
    return name_of(
        value, {{alg::None, Str::NoneText}, {alg::First, Str::Group1Text}, {alg::Second, Str::Group2Text}});
}
QString mode_text(std::uint8_t mode) {
    return gui_text(mode == 0 ? Str::TunnelMode : Str::TransportMode);
}
QString protocol_text(bool use_ah) {
    return gui_text(use_ah ? Str::AhText : Str::EspText);
}
QString tunnel_state_text(std::uint8_t state) {
    switch (state) {
        case vantaapi::tunnel_state::Enabled:
            return gui_text(Str::TunnelConnected);
        case vantaapi::tunnel_state::EnabledHere:
            return gui_text(Str::TunnelOnDemand);
        default:
            return gui_text(Str::TunnelDisconnected);
    }
}
QString policy_name_text(const VantaSecureTunnel& tunnel) {
    const QString name = field_qstring(tunnel.vpn.name);
    return name.isEmpty() ? gui_text(Str::CustomPolicy) : name;
}

TunnelSummary summarize(const VantaVpnPolicy& policy, bool hide_algorithms) {
    TunnelSummary s;
    const QString any = gui_text(Str::AnyText);
    s.protocol = protocol_text(!hide_algorithms && policy.useAH != 0);
    s.mode = hide_algorithms ? mode_text(0) : mode_text(policy.mode);
    s.hash = hide_algorithms ? any : hash_text(policy.auth);
    s.cipher = hide_algorithms ? any : cipher_text(policy.enc);
    s.compression = hide_algorithms ? any : compression_text(policy.compression);
    s.group = hide_algorithms ? any : group_text(policy.group);
    s.volume = QString::number(policy.volumeTimeout);
    s.lifetime = QString::number(policy.lifeTimeout);
    s.inactivity = QString::number(policy.inactivityTimeout);
    return s;
}

std::uint32_t automatic_mask(std::uint32_t address, std::uint32_t current_mask) {
    const std::uint32_t first = address >> 24;
    std::uint32_t mask = current_mask | (first < 128 ? kClassA : first < 192 ? kClassB : kClassC);
    if ((address & ~mask) != 0)
        for (int shift = 0; shift < 32; shift += 8)
            if (((address >> shift) & 0xFF) != 0)
                mask |= 0xFFu << shift;
    return mask;
}

void TunnelList::load(Api& api, const char* gateway) {
    items_.clear();
    for (const auto& tunnel : list_tunnels(api, gateway))
        items_.push_back({tunnel, false});
}

std::optional<Str> TunnelList::modify(Api& api, std::size_t index, const VantaSecureTunnel& tunnel) {
    if (index >= items_.size())
        return std::nullopt;
    Item& item = items_[index];
    if (!item.is_new) {
        VantaSecureTunnel old = item.tunnel;
        VantaSecureTunnel edited = tunnel;
        if (api.ModifySecureTunnel(&old, &edited) != rc::Success)
            return Str::TunnelModifyFailed;
    }
    item.tunnel = tunnel;
    return std::nullopt;
}

std::optional<Str> TunnelList::remove(Api& api, std::size_t index) {
    if (index >= items_.size())
        return std::nullopt;
    if (!items_[index].is_new) {
        VantaSecureTunnel tunnel = items_[index].tunnel;
        if (api.RemoveSecureTunnel(&tunnel) != rc::Success)
            return Str::TunnelRemoveFailed;
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    return std::nullopt;
}

void TunnelList::drop_for_download(Api& api, const char* gateway) {
    std::vector<Item> kept;
    for (const auto& tunnel : list_tunnels(api, gateway)) {
        VantaSecureTunnel removed = tunnel;
        if (tunnel.state != vantaapi::tunnel_state::Enabled &&
            api.RemoveSecureTunnel(&removed) == rc::Success)
            continue;
        kept.push_back({tunnel, false});
    }
    for (const auto& item : items_)
        if (item.is_new)
            kept.push_back(item);
    items_ = std::move(kept);
}

std::vector<Str> TunnelList::commit(Api& api, const char* gateway) {
    std::vector<Str> failures;
    for (auto& item : items_) {
        if (!item.is_new)
            continue;
        // The gateway's address may have changed since the tunnel was entered.
        set_field_text(item.tunnel.gateway,
                       std::string_view(gateway, strnlen(gateway, vantaapi::kAddressSize)));
        VantaSecureTunnel tunnel = item.tunnel;
        switch (api.AddSecureTunnel(&tunnel)) {
            case rc::Success:
                item.is_new = false;
                continue;
            case rc::TunnelDefined:
                failures.push_back(Str::TunnelDefined);
                break;
            case rc::BadNetmask:
                failures.push_back(Str::InvalidMask);
                break;
            case kBadNetworkAddress:
                failures.push_back(Str::InvalidNetwork);
                break;
            default:
                failures.push_back(Str::TunnelAddFailed);
                break;
        }
    }
    return failures;
}

}  // namespace korvell::console
