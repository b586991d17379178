#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace korvell::platform {
namespace {

struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

LookupStatus failure_of(int code) {
    return code == EAI_AGAIN || code == EAI_FAIL ? LookupStatus::TemporaryFailure
                                                 : LookupStatus::FinalFailure;
}

}  // namespace

NameLookup lookup_name(const std::string& name) {
    NameLookup result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one answer an address, not one a socket type
    addrinfo* raw = nullptr;
    const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
    if (code != 0) {
        result.status = failure_of(code);
        return result;
    }
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in address{};
        std::memcpy(&address, entry->ai_addr, sizeof address);
        result.addresses.push_back(address.sin_addr.s_addr);
    }
    result.status = result.addresses.empty() ? LookupStatus::FinalFailure : LookupStatus::Found;
    return result;
}

AddressLookup lookup_address(std::uint32_t address_network_order) {
    AddressLookup result;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = address_network_order;
    char host[NI_MAXHOST] = {};
    const int code = ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host,
                                   sizeof host, nullptr, 0, NI_NAMEREQD);
    if (code != 0) {
        result.status = failure_of(code);
        return result;
    }
    result.status = LookupStatus::Found;
    result.name = host;
    return result;
}

}  // namespace korvell::platform
