#include "mobile/vpnconsole/core/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "mobile/vpnconsole/core/fields.h"

namespace korvell::console {
namespace {

constexpr int kGroups = 4;
constexpr int kMaxDigits = 3;
constexpr unsigned kMaxOctet = 255;

std::optional<std::uint32_t> system_lookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

}  // namespace

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
    std::uint32_t host = 0;
    std::size_t at = 0;
    for (int group = 0; group < kGroups; ++group) {
        if (group > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        unsigned value = 0;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < kMaxDigits) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > kMaxOctet)
            return std::nullopt;
        host = (host << 8) | value;
    }
    if (at != text.size())
        return std::nullopt;
    return htonl(host);
}

HostCache::HostCache(Lookup lookup) : lookup_(lookup ? std::move(lookup) : Lookup(system_lookup)) {}

std::uint32_t HostCache::resolve(const std::string& text) {
    const auto quad = parse_dotted_quad(text);
    for (const auto& entry : entries_)
        if ((quad && entry.address == *quad) || entry.name == text)
            return entry.address;
    std::optional<std::uint32_t> address = quad;
    if (!address)
        address = lookup_(text);
    if (!address || *address == kUnresolved)
        return kUnresolved;
    entries_.push_front({*address, text.substr(0, vantaapi::kAddressSize)});
    if (entries_.size() > kLimit)
        entries_.pop_back();
    return *address;
}

bool address_taken(HostCache& cache, const std::vector<VantaSecurityGateway>& others,
                   const VantaSecurityGateway& before, const VantaSecurityGateway& edited) {
    const std::string edited_text = field_string(edited.address);
    std::uint32_t address = kUnresolved;
    if (const auto quad = parse_dotted_quad(edited_text))
        address = *quad;
    else
        address = cache.resolve(edited_text);
    for (const auto& other : others) {
        if (std::memcmp(&other, &before, sizeof other) == 0)
            continue;
        const std::string text = field_string(other.address);
        if (parse_dotted_quad(text)) {
            if (address != kUnresolved && text == dotted(address))
                return true;
        } else if (address != kUnresolved && cache.resolve(text) == address) {
            return true;
        }
    }
    return false;
}

}  // namespace korvell::console
