// What both ends of the lab's private exchanges share: kit buffers and identities, the UDP
// socket on the IKE port, the probe and keep-alive datagrams, harvesting a quick mode, and the
// one line a notable event prints for the test to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datapath.h"
#include "kits/kmpapi32/kmpapi32.h"
#include "platform/descriptor.h"
#include "platform/socket.h"
#include "platform/wire.h"

namespace korvell::scriptgw {

inline constexpr std::uint16_t kIkePort = 500;
inline constexpr std::uint16_t kEncapsulationPort = 786;
inline constexpr std::size_t kProbeSize = 28;
inline constexpr std::size_t kExchangeTypeAt = 18;
inline constexpr std::uint8_t kKeepAlive = 0xFF;
inline constexpr std::uint8_t kVendorPayload = 13;

// How both ends wait: a poll of the socket, and the silence after which a message goes again.
using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kTick{200};
inline constexpr std::chrono::milliseconds kResendAfter{2000};

// Attributes of phase-1 and phase-2 transforms (RFC 2409 appendix A, RFC 2407 4.5).
namespace transform_attr {
inline constexpr std::uint16_t Method = 3;  // phase 1
inline constexpr std::uint16_t Mode = 4;
inline constexpr std::uint16_t Auth = 5;
inline constexpr std::uint16_t KeyLength = 6;
}  // namespace transform_attr

// A kit buffer that is released with its owner.
class KitBuffer {
  public:
    KitBuffer() { kmp::IKMPAllocateBuffer(&buffer_); }
    explicit KitBuffer(const std::vector<std::uint8_t>& bytes) : KitBuffer() { assign(bytes); }
    ~KitBuffer() { kmp::IKMPReleaseBuffer(&buffer_); }
    KitBuffer(const KitBuffer&) = delete;
    KitBuffer& operator=(const KitBuffer&) = delete;

    kmp::Buffer* get() const { return buffer_; }
    void assign(const std::vector<std::uint8_t>& bytes) {
        kmp::IKMPCopyBuffer(buffer_, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    void clear() { kmp::IKMPCopyBuffer(buffer_, nullptr, 0); }
    std::vector<std::uint8_t> bytes() const {
        const auto* data = kmp::IKMPBufferData(buffer_);
        return {data, data + kmp::IKMPBufferLength(buffer_)};
    }
    bool empty() const { return kmp::IKMPBufferLength(buffer_) == 0; }

  private:
    kmp::Buffer* buffer_ = nullptr;
};

// "ip:192.0.2.1", "net:198.51.100.0/24", "fqdn:name", "keyid:name", "dn:" (the profile's own
// subject, or any subject for the peer). The identity owns its buffer.
struct OwnedIdentity {
    kmp::Identity identity;
    std::unique_ptr<KitBuffer> data;
    std::string name;  // the text the pre-shared key is kept under
};
std::optional<OwnedIdentity> identity_of(const std::string& text);
OwnedIdentity network_identity(const Network& network);

// The kit's side of one peer: the session, both identities, the peer context with its callbacks,
// the packet buffer and the record of the current exchange.
struct KitPeer {
    struct Settings {
        std::string profile, password;  // the PKCS#12 profile the session logs in with
        std::string local_id, remote_id;
        std::string psk;  // kept under the remote identity's name
        std::string key_file;
        std::string key_password;  // protects the key file
    };
    struct Callbacks {
        kmp::IdCallback identity;
        kmp::ProposalCallback proposal;
        kmp::NPPayloadCallback vendor_in;
        kmp::MakePayloadCallback vendor_out;
        kmp::ConfigModeCallback config;
    };

    kmp::Session* session = nullptr;
    std::optional<OwnedIdentity> local, remote;
    kmp::PeerContext* context = nullptr;
    KitBuffer packet;
    kmp::NegotiatedList* negotiated = nullptr;
    kmp::Exchange exchange{};

    KitPeer() = default;
    KitPeer(const KitPeer&) = delete;
    KitPeer& operator=(const KitPeer&) = delete;
    ~KitPeer();

    // Logs in and makes the peer context; a failure is said ("FAIL ...") and false.
    bool open(const Settings& settings, const Callbacks& callbacks);
    // The datagram through the kit; its answer, if any, stays in the packet buffer.
    kmp::Status receive(const std::vector<std::uint8_t>& datagram);
    // A transaction of ours with one attribute payload, its first message in the packet buffer.
    bool start_transaction(const std::vector<std::uint8_t>& payload);
    // A protected informational message with one notify of the type, in the packet buffer.
    bool make_notify(std::uint16_t type, std::uint8_t protocol = kmp::protocol::Isakmp);
};

// A UDP socket on a port of this host, and the datagrams it exchanges with one peer.
class Udp {
  public:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        platform::Ipv4Endpoint from;  // network order
    };
    bool bind(std::uint16_t port);
    int fd() const { return socket_.get(); }
    std::optional<Datagram> receive(std::chrono::milliseconds wait);
    bool send(const std::vector<std::uint8_t>& bytes, platform::Ipv4Endpoint to);

  private:
    platform::UniqueFd socket_;
};

// The maker's probe: a bare ISAKMP header with the SA's cookies and exchange type 6.
std::vector<std::uint8_t> probe_datagram(const kmp::Exchange& exchange);
bool is_probe(const std::vector<std::uint8_t>& datagram);
bool is_keepalive(const std::vector<std::uint8_t>& datagram);

// Takes the negotiated SAs out of the kit, with their keys; the caller fills in the transform.
std::vector<HarvestedSa> harvest_sas(kmp::PeerContext* context, kmp::NegotiatedList* negotiated);

// The text of a vendor payload handed over with its generic header; nothing when its length
// field runs past it.
std::optional<std::string> vendor_text(const kmp::Buffer* payload);

// An error notify: the proxy identities of a quick mode name nothing the gateway serves.
inline constexpr std::uint16_t kInvalidIdInformation = 18;

// The private notify types the maker's peers exchange.
const char* notify_name(std::uint16_t type);
// The notify types of the last exchange (big-endian type at byte 10 of each payload).
std::vector<std::uint16_t> notify_types(kmp::PeerContext* context);

// One line on standard output, flushed at once: the test reads these.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvell::scriptgw
