// The records that the client API library and its caller exchange by pointer and in arrays:
// gateways, tunnels, policies, saved credentials, port control, adapters and statistics. Their
// byte layout is part of the interface: the user database stores them as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mobile/vantaapi/export.h"

namespace korvell::vantaapi {

// Algorithm selections are bit sets in one byte.
namespace alg {
inline constexpr std::uint8_t None = 1;
inline constexpr std::uint8_t First = 2;   // MD5, DES, GROUP1, LZS
inline constexpr std::uint8_t Second = 4;  // SHA1, 3DES, GROUP2, DEFLATE
inline constexpr std::uint8_t Aes128 = 8;
inline constexpr std::uint8_t Aes192 = 16;
inline constexpr std::uint8_t Aes256 = 32;
}  // namespace alg

inline constexpr std::size_t kPolicyNameSize = 32;
inline constexpr std::size_t kAddressSize = 64;
inline constexpr std::size_t kPhase1IdSize = 128;
inline constexpr std::size_t kSharedKeySize = 64;
inline constexpr std::size_t kCommentSize = 64;
inline constexpr std::size_t kCredentialSize = 64;
inline constexpr std::uint8_t kUnsetKeyByte = 0xBA;
inline constexpr char kPrivatePrefix = '_';

struct VANTAAPI_EXPORT VantaIkePolicy {
    char name[kPolicyNameSize];  // "_" first: a gateway's private policy
    std::uint8_t saved;          // 1: a user policy kept in the database; 0 in the constants
    std::uint8_t auth;
    std::uint8_t enc;
    std::uint8_t group;
    std::uint32_t lifetime;

    VantaIkePolicy();
    // The name is the string-table entry `name_id`.
    VantaIkePolicy(unsigned name_id, std::uint8_t auth, std::uint8_t enc, std::uint8_t group,
                   unsigned lifetime, bool saved);
    VantaIkePolicy(const VantaIkePolicy&) = default;
    VantaIkePolicy& operator=(const VantaIkePolicy&) = default;
    // Names compared without regard to case; an empty name equals nothing.
    bool operator==(const VantaIkePolicy& other) const;
    bool operator!=(const VantaIkePolicy& other) const { return !(*this == other); }
    // Equal algorithms and lifetime, whatever the name.
    bool CompareQOS(const VantaIkePolicy& other) const;
};
static_assert(sizeof(VantaIkePolicy) == 40);

struct VANTAAPI_EXPORT VantaVpnPolicy {
    char name[kPolicyNameSize];  // "_" first: a tunnel's private policy
    std::uint8_t saved;
    std::uint8_t mode;  // 0 tunnel, else transport
    std::uint8_t auth;
    std::uint8_t enc;
    std::uint8_t compression;
    std::uint8_t group;  // PFS group; 0 or 1: none
    std::uint8_t padding1[2];
    std::uint32_t lifeTimeout;
    std::uint32_t inactivityTimeout;
    std::uint32_t volumeTimeout;
    std::uint8_t useAH;  // AH instead of ESP authentication; only without encryption
    std::uint8_t padding2[3];

    VantaVpnPolicy();
    VantaVpnPolicy(unsigned name_id, std::uint8_t mode, std::uint8_t auth, std::uint8_t enc,
                   std::uint8_t compression, std::uint8_t group, unsigned lifeTimeout,
                   unsigned inactivityTimeout, unsigned volumeTimeout, bool useAH, bool saved);
    VantaVpnPolicy(const VantaVpnPolicy&) = default;
    VantaVpnPolicy& operator=(const VantaVpnPolicy&) = default;
    bool operator==(const VantaVpnPolicy& other) const;
    bool operator!=(const VantaVpnPolicy& other) const { return !(*this == other); }
    bool CompareQOS(const VantaVpnPolicy& other) const;
};
static_assert(sizeof(VantaVpnPolicy) == 56);

inline constexpr std::uint8_t kGatewayOtherMake = 0;
inline constexpr std::uint8_t kGatewayOwnLine = 1;  // tunnels are downloaded at connect

struct VANTAAPI_EXPORT VantaSecurityGateway {
    char address[kAddressSize];  // IP address or DNS name: also the gateway's name and key
    char localPhase1Id[kPhase1IdSize];
    char remotePhase1Id[kPhase1IdSize];  // empty: the gateway's address
    char sharedKey[kSharedKeySize];      // unset: bytes 0xBA
    std::uint32_t useCertificate;        // 0 pre-shared key, else certificate
    VantaIkePolicy ike;
    std::uint8_t type;
    char comment[kCommentSize];
    std::uint8_t kept[3];  // stored and copied as the caller gives them
    std::uint8_t saveCredentials;
    std::uint8_t padding[3];

