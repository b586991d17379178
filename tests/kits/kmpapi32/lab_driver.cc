// A small IKE peer over the kit for the lab: phase 1 and quick mode against the emulated gateway,
// in either role. It prints every harvested SA with its key bytes, for comparison with the
// gateway's kernel state; it is a test tool, never installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kits/kmpapi32/first_choice.h"
#include "kits/kmpapi32/kmpapi32.h"

namespace kmp = korvell::kmp;

namespace {

constexpr std::uint16_t kIkePort = 500;
constexpr int kTimeoutMs = 2000;
constexpr int kRetries = 8;

struct Options {
    std::string mode = "aggressive";
    std::string role = "initiator";
    std::string profile, password, key_file, psk;
    std::string local_id, remote_id;
    std::string gateway = "192.0.2.1";
    bool signatures = false;
    int pfs = 0;
    bool quick_initiator = true;
    int quick_responder = 0;  // quick modes to answer after ours
    std::string cipher = "3des";
    std::string phase1 = "3des-sha1-modp1024";
    bool ipcomp = false;
    bool ah = false;
};

kmp::Buffer* buffer_of(const void* data, std::size_t size) {
    kmp::Buffer* buffer = nullptr;
    kmp::IKMPAllocateBuffer(&buffer);
    kmp::IKMPCopyBuffer(buffer, data, static_cast<std::uint32_t>(size));
    return buffer;
}

// "ip:1.2.3.4", "net:198.51.100.0/24", "fqdn:name", "dn:" (the certificate's subject).
kmp::Identity identity_of(const std::string& text) {
    kmp::Identity id;
    const auto colon = text.find(':');
    const std::string kind = text.substr(0, colon), value = text.substr(colon + 1);
    if (kind == "ip") {
        in_addr address{};
        inet_pton(AF_INET, value.c_str(), &address);
        id.type = kmp::id_type::Ipv4Address;
        id.data = buffer_of(&address, 4);
    } else if (kind == "net") {
        const auto slash = value.find('/');
        in_addr address{};
        inet_pton(AF_INET, value.substr(0, slash).c_str(), &address);
        const int bits = std::stoi(value.substr(slash + 1));
        const std::uint32_t mask = bits == 0 ? 0 : htonl(~0u << (32 - bits));
        std::uint8_t data[8];
        std::memcpy(data, &address, 4);
        std::memcpy(data + 4, &mask, 4);
        id.type = kmp::id_type::Ipv4Subnet;
        id.data = buffer_of(data, 8);
    } else if (kind == "dn") {
        id.type = kmp::id_type::DerAsn1Dn;
        id.data = buffer_of(nullptr, 0);
    } else {
        id.type = kmp::id_type::Fqdn;
        id.data = buffer_of(value.data(), value.size());
    }
    return id;
}

kmp::AttributeList* attributes(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> items) {
    kmp::AttributeList* list = nullptr;
    kmp::IKMPCreateAttributeList(&list);
    for (const auto& [type, value] : items)
        kmp::IKMPAddAttributeToList(list, 1, type, value, nullptr);
    return list;
}

class Peer {
  public:
    Peer(int socket, sockaddr_in gateway) : socket_(socket), gateway_(gateway) {}

    void send(kmp::Buffer* packet) {
        last_.assign(kmp::IKMPBufferData(packet),
                     kmp::IKMPBufferData(packet) + kmp::IKMPBufferLength(packet));
        if (!last_.empty())
            sendto(socket_, last_.data(), last_.size(), 0, reinterpret_cast<const sockaddr*>(&gateway_),
                   sizeof(gateway_));
    }

    // The next datagram into the packet buffer, resending our last one while none comes.
    bool receive(kmp::Buffer* packet, bool resend) {
        for (int attempt = 0; attempt < kRetries; ++attempt) {
            pollfd ready{socket_, POLLIN, 0};
            if (poll(&ready, 1, kTimeoutMs) == 1) {
                std::uint8_t datagram[65536];
                const ssize_t size = recv(socket_, datagram, sizeof(datagram), 0);
                if (size <= 0)
                    return false;
                kmp::IKMPCopyBuffer(packet, datagram, static_cast<std::uint32_t>(size));
                return true;
            }
            if (resend && !last_.empty())
                sendto(socket_, last_.data(), last_.size(), 0, reinterpret_cast<const sockaddr*>(&gateway_),
                       sizeof(gateway_));
        }
        return false;
    }

