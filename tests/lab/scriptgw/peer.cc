#include "peer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>

namespace korvell::scriptgw {

namespace {

constexpr std::uint8_t kIsakmpVersion = 0x10;
constexpr std::uint8_t kTransactionExchange = 6;
constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kNotifyTypeAt = 10;
constexpr std::size_t kNotifyHeader = 12;

void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<OwnedIdentity> identity_of(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string kind = text.substr(0, colon), value = text.substr(colon + 1);
    OwnedIdentity id;
    id.name = value;
    id.data = std::make_unique<KitBuffer>();
    if (kind == "ip") {
        const auto address = parse_address(value);
        if (!address)
            return std::nullopt;
        std::vector<std::uint8_t> bytes;
        put_be(bytes, *address, 4);
        id.identity.type = kmp::id_type::Ipv4Address;
        id.data->assign(bytes);
    } else if (kind == "net") {
        const auto network = parse_network(value);
        if (!network)
            return std::nullopt;
        return network_identity(*network);
    } else if (kind == "dn") {
        id.identity.type = kmp::id_type::DerAsn1Dn;
    } else if (kind == "fqdn" || kind == "keyid") {
        id.identity.type = kind == "fqdn" ? kmp::id_type::Fqdn : kmp::id_type::KeyId;
        id.data->assign({value.begin(), value.end()});
    } else {
        return std::nullopt;
    }
    id.identity.data = id.data->get();
    return id;
}

OwnedIdentity network_identity(const Network& network) {
    OwnedIdentity id;
    id.data = std::make_unique<KitBuffer>();
    std::vector<std::uint8_t> bytes;
    put_be(bytes, network.address, 4);
    if (network.mask == 0xFFFFFFFF) {
        id.identity.type = kmp::id_type::Ipv4Address;
    } else {
        id.identity.type = kmp::id_type::Ipv4Subnet;
        put_be(bytes, network.mask, 4);
    }
    id.data->assign(bytes);
    id.identity.data = id.data->get();
    id.name = dotted(network.address);
    return id;
}

KitPeer::~KitPeer() {
    kmp::IKMPReleaseNegProposalList(&negotiated);
    if (context != nullptr)
        kmp::IKMPReleasePeerCxt(session, &context);
    if (session != nullptr)
        kmp::IKMPLogout(&session);
}

bool KitPeer::open(const Settings& settings, const Callbacks& callbacks) {
    constexpr std::uint32_t kLoginFlags = 1, kLoginMask = 0xEFFFFFFF;
    if (const kmp::Result r =
            kmp::IKMPLogin(&session, settings.profile, settings.password, "", kLoginFlags, kLoginMask, 0);
        kmp::failed(r) && !kmp::IKMPQueryLogWarning(r)) {
        say("FAIL login %s", kmp::IKMPGetErrString(r));
        return false;
    }
    local = identity_of(settings.local_id);
    remote = identity_of(settings.remote_id);
    if (!local || !remote) {
        say("FAIL identity");
        return false;
    }
    if (!settings.psk.empty()) {
        KitBuffer key({settings.psk.begin(), settings.psk.end()});
        if (const kmp::Result r = kmp::IKMPPutProtectedKey(settings.key_file, remote->name,
                                                           settings.key_password, 0, key.get());
            kmp::failed(r)) {
            say("FAIL key %s", kmp::IKMPGetErrString(r));
            return false;
        }
    }
    if (const kmp::Result r =
            kmp::IKMPCreatePeerCxt(&context, session, &local->identity, &remote->identity, settings.key_file,
                                   settings.key_password, callbacks.identity, callbacks.proposal);
        kmp::failed(r)) {
        say("FAIL context %s", kmp::IKMPGetErrString(r));
        return false;
    }
    kmp::IKMPSetNPPayloadCallback(context, callbacks.vendor_in, nullptr);
    kmp::IKMPSetMakePayloadCallback(context, callbacks.vendor_out);
    kmp::IKMPSetConfigModeCallback(context, callbacks.config);
    kmp::IKMPCreateNegProposalList(&negotiated);
    return true;
}

kmp::Status KitPeer::receive(const std::vector<std::uint8_t>& datagram) {
    packet.assign(datagram);
    kmp::Status status{};
    if (const kmp::Result r = kmp::IKMPReceive(context, packet.get(), negotiated, &status, &exchange);
        kmp::failed(r))
        say("RECEIVE status=%u result=%d %s", static_cast<unsigned>(status), r, kmp::IKMPGetErrString(r));
    return status;
}

bool KitPeer::start_transaction(const std::vector<std::uint8_t>& payload) {
    KitBuffer attributes(payload);
    packet.clear();
    if (const kmp::Result r = kmp::IKMPInitiateConfigMode(context, &exchange, attributes.get(), packet.get());
        kmp::failed(r)) {
        say("FAIL transaction %s", kmp::IKMPGetErrString(r));
        return false;
    }
    return true;
}

bool KitPeer::make_notify(std::uint16_t type, std::uint8_t protocol) {
    constexpr int kProtect = 1;
    constexpr std::uint32_t kIpsecDoi = 1;
    packet.clear();
    if (const kmp::Result r = kmp::IKMPMakeNotify(context, kProtect, kIpsecDoi, protocol, nullptr, nullptr,
                                                  type, 0, packet.get());
        kmp::failed(r)) {
        say("FAIL notify %s", kmp::IKMPGetErrString(r));
        return false;
    }
    return true;
}

bool Udp::bind(std::uint16_t port) {
    socket_ = platform::udp_bind({0, htons(port)});
    return static_cast<bool>(socket_);
}

std::optional<Udp::Datagram> Udp::receive(std::chrono::milliseconds wait) {
    if (platform::wait_readable(socket_.get(), wait) != platform::Readiness::Ready)
        return std::nullopt;
    Datagram d;
    d.bytes.resize(kMaxDatagram);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t got = recvfrom(socket_.get(), d.bytes.data(), d.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0)
        return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(got));
    d.from = {from.sin_addr.s_addr, from.sin_port};
    return d;
}

bool Udp::send(const std::vector<std::uint8_t>& bytes, platform::Ipv4Endpoint to) {
    return !bytes.empty() && platform::send_to(socket_.get(), bytes, to) == static_cast<long>(bytes.size());
}

std::vector<std::uint8_t> probe_datagram(const kmp::Exchange& exchange) {
    std::vector<std::uint8_t> out(exchange.initiator_cookie.begin(), exchange.initiator_cookie.end());
    out.insert(out.end(), exchange.responder_cookie.begin(), exchange.responder_cookie.end());
    out.push_back(0);  // next payload
    out.push_back(kIsakmpVersion);
    out.push_back(kTransactionExchange);
    out.push_back(0);   // flags
    put_be(out, 0, 4);  // message id
    put_be(out, kProbeSize, 4);
    return out;
}

bool is_probe(const std::vector<std::uint8_t>& datagram) {
    return datagram.size() == kProbeSize && datagram[kExchangeTypeAt] == kTransactionExchange;
}

bool is_keepalive(const std::vector<std::uint8_t>& datagram) {
    return datagram.size() == 1 && datagram[0] == kKeepAlive;
}

std::vector<HarvestedSa> harvest_sas(kmp::PeerContext* context, kmp::NegotiatedList* negotiated) {
    std::vector<HarvestedSa> sas;
    std::uint32_t count = 0;
    kmp::IKMPGetNegListCount(negotiated, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        kmp::NegotiatedItem item;
        kmp::IKMPGetNegListItem(negotiated, i, &item);
        KitBuffer keys;
        kmp::IKMPGetAttribute(context, item.direction, item.protocol, kmp::kSelectorKeyBytes, &item.spi,
                              keys.get());
        sas.push_back({item.protocol, ntohl(item.spi), item.direction, keys.bytes()});
        kmp::IKMPRemoveSA(context, item.id.data(), item.direction, item.protocol);
    }
    return sas;
}

std::optional<std::string> vendor_text(const kmp::Buffer* payload) {
    wire::ByteReader in(kmp::IKMPBufferData(payload), kmp::IKMPBufferLength(payload));
    constexpr std::size_t kGenericHeader = 4;
    const auto next = in.u8();
    const auto reserved = in.u8();
    const auto length = in.be_u16();
    if (!next || !reserved || !length || *length < kGenericHeader)
        return std::nullopt;
    const auto text = in.take(*length - kGenericHeader);
    if (!text)
        return std::nullopt;
    return std::string(text->begin(), text->end());
}

const char* notify_name(std::uint16_t type) {
    switch (type) {
        case 32769:
            return "TERVANE_MOBILE_DISCONNECTED";
        case 32770:
            return "TERVANE_GW_SUSPENDED";
        case 24578:
            return "INITIAL_CONTACT";
        case kInvalidIdInformation:
            return "INVALID_ID_INFORMATION";
        default:
            return "other";
    }
}

std::vector<std::uint16_t> notify_types(kmp::PeerContext* context) {
    std::vector<std::uint16_t> types;
    std::uint32_t count = 0;
    kmp::IKMPGetNumberOfNotifyPayloads(context, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        KitBuffer payload;
        if (kmp::failed(kmp::IKMPGetNotifyPayload(context, i, payload.get())))
            continue;
        const auto bytes = payload.bytes();
        if (const auto type = wire::load<wire::be16>(bytes, kNotifyTypeAt);
            type && bytes.size() >= kNotifyHeader)
            types.push_back(*type);
    }
    return types;
}

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace korvell::scriptgw