    VantaSecurityGateway();
    bool operator==(const VantaSecurityGateway& other) const;  // by address, without regard to case
    bool operator!=(const VantaSecurityGateway& other) const { return !(*this == other); }
};
static_assert(sizeof(VantaSecurityGateway) == 500);
static_assert(offsetof(VantaSecurityGateway, ike) == 388);
static_assert(offsetof(VantaSecurityGateway, kept) == 493);
static_assert(offsetof(VantaSecurityGateway, saveCredentials) == 496);

// Tunnel states.
namespace tunnel_state {
inline constexpr std::uint8_t Disabled = 0;
inline constexpr std::uint8_t Enabling = 1;
inline constexpr std::uint8_t Disabling = 3;
inline constexpr std::uint8_t EnabledHere = 4;  // the key exchange reported it ours
inline constexpr std::uint8_t Enabled = 5;
}  // namespace tunnel_state

struct VANTAAPI_EXPORT VantaSecureTunnel {
    std::uint32_t destination;  // network order
    std::uint32_t mask;         // network order
    char gateway[kAddressSize];
    VantaVpnPolicy vpn;
    std::uint8_t state;
    std::uint8_t persistent;  // 1: defined by the user; 0: downloaded for this connection
    char comment[kCommentSize];
    std::uint8_t padding[2];
    std::uint32_t kept;  // stored and copied as the caller gives it

    VantaSecureTunnel();
    // Same destination, mask and gateway (without regard to case).
    bool operator==(const VantaSecureTunnel& other) const;
    bool operator!=(const VantaSecureTunnel& other) const { return !(*this == other); }
};
static_assert(sizeof(VantaSecureTunnel) == 200);
static_assert(offsetof(VantaSecureTunnel, state) == 128);
static_assert(offsetof(VantaSecureTunnel, kept) == 196);

struct VANTAAPI_EXPORT VantaSaveAuth {
    char userid[kCredentialSize];
    char password[kCredentialSize];

    VantaSaveAuth() { Clear(); }
    void Clear();
    void VantaSetUserid(const char* text);
    void VantaSetPasswd(const char* text);
    // The field, or false and null when it is empty.
    bool VantaGetUserid(const char** text) const;
    bool VantaGetPasswd(const char** text) const;
};
static_assert(sizeof(VantaSaveAuth) == 128);

namespace port_protocol {
inline constexpr std::uint32_t Ip = 1;
inline constexpr std::uint32_t Tcp = 2;
inline constexpr std::uint32_t Udp = 3;
}  // namespace port_protocol

struct VantaPortControl {
    std::uint32_t protocol;
    std::uint32_t port;  // host order
};
static_assert(sizeof(VantaPortControl) == 8);

enum VantaPortControlType : std::uint32_t {
    PortControlStandard = 0,
    PortControlWideOpen = 1,
    PortControlRecentHosts = 2
};

inline constexpr std::size_t kAdapterNameSize = 256;
struct VantaAdapter {
    char name[kAdapterNameSize];
    std::uint32_t id;  // adapter index
};
static_assert(sizeof(VantaAdapter) == 260);

struct VantaAdapterStatus {
    std::uint32_t address;  // the adapter's first address, network order
    std::uint32_t hardwareMediaType;
    std::uint32_t interfaceStatus;
    std::uint32_t padding;
    std::uint64_t packetsReceived;
    std::uint64_t packetsSent;
    std::uint64_t bytesReceived;
    std::uint64_t bytesSent;
    std::uint64_t tunnelPacketsReceived;
    std::uint64_t tunnelPacketsSent;
    std::uint64_t tunnelBytesReceived;
    std::uint64_t tunnelBytesSent;
};
static_assert(sizeof(VantaAdapterStatus) == 80);

struct VantaDriverStatistics {
    std::uint32_t PacketsReassembled;
    std::uint32_t PacketsFragmented;
    std::uint32_t PacketsDiscarded;
    std::uint32_t FragmentsReceived;
    std::uint32_t FragmentsCreated;
    std::uint32_t FragmentsDiscarded;
    std::uint32_t FragmentsBad;
    std::uint32_t ChainsDiscarded;
    std::uint32_t ChainsTimedOut;
    std::uint32_t ChainsPurged;
    std::uint32_t FirewallUp;
    std::uint32_t Kernel_Thread_Count;
    std::uint32_t Kernel_Tunnel_Count;
    std::uint32_t Bytes;  // memory in use
};
static_assert(sizeof(VantaDriverStatistics) == 56);

struct VantaVersion {
    std::uint32_t major;
    std::uint32_t build;
    std::uint32_t minor;
};
static_assert(sizeof(VantaVersion) == 12);

}  // namespace korvell::vantaapi