  private:
    int socket_;
    sockaddr_in gateway_;
    std::vector<std::uint8_t> last_;
};

void print_keys(kmp::PeerContext* context, kmp::NegotiatedList* negotiated) {
    std::uint32_t count = 0;
    kmp::IKMPGetNegListCount(negotiated, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        kmp::NegotiatedItem item;
        kmp::IKMPGetNegListItem(negotiated, i, &item);
        kmp::Buffer* keys = nullptr;
        kmp::IKMPAllocateBuffer(&keys);
        kmp::IKMPGetAttribute(context, item.direction, item.protocol, kmp::kSelectorKeyBytes, &item.spi,
                              keys);
        std::string hex;
        for (std::uint32_t b = 0; b < kmp::IKMPBufferLength(keys); ++b) {
            char digits[3];
            std::snprintf(digits, sizeof(digits), "%02x", kmp::IKMPBufferData(keys)[b]);
            hex += digits;
        }
        std::printf("SA protocol=%u direction=%u spi=%08x keys=%s\n", item.protocol, item.direction,
                    ntohl(item.spi), hex.c_str());
        kmp::IKMPRemoveSA(context, item.id.data(), item.direction, item.protocol);
        kmp::IKMPReleaseBuffer(&keys);
    }
    std::fflush(stdout);
}

int fail(const char* what, kmp::Result result) {
    std::printf("FAIL %s %d %s\n", what, result, kmp::IKMPGetErrString(result));
    return 1;
}

// Runs exchanges until one ends in one of the awaited statuses; the others go on.
int run_until(Peer& peer, kmp::PeerContext* context, kmp::Buffer* packet, kmp::NegotiatedList* negotiated,
              kmp::Exchange& exchange, std::initializer_list<kmp::Status> awaited, bool resend) {
    while (true) {
        if (!peer.receive(packet, resend))
            return fail("timeout", kmp::result::ExchangeFailed);
        kmp::Status status{};
        const kmp::Result result = kmp::IKMPReceive(context, packet, negotiated, &status, &exchange);
        std::printf("status %u result %d\n", static_cast<unsigned>(status), result);
        std::fflush(stdout);
        if (kmp::failed(result))
            return fail("receive", result);
        if (kmp::IKMPBufferLength(packet) != 0)
            peer.send(packet);
        if (status == kmp::Status::QuickDone || status == kmp::Status::QuickDoneResponder)
            print_keys(context, negotiated);
        for (const kmp::Status wanted : awaited)
            if (status == wanted)
                return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--mode")
            options.mode = value;
        else if (key == "--role")
            options.role = value;
        else if (key == "--profile")
            options.profile = value;
        else if (key == "--password")
            options.password = value;
        else if (key == "--key-file")
            options.key_file = value;
        else if (key == "--psk")
            options.psk = value;
        else if (key == "--local-id")
            options.local_id = value;
        else if (key == "--remote-id")
            options.remote_id = value;
        else if (key == "--auth")
            options.signatures = value == "rsa";
        else if (key == "--pfs")
            options.pfs = std::stoi(value);
        else if (key == "--quick-initiator")
            options.quick_initiator = value == "yes";
        else if (key == "--quick-responder")
            options.quick_responder = std::stoi(value);
        else if (key == "--phase1")
            options.phase1 = value;
        else if (key == "--cipher")
            options.cipher = value;
        else if (key == "--ah")
            options.ah = value == "yes";
        else if (key == "--ipcomp")
            options.ipcomp = value == "yes";
    }
    kmp::Session* session = nullptr;
    if (const kmp::Result result =
            kmp::IKMPLogin(&session, options.profile, options.password, "", 1, 0xEFFFFFFF, 0);
        kmp::failed(result) && !kmp::IKMPQueryLogWarning(result))
        return fail("login", result);
    const kmp::Identity local = identity_of(options.local_id);
    const kmp::Identity remote = identity_of(options.remote_id);
    if (!options.psk.empty()) {
        kmp::Buffer* key = buffer_of(options.psk.data(), options.psk.size());
        const std::string name = options.remote_id.substr(options.remote_id.find(':') + 1);
        if (const kmp::Result result = kmp::IKMPPutProtectedKey(options.key_file, name, "lab", 0, key);
            kmp::failed(result))
            return fail("key", result);
        kmp::IKMPReleaseBuffer(&key);
    }
    kmp::PeerContext* context = nullptr;
    if (const kmp::Result result =
            kmp::IKMPCreatePeerCxt(&context, session, &local, &remote, options.key_file, "lab",
                                   kmp::accept_any_identity, kmp::answer_first_choice);
        kmp::failed(result))
        return fail("context", result);

    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(kIkePort);
    if (bind(udp, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0)
        return fail("bind", kmp::result::BadArgument);
    sockaddr_in gateway{};
    gateway.sin_family = AF_INET;
    gateway.sin_port = htons(kIkePort);
    inet_pton(AF_INET, options.gateway.c_str(), &gateway.sin_addr);
    Peer peer(udp, gateway);

    kmp::Buffer* packet = nullptr;
    kmp::IKMPAllocateBuffer(&packet);
    kmp::NegotiatedList* negotiated = nullptr;
    kmp::IKMPCreateNegProposalList(&negotiated);
    kmp::Exchange exchange{};
    kmp::Status status{};

    if (options.role == "initiator") {
        // "3des-sha1-modp1024" or "des-md5-modp768" and their mixtures.
        const std::uint32_t cipher = options.phase1.rfind("3des", 0) == 0 ? 5 : 1;
        const std::uint32_t hash = options.phase1.find("md5") != std::string::npos ? 1 : 2;
        const std::uint32_t group = options.phase1.find("modp768") != std::string::npos ? 1 : 2;
        kmp::AttributeList* phase1 = attributes(
            {{1, cipher}, {2, hash}, {3, options.signatures ? 3u : 1u}, {4, group}, {11, 1}, {12, 28800}});
        kmp::TransformList* transforms = nullptr;
        kmp::IKMPCreateTransformList(&transforms);
        kmp::IKMPAddTransformAttributesToList(transforms, 1, phase1, nullptr);
        kmp::ProposalList* request = nullptr;
        kmp::IKMPCreateRequestProposalList(&request);
        kmp::IKMPAddProposalToRequestList(request, kmp::protocol::Isakmp, nullptr, 0, 1, transforms);
        const auto mode = options.mode == "main" ? kmp::ExchangeMode::Main : kmp::ExchangeMode::Aggressive;
        if (const kmp::Result result =
                kmp::IKMPInitiateISAKMPSA(context, request, mode, packet, &status, &exchange);
            kmp::failed(result))
            return fail("initiate", result);
        peer.send(packet);
        if (run_until(peer, context, packet, negotiated, exchange, {kmp::Status::Phase1Done}, true) != 0)
            return 1;
    } else {
        std::printf("READY\n");
        std::fflush(stdout);
        if (run_until(peer, context, packet, negotiated, exchange, {kmp::Status::Phase1DoneResponder},
                      false) != 0)
            return 1;
    }
    std::printf("PHASE1 done\n");
    std::fflush(stdout);

    if (options.quick_initiator) {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> items = {{1, 1}, {2, 3600}, {4, 1}, {5, 2}};
        if (options.pfs != 0)
            items.push_back({3, static_cast<std::uint32_t>(options.pfs)});
        kmp::AttributeList* esp = nullptr;
        kmp::IKMPCreateAttributeList(&esp);
        for (const auto& [type, value] : items)
            kmp::IKMPAddAttributeToList(esp, 1, type, value, nullptr);
        constexpr std::uint8_t kEspAes = 12, kEspDes = 2, kEsp3Des = 3, kEspNull = 11, kDeflate = 2;
        constexpr std::uint16_t kKeyLength = 6;
        std::uint8_t transform_id = kEsp3Des;
        if (options.cipher == "aes") {
            transform_id = kEspAes;
            kmp::IKMPAddAttributeToList(esp, 1, kKeyLength, 128, nullptr);
        } else if (options.cipher == "des") {
            transform_id = kEspDes;
        } else if (options.cipher == "null") {
            transform_id = kEspNull;
        }
        kmp::TransformList* transforms = nullptr;
        kmp::IKMPCreateTransformList(&transforms);
        kmp::IKMPAddTransformAttributesToList(transforms, transform_id, esp, nullptr);
        kmp::ProposalList* request = nullptr;
        kmp::IKMPCreateRequestProposalList(&request);
        if (options.ah) {
            // AH alone, with HMAC-SHA1.
            constexpr std::uint8_t kAhSha = 3;
            kmp::AttributeList* ah = attributes({{1, 1}, {2, 3600}, {4, 1}, {5, 2}});
            kmp::IKMPEmptyTransformList(transforms);
            kmp::IKMPAddTransformAttributesToList(transforms, kAhSha, ah, nullptr);
            kmp::IKMPAddProposalToRequestList(request, kmp::protocol::Ah, nullptr, 0, 1, transforms);
        } else {
            kmp::IKMPAddProposalToRequestList(request, kmp::protocol::Esp, nullptr, 0, 1, transforms);
        }
        if (options.ipcomp) {
            kmp::AttributeList* compression = attributes({{1, 1}, {2, 3600}, {4, 1}});
            kmp::TransformList* deflate = nullptr;
            kmp::IKMPCreateTransformList(&deflate);
            kmp::IKMPAddTransformAttributesToList(deflate, kDeflate, compression, nullptr);
            kmp::IKMPAddProposalToRequestList(request, kmp::protocol::Ipcomp, nullptr, 0, 1, deflate);
        }
        const kmp::Identity proxy_local = identity_of("ip:192.0.2.2");
        const kmp::Identity proxy_remote = identity_of("net:198.51.100.0/24");
        if (const kmp::Result result = kmp::IKMPInitiateProtocolSA(
                context, request, &exchange, &proxy_local, &proxy_remote, packet, &status, negotiated);
            kmp::failed(result))
            return fail("quick", result);
        peer.send(packet);
        if (run_until(peer, context, packet, negotiated, exchange, {kmp::Status::QuickDone}, true) != 0)
            return 1;
    }
    for (int i = 0; i < options.quick_responder; ++i) {
        std::printf("WAITING quick\n");
        std::fflush(stdout);
        if (run_until(peer, context, packet, negotiated, exchange, {kmp::Status::QuickDoneResponder},
                      false) != 0)
            return 1;
    }
    std::printf("DONE\n");
    kmp::IKMPReleasePeerCxt(session, &context);
    kmp::IKMPLogout(&session);
    close(udp);
    return 0;
}
