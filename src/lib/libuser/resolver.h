// Name resolution through one cache a process (answers and failures are kept for a set time),
// this machine's host name, and the strict dotted-address parser.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string_view>

#include "platform/resolver.h"

namespace korvell::user {

inline constexpr std::size_t kHostNameBufferSize = 257;

// The IPv4 addresses of the name, at most addresses.size() of them, in the resolver's order;
// the number copied. A dotted address gives itself without the cache.
int cache_gethostbyname(const char* name, std::span<std::uint32_t> addresses);
// The host name of the address (network order), cut to fit and terminated: 1, or 0 when it has
// none (the buffer is then untouched).
int cache_gethostbyaddr(const std::uint32_t* address, std::span<char> name);
// This machine's host name, cut to fit and terminated: 0 or -1.
int getmyhostname(std::span<char> buffer);
// Strict dotted address: four parts of decimal, octal (0...) or hexadecimal (0x...) digits,
// each at most 255, optionally followed by white space. 1 and the address in network order,
// or 0.
int inet_aton(const char* text, std::uint32_t* address);

// What the cache asks of the system; a test replaces it to count and script lookups.
struct ResolverBackend {
    std::function<platform::NameLookup(const std::string&)> name;
    std::function<platform::AddressLookup(std::uint32_t)> address;
};
// Empties both caches, forgets the settings and the host name, and sets the backend (the
// system resolver when empty).
void resolver_reset(ResolverBackend backend = {});

}  // namespace korvell::user
