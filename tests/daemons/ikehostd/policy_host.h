// A stand-in host for the policy loader: 10.0.0.1 is ours and is the interface eth0.100, and
// gw.example.com resolves to `named` (read at each look-up, so that a test may move it). Shared
// keys are "encrypted" as their own bytes, so the hexadecimal text is the key's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemons/ikehostd/policy.h"

namespace korvell::ikehostd::testing {

inline constexpr std::uint32_t kStandInLocal = 0x0a000001;  // 10.0.0.1, this system

inline PolicyHost stand_in_policy_host(const std::optional<std::uint32_t>& named) {
    PolicyHost h;
    h.resolve = [&named](const std::string& name) -> std::vector<std::uint32_t> {
        if (name == "gw.example.com" && named)
            return {*named};
        return {};
    };
    h.interface_address = [](const std::string& name) -> std::optional<std::uint32_t> {
        if (name == "eth0.100")
            return kStandInLocal;
        return std::nullopt;
    };
    h.is_local = [](std::uint32_t address) { return address == kStandInLocal; };
    h.decrypt_key = [](std::span<const std::uint8_t> blob) -> std::optional<std::string> {
        if (blob.empty())
            return std::nullopt;
        return std::string(blob.begin(), blob.end());
    };
    h.dn_to_der = [](const std::string& text) -> std::optional<std::vector<std::uint8_t>> {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    h.store_shared_key = [](const Gateway&) { return true; };
    return h;
}

}  // namespace korvell::ikehostd::testing
