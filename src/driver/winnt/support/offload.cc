#include "driver/winnt/support/offload.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/common/counter.h"
#include "driver/common/crypto_handoff.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/vpncomp.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnreturn.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "driver/winnt/support/miniport.h"
#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/wipe.h"
#include "messages/catalogue.h"

namespace korvell::ndis {

using vpn::wipe;
using vpn::WipeOnExit;

namespace {

using engine::DropReason;
using engine::Tunnel;
using engine::VpnPacket;
using vpn::TunnelSa;

constexpr const char* kFile = "offload";
engine::CounterSite c_sa_delete_request{kFile, 100};
engine::CounterSite c_too_long_for_adapter{kFile, 110};
engine::CounterSite c_left_by_other_adapter{kFile, 120};
engine::CounterSite c_offloaded_out{kFile, 130};
engine::CounterSite c_offloaded_in{kFile, 140};
engine::CounterSite c_late_sa_deleted{kFile, 150};

constexpr std::uint32_t kIpHeader = 20;
constexpr std::uint32_t kEspTrailer = 2;  // pad length and next header
constexpr std::uint32_t kIcvCut = 12;
constexpr std::uint32_t kIcvMd5 = 16;
constexpr std::uint32_t kIcvSha1 = 20;
constexpr std::uint32_t kAhFixed = 12;  // next header, length, reserved, SPI, sequence
constexpr std::uint32_t kMinimumSpi = 256;
constexpr std::uint8_t kIpInIp = 4;
constexpr std::uint32_t kInterfaceMtuMargin = 64;
constexpr std::uint8_t kAhLengthLimit = 249;
constexpr std::uint16_t kModeTunnel = 0;
constexpr std::uint16_t kModeTransport = 1;
constexpr std::uint16_t kHighestEspType = 9;
constexpr std::uint16_t kEspTypeAes = 10;

// The locks of the offloaded tunnels' byte counters: one for each stripe of tunnel ids.
constexpr std::size_t kCounterStripes = 64;

// SA state per direction: bit 0 means the SA lives on the adapter.
constexpr std::uint8_t kStateAdding = 2;
constexpr std::uint8_t kStateAdded = 1;
constexpr std::uint8_t kStateAddedDynamic = 5;  // of a tunnel the key exchange keyed

// The outgoing padding, and what arriving padding must equal: 1, 2, 3, ...
constexpr std::array<std::uint8_t, 255> kPadding = [] {
    std::array<std::uint8_t, 255> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<std::uint8_t>(i + 1);
    return table;
}();

struct SaSlot {
    std::uint32_t handle = 0;
    std::uint8_t state = 0;
    std::uint32_t header_size = 0;
    std::uint32_t icv_size = 0;
    bool lives() const { return (state & kStateAdded) != 0 && handle != 0; }
};

// A tunnel's entry exists from the start of its load, which claims it; it carries packets
// only once both SAs are on the adapter.
struct OffloadedTunnel {
    Adapter* adapter = nullptr;
    std::array<SaSlot, 2> sa;
    bool complete = false;
};

// The SAs a withdrawn tunnel leaves on its adapter, until the adapter is told.
struct SaDeletion {
    Adapter* adapter;
    std::array<std::uint32_t, 2> handles;  // 0: none
};

// A request the adapter had not answered when the wait ended: kept until its completion, since
// the adapter may still write into it.
struct RequestBlock {
    RequestBlock() = default;
    RequestBlock(const RequestBlock&) = delete;
    RequestBlock& operator=(const RequestBlock&) = delete;
    ~RequestBlock() { wipe(buffer); }  // an add request carries the SA's keys
    NdisRequest request;
    std::vector<std::uint8_t> buffer;
};

// An SA that an add request answered after its wait: on the adapter, but held by no tunnel.
struct StraySa {
    Adapter* adapter;
    std::uint32_t handle;
};

struct OffloadState {
    std::mutex lock;  // the tunnel map and the deletions
    std::map<std::uint32_t, OffloadedTunnel> tunnels;
    std::vector<SaDeletion> deletions;
    std::mutex request_lock;  // one synchronous request at a time: they share the binding's event
    std::chrono::milliseconds request_wait = kOffloadRequestWait;
    // Not request_lock: a late completion must not wait for the request that waits at present.
    std::mutex abandoned_lock;
    std::list<std::unique_ptr<RequestBlock>> abandoned;
    std::vector<StraySa> strays;                   // under abandoned_lock, until they are deleted
    std::atomic<std::uint16_t> identification{0};  // the last outer IP id given
    // The byte counters of offloaded tunnels, a lock for each stripe of tunnel ids: tunnels
    // that share none do not wait for each other.
    std::array<std::mutex, kCounterStripes> counter_locks;
    std::mutex handles_lock;  // handles of SAs on each adapter, for the check before a send
    std::map<const Adapter*, std::vector<std::uint32_t>> handles;
};
OffloadState& state() {
    static OffloadState shared;
    return shared;
}

bool facility_on() {
    return (Edge().packet_control.get() & kPacketControlIpsecOffload) != 0;
}

// ---- the SA's shape ------------------------------------------------------------------------

std::uint16_t kind_of(const TunnelSa& sa) {
    return static_cast<std::uint16_t>(sa.tunnel_type & ~engine::tunnel_kind::kCompressed);
}
bool is_esp(const TunnelSa& sa) {
    return kind_of(sa) == engine::tunnel_kind::kEsp;
}
bool is_ah(const TunnelSa& sa) {
    return kind_of(sa) == engine::tunnel_kind::kAh;
}
bool numbered(const Tunnel& tunnel) {
    return (tunnel.record.transform_option & engine::transform_option::kNumbered) != 0;
}
bool transport(const Tunnel& tunnel) {
    return tunnel.record.mode == kModeTransport;
}
// The method word of a direction's kernel key block.
std::uint16_t key_option(const Tunnel& tunnel, std::size_t block) {
    const auto* key = tunnel.key_blocks[block];
    if (key == nullptr || tunnel.key_block_length < vpn::kEspOptionAt + 2)
        return 0;
    return static_cast<std::uint16_t>(key[vpn::kEspOptionAt] | key[vpn::kEspOptionAt + 1] << 8);
}
bool icv_cut(const Tunnel& tunnel, std::size_t block) {
    return (key_option(tunnel, block) & vpn::esp_option::IcvCut) != 0;
}
std::uint32_t esp_icv(const Tunnel& tunnel, std::size_t block) {
    const std::uint16_t type = tunnel.sa(block).esp_type;
    if (type == 1 || type == 3)
        return 0;
    if (icv_cut(tunnel, block))
        return kIcvCut;
    return type == 2 || type == 5 || type == 8 ? kIcvMd5 : kIcvSha1;
}
// The AH payload-length value, 0 when the method has none.
std::uint8_t ah_length(const Tunnel& tunnel, std::size_t block) {
    const std::uint16_t type = tunnel.sa(block).ah_type;
    std::uint32_t value = 250;
    if (icv_cut(tunnel, block))
        value = 3;
    else if (type == 2)
        value = 4;
    else if (type == 4)
        value = 5;
    if (numbered(tunnel))
        ++value;
    return value > 255 ? 0 : static_cast<std::uint8_t>(value);
}
std::uint32_t header_size(const Tunnel& tunnel, std::size_t block) {
    const auto& sa = tunnel.sa(block);
    return is_ah(sa) ? sa.ah_header_length : sa.esp_header_length;
}

// ---- capability checks -------------------------------------------------------------------

OffloadCode check_sa(const TunnelSa& sa) {
    if ((sa.tunnel_type & engine::tunnel_kind::kCompressed) != 0) {
        if (sa.compression != engine::ipcomp_sa::kDeflate && sa.compression != engine::ipcomp_sa::kLzs)
            return OffloadCode::CompressionKind;
        if ((Edge().packet_control.get() & kPacketControlCompressedOffload) == 0)
            return OffloadCode::CompressionDisabled;
    }
    if (sa.esp_type >= kEspTypeAes)
        return OffloadCode::EspTypeTooHigh;
    // A compressed SA's swIPe field is the driver's own skip counter, which incompressible
    // packets leave nonzero (and sends change meanwhile): it names no swIPe kind then.
    const bool compressed = (sa.tunnel_type & engine::tunnel_kind::kCompressed) != 0;
    if (sa.tunnel_type < engine::tunnel_kind::kAh || (!compressed && sa.swipe_type != 0))
        return OffloadCode::SwipeKind;
    return OffloadCode::Offloaded;
}

OffloadCode check_capabilities(const IpsecCapabilities& caps, const TunnelSa& sa, bool tunnel_mode) {
    const std::uint32_t ah = caps[ipsec_word::kAh];
    const std::uint32_t esp = caps[ipsec_word::kEsp];
    const std::uint16_t kind = kind_of(sa);
    if (kind == engine::tunnel_kind::kAhEsp && caps[ipsec_word::kCombinedAhEsp] == 0)
        return OffloadCode::Combined;
    if (kind == engine::tunnel_kind::kAh || kind == engine::tunnel_kind::kAhEsp) {
        if ((ah & (ah_cap::kSend | ah_cap::kReceive)) != (ah_cap::kSend | ah_cap::kReceive))
            return OffloadCode::AhSendReceive;
        if ((ah & (tunnel_mode ? ah_cap::kTunnel : ah_cap::kTransport)) == 0)
            return tunnel_mode ? OffloadCode::AhTunnel : OffloadCode::AhTransport;
        if (sa.ah_type == 4 && (ah & ah_cap::kSha1) == 0)
            return OffloadCode::AhSha1;
        if ((sa.ah_type == 1 || sa.ah_type == 2) && (ah & ah_cap::kMd5) == 0)
            return OffloadCode::AhMd5;
    }
    if (kind == engine::tunnel_kind::kEsp || kind == engine::tunnel_kind::kAhEsp) {
        if ((esp & (esp_cap::kSend | esp_cap::kReceive)) != (esp_cap::kSend | esp_cap::kReceive))
            return OffloadCode::EspSendReceive;
        if ((esp & (tunnel_mode ? esp_cap::kTunnel : esp_cap::kTransport)) == 0)
            return tunnel_mode ? OffloadCode::EspTunnel : OffloadCode::EspTransport;
        const std::uint16_t type = sa.esp_type;
        if ((type == 1 || type == 2 || type == 4) && (esp & esp_cap::kDes) == 0)
            return OffloadCode::EspDes;
        if ((type == 3 || type == 5 || type == 6) && (esp & esp_cap::kTripleDes) == 0)
            return OffloadCode::EspTripleDes;
        if ((type == 8 || type == 9) && (esp & esp_cap::kNull) == 0)
            return OffloadCode::EspNull;
        if ((type == 2 || type == 5 || type == 8) && (ah & ah_cap::kMd5) == 0)
            return OffloadCode::EspMd5;
        if ((type == 4 || type == 6 || type == 9) && (ah & ah_cap::kSha1) == 0)
            return OffloadCode::EspSha1;
    }
    return OffloadCode::Offloaded;
}

// ---- SA requests ---------------------------------------------------------------------------

struct Algorithms {
    std::uint32_t operation = 0;
    add_sa::Integrity integrity = add_sa::Integrity::None;
    add_sa::Confidentiality confidentiality = add_sa::Confidentiality::None;
    std::uint32_t confidentiality_key = 0;  // bytes
};
std::optional<Algorithms> algorithms_of(const TunnelSa& sa, OffloadCode& code) {
    using add_sa::Confidentiality;
    using add_sa::Integrity;
    if (is_ah(sa)) {
        if (sa.ah_type == 1) {
            code = OffloadCode::AhKeyedMd5;
            return std::nullopt;
        }
        if (sa.ah_type != 2 && sa.ah_type != 4) {
            code = OffloadCode::AhType;
            return std::nullopt;
        }
        return Algorithms{add_sa::kOperationAuthenticate, sa.ah_type == 2 ? Integrity::Md5 : Integrity::Sha1,
                          Confidentiality::None, 0};
    }
    if (!is_esp(sa)) {
        code = OffloadCode::NoMemory;
        return std::nullopt;
    }
    struct Row {
        Integrity integrity;
        Confidentiality confidentiality;
        std::uint32_t key;
    };
    static constexpr Row kRows[] = {
        {Integrity::None, Confidentiality::None, 0},       {Integrity::None, Confidentiality::Des, 8},
        {Integrity::Md5, Confidentiality::Des, 8},         {Integrity::None, Confidentiality::TripleDes, 24},
        {Integrity::Sha1, Confidentiality::Des, 8},        {Integrity::Md5, Confidentiality::TripleDes, 24},
        {Integrity::Sha1, Confidentiality::TripleDes, 24}, {Integrity::None, Confidentiality::None, 0},
        {Integrity::Md5, Confidentiality::None, 0},        {Integrity::Sha1, Confidentiality::None, 0},
    };
    const std::uint16_t type = sa.esp_type;
    if (type == 0 || type == 7 || type > kHighestEspType) {
        code = OffloadCode::EspType;
        return std::nullopt;
    }
    return Algorithms{add_sa::kOperationEncrypt, kRows[type].integrity, kRows[type].confidentiality,
                      kRows[type].key};
}

// The key material of a direction: the confidentiality key, then the integrity key.
std::optional<std::vector<std::uint8_t>> key_material(const Tunnel& tunnel, std::size_t block) {
    vpn::Tunnel copy;
    copy.record = tunnel.record;
    const auto* key = tunnel.key_blocks[block];
    if (key == nullptr)
        return std::nullopt;
    auto& held = is_ah(tunnel.sa(block)) ? copy.blocks[block].ah : copy.blocks[block].esp;
    held.assign(key, key + tunnel.key_block_length);
    auto keys = vpn::extract_keys(copy, block);
    wipe(held);
    if (!keys)
        return std::nullopt;
    const WipeOnExit wiped(keys->keys);
    std::size_t total = 0;
    for (const auto& one : keys->keys)
        total += one.size();
    std::vector<std::uint8_t> material;
    material.reserve(total);  // grows in place: no copy is left behind
    if (is_ah(tunnel.sa(block))) {
        for (const auto& one : keys->keys)
            material.insert(material.end(), one.begin(), one.end());
        return material;
    }
    // ESP: the authentication key comes first in the extracted order, the cipher keys after.
    const bool authenticated = esp_icv(tunnel, block) != 0;
    const std::size_t first_cipher = authenticated ? 1 : 0;
    for (std::size_t i = first_cipher; i < keys->keys.size(); ++i)
        material.insert(material.end(), keys->keys[i].begin(), keys->keys[i].end());
    if (authenticated && !keys->keys.empty())
        material.insert(material.end(), keys->keys[0].begin(), keys->keys[0].end());
    return material;
}

std::optional<std::vector<std::uint8_t>> add_sa_request(const Tunnel& tunnel, std::size_t block,
                                                        OffloadCode& code) {
    const auto& sa = tunnel.sa(block);
    const auto algorithms = algorithms_of(sa, code);
    if (!algorithms)
        return std::nullopt;
    auto keys = key_material(tunnel, block);
    if (!keys || keys->size() > kMaxOffloadKey || keys->size() < algorithms->confidentiality_key) {
        if (keys)
            wipe(*keys);
        code = OffloadCode::NoMemory;
        return std::nullopt;
    }
    AddSaRecord record{};
    // A block's packets go from its sending end to its receiving end: the first block's leave
    // this host, the second's arrive at it.
    const bool inbound = block == 1;
    record.source_address = static_cast<std::uint32_t>(sa.local_gateway);
    record.destination_address = static_cast<std::uint32_t>(sa.remote_gateway);
    record.source_mask = 0xFFFFFFFF;
    record.destination_mask = 0xFFFFFFFF;
    record.source_tunnel_address = record.source_address;
    record.destination_tunnel_address = record.destination_address;
    record.flags = static_cast<std::uint16_t>((inbound ? add_sa::kInbound : 0) |
                                              (transport(tunnel) ? 0 : add_sa::kTunnelMode));
    record.sa_count = 1;
    record.spi = sa.spi;
    record.operation = algorithms->operation;
    record.integrity = static_cast<std::uint32_t>(algorithms->integrity);
    record.integrity_key_length = static_cast<std::uint32_t>(keys->size() - algorithms->confidentiality_key);
    record.confidentiality = static_cast<std::uint32_t>(algorithms->confidentiality);
    record.confidentiality_key_length = algorithms->confidentiality_key;
    record.header_size = static_cast<std::uint16_t>(header_size(tunnel, block));
    record.icv_size = static_cast<std::uint16_t>(is_ah(sa) ? (icv_cut(tunnel, block) ? kIcvCut
                                                              : sa.ah_type == 2      ? kIcvMd5
                                                                                     : kIcvSha1)
                                                           : esp_icv(tunnel, block));
    record.sequence_numbers = numbered(tunnel) ? 1 : 0;
    std::vector<std::uint8_t> request(sizeof(record) + keys->size());
    wire::store(request, 0, record);
    std::copy(keys->begin(), keys->end(), request.begin() + sizeof(record));
    wipe(*keys);
    return request;
}

void remember_handle(const Adapter& adapter, std::uint32_t handle, bool present) {
    auto& s = state();
    std::lock_guard guard(s.handles_lock);
    auto& list = s.handles[&adapter];
    if (present)
        list.push_back(handle);
    else
        std::erase(list, handle);
}

// One synchronous request, a set unless said otherwise; the caller holds request_lock.
NdisStatus request_locked(Adapter& adapter, Oid oid, std::span<std::uint8_t> buffer,
                          RequestType type = RequestType::Set, std::uint32_t* written = nullptr) {
    auto& s = state();
    auto block = std::make_unique<RequestBlock>();
    block->buffer.assign(buffer.begin(), buffer.end());
    block->request.type = type;
    block->request.oid = oid;
    block->request.buffer = block->buffer;
    adapter.binding.request_done.reset();
    NdisStatus status = adapter.lower->request(block->request);
    if (status == NdisStatus::Pending) {
        if (!adapter.binding.request_done.wait_for(s.request_wait)) {
            std::lock_guard guard(s.abandoned_lock);
            s.abandoned.push_back(std::move(block));
            return NdisStatus::RequestTimedOut;
        }
        status = adapter.binding.own_request_status;
    }
    std::copy(block->buffer.begin(), block->buffer.end(), buffer.begin());
    if (written != nullptr)
        *written = block->request.bytes_written;
    return status;
}

// The caller holds request_lock.
bool delete_sa_locked(Adapter& adapter, std::uint32_t handle) {
    std::array<std::uint8_t, sizeof(DeleteSaRecord)> buffer{};
    wire::store(buffer, 0, DeleteSaRecord{handle});
    remember_handle(adapter, handle, false);
    if (request_locked(adapter, Oid::TcpTaskIpsecDeleteSa, buffer) != NdisStatus::Success) {
        NoteMiniport(offload_path::DeleteRefused);
        return false;
    }
    return true;
}

bool adapter_present(const Adapter* adapter);

// Deletes the stray SAs, unless a request is under way: its caller deletes them once it is done.
// Never waits for the request lock, so that neither a completion nor the deferred call it makes
// is held up by a request that waits for its answer.
void delete_strays(void* = nullptr) {
    auto& s = state();
    for (;;) {
        {
            std::unique_lock serial(s.request_lock, std::try_to_lock);
            if (!serial.owns_lock())
                return;
            std::vector<StraySa> strays;
            {
                std::lock_guard guard(s.abandoned_lock);
                strays.swap(s.strays);
            }
            for (const StraySa& stray : strays)
                if (adapter_present(stray.adapter))
                    delete_sa_locked(*stray.adapter, stray.handle);
        }
        // One that came while the lock was held found it taken: seen here.
        std::lock_guard guard(s.abandoned_lock);
        if (s.strays.empty())
            return;
    }
}

bool delete_sa(Adapter& adapter, std::uint32_t handle) {
    bool deleted = false;
    {
        std::lock_guard serial(state().request_lock);
        deleted = delete_sa_locked(adapter, handle);
    }
    delete_strays();
    return deleted;
}

bool logged(OffloadCode code) {
    const auto value = static_cast<std::uint32_t>(code);
    return (value >= 4 && value <= 9) || (value >= 20 && value <= 39) || value == 48 || value == 49;
}

OffloadCode refuse(OffloadCode code) {
    if (logged(code))
        engine::VpnLogEvent(msg::event::DriverOffloadRefused,
                            {engine::LogArg::D(static_cast<std::uint32_t>(code))});
    switch (code) {
        case OffloadCode::NoTunnel:
        case OffloadCode::AlreadyOffloaded:
        case OffloadCode::NoAdapter:
        case OffloadCode::AdapterNotRunning:
        case OffloadCode::NoMemory:
        case OffloadCode::EspType:
        case OffloadCode::AhKeyedMd5:
        case OffloadCode::AhType:
        case OffloadCode::AdapterStopped:
            NoteMiniport(offload_path::LoadRefused);
            break;
        case OffloadCode::FirstSaRefused:
        case OffloadCode::SecondSaRefused:
            NoteMiniport(offload_path::AdapterRefusedSa);
            break;
        default:
            break;
    }
    return code;
}

// Whether the adapter is still in the table: one that went takes its SAs with it.
bool adapter_present(const Adapter* adapter) {
    for (const auto& slot : Edge().table)
        if (adapter != nullptr && slot.load(std::memory_order_acquire) == adapter)
            return true;
    return false;
}

std::optional<OffloadedTunnel> loaded(std::uint32_t tunnel_id) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.tunnels.find(tunnel_id);
    if (found == s.tunnels.end() || !found->second.complete || !adapter_present(found->second.adapter))
        return std::nullopt;
    return found->second;
}

// ---- packets -------------------------------------------------------------------------------

void drop_packet(VpnPacket* packet, DropReason reason, const Tunnel& tunnel) {
    engine::VpnLogPacketTriple(reason, packet, tunnel.handle());
    engine::SysPacketFree(packet);
}

// The IP header fields, when the packet holds its whole header.
struct Outer {
    std::uint32_t header_length;
    std::uint32_t total_length;
};
std::optional<DropReason> check_ip(const VpnPacket& packet, Outer& out) {
    const auto header = wire::load<engine::IpHeader>(packet.bytes(), 0);
    if (!header)
        return DropReason::BadIpHdrLength;
    const std::uint32_t header_length = header->header_length();
    const std::uint32_t total = header->total_length;
    if (header_length < kIpHeader || header_length > packet.length)
        return DropReason::BadIpHdrLength;
    if (total <= header_length || total > packet.length)
        return DropReason::BadIpPacketLength;
    out = {header_length, total};
    return std::nullopt;
}

void set_ip_lengths(VpnPacket& packet, std::uint32_t header_length) {
    auto view = engine::packet_view(packet);
    view.set_u16(engine::ipoff::kTotalLength, static_cast<std::uint16_t>(packet.length));
    view.set_u16(engine::ipoff::kChecksum, 0);
    view.set_u16(engine::ipoff::kChecksum, engine::VpnChecksum(packet.bytes().first(header_length)));
}

// The outer IP id: 1 to 65535, then 1 again.
std::uint16_t next_identification() {
    auto& counter = state().identification;
    std::uint16_t last = counter.load(std::memory_order_relaxed);
    std::uint16_t next = 0;
    do {
        next = last == 0xFFFF ? 1 : static_cast<std::uint16_t>(last + 1);
    } while (!counter.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
}

std::uint32_t esp_padding(std::uint32_t payload) {
    return (8 - (payload + kEspTrailer) % 8) % 8;
}

// The send descriptor of a packet, made when it has none; null (counted, packet freed) on failure.
NdisPacket* send_descriptor(VpnPacket* packet, Adapter& adapter) {
    auto* descriptor = static_cast<NdisPacket*>(packet->platform_buffer);
    if (descriptor != nullptr)
        return descriptor;
    descriptor = adapter.send_pool == nullptr ? nullptr : adapter.send_pool->allocate();
    if (descriptor == nullptr) {
        adapter.interface.resource_failures.bump();
        engine::SysPacketFree(packet);
        return nullptr;
    }
    descriptor->oob = {};
    packet->platform_buffer = descriptor;
    return descriptor;
}

const NdisPacket* receive_descriptor(const VpnPacket& packet) {
    return static_cast<const NdisPacket*>(packet.platform_packet);
}

// The drop reason of the adapter's crypto status, none for success.
std::optional<DropReason> crypto_verdict(std::uint32_t status) {
    switch (static_cast<CryptoStatus>(status)) {
        case CryptoStatus::Success:
            return std::nullopt;
        case CryptoStatus::AhAuthenticationFailed:
        case CryptoStatus::AhTransformFailed:
            return DropReason::TunnelAuthenticationFailed;
        case CryptoStatus::EspDecryptFailed:
        case CryptoStatus::EspTransformFailed:
            return DropReason::TunnelDecryptFail;
        case CryptoStatus::ExpectedHeaderMissing:
            return DropReason::TunnelExpectedHdrMissing;
        default:
            return DropReason::TunnelPayloadWrong;
    }
}

// The bytes a packet of `length` grows by on its way out through this SA.
std::uint32_t growth(const Tunnel& tunnel, std::uint32_t block, std::uint32_t length,
                     std::uint32_t header_length) {
    const bool tunnel_form = !transport(tunnel);
    const std::uint32_t front = (tunnel_form ? kIpHeader : 0) + header_size(tunnel, block);
    if (!is_esp(tunnel.sa(block)))
        return front;
    const std::uint32_t payload = tunnel_form ? length : length - header_length;
    return front + esp_padding(payload) + kEspTrailer + esp_icv(tunnel, block);
}

}  // namespace

// ---- requests and enabling ----------------------------------------------------------------

NdisStatus OffloadRequest(Adapter& adapter, Oid oid, std::span<std::uint8_t> buffer) {
    NdisStatus status = NdisStatus::Failure;
    {
        std::lock_guard serial(state().request_lock);
        status = request_locked(adapter, oid, buffer);
    }
    delete_strays();
    return status;
}

bool OffloadRequestLate(Adapter& adapter, const NdisRequest& request, NdisStatus status) {
    auto& s = state();
    bool stray = false;
    {
        std::lock_guard guard(s.abandoned_lock);
        const auto found = std::find_if(s.abandoned.begin(), s.abandoned.end(),
                                        [&](const auto& block) { return &block->request == &request; });
        if (found == s.abandoned.end())
            return false;
        // The tunnel went to the daemon's path when the wait ended: an SA the adapter added
        // after all must not stay there.
        if (status == NdisStatus::Success && request.oid == Oid::TcpTaskIpsecAddSa) {
            const auto answered = wire::load<AddSaRecord>((*found)->buffer, 0);
            if (answered && answered->offload_handle != 0) {
                s.strays.push_back({&adapter, answered->offload_handle});
                stray = true;
            }
        }
        s.abandoned.erase(found);
    }
    if (stray) {
        c_late_sa_deleted.hit();
        NoteMiniport(offload_path::DeleteDeferred);
        // Should the call not be taken, the next request deletes it.
        engine::SysDeferCall(nullptr, delete_strays);
    }
    return true;
}

void OffloadSetRequestWait(std::chrono::milliseconds wait) {
    state().request_wait = wait;
}

void OffloadProbe(Adapter& adapter) {
    std::array<std::uint8_t, 256> answer{};
    std::uint32_t written = 0;
    NdisStatus status = NdisStatus::Failure;
    {
        std::lock_guard serial(state().request_lock);
        status = request_locked(adapter, Oid::TcpTaskOffload, answer, RequestType::Query, &written);
    }
    delete_strays();
    if (status != NdisStatus::Success)
        return;
    wire::ByteReader in(wire::Bytes(answer.data(), std::min<std::size_t>(written, answer.size())));
    while (const auto entry = in.read<OffloadEntry>()) {
        const auto body = in.take(entry->length);
        if (!body)
            return;
        if (entry->task != static_cast<std::uint32_t>(OffloadTask::Ipsec))
            continue;
        MiniportNoteIpsecTask(adapter, *body);
        OffloadEnable(adapter);
        return;
    }
}

void OffloadEnableDeferred(void* adapter) {
    auto* which = static_cast<Adapter*>(adapter);
    if (adapter_present(which))
        OffloadEnable(*which);
}

void OffloadEnable(Adapter& adapter) {
    if (!facility_on() || engine::g_crypto.hardware_encryption_disabled != 0)
        return;
    if ((adapter.binding.flags & kBindingIpsecOffload) != 0)
        NoteMiniport(offload_path::AlreadyEnabled);
    if (adapter.medium != Medium::Ethernet && adapter.medium != Medium::Wan)
        NoteMiniport(offload_path::OtherMedium);
    auto& caps = adapter.binding.ipsec_capabilities;
    caps[ipsec_word::kCombinedAhEsp] = 0;
    caps[ipsec_word::kCombinedModes] = 0;
    caps[ipsec_word::kReserved] = 0;
    caps[ipsec_word::kEsp] &= ~esp_cap::kReserved;

    std::array<std::uint8_t, kTaskOffloadRequestSize> buffer{};
    const TaskOffloadHeader header{kTaskOffloadVersion,
                                   sizeof(TaskOffloadHeader),
                                   sizeof(TaskOffloadHeader),
                                   kEncapsulationIeee8023,
                                   1,
                                   kEthernetHeader,
                                   0};
    const TaskOffloadTask task{kTaskOffloadVersion,
                               sizeof(TaskOffloadTask),
                               static_cast<std::uint32_t>(OffloadTask::Ipsec),
                               0,
                               24,
                               0};
    wire::store(buffer, 0, header);
    wire::store(buffer, sizeof(header), task);
    for (std::size_t i = 0; i < caps.size(); ++i)
        wire::store(buffer, sizeof(header) + sizeof(task) + 4 * i, wire::le32(caps[i]));
    if (adapter.running() && OffloadRequest(adapter, Oid::TcpTaskOffload, buffer) == NdisStatus::Success) {
        adapter.binding.flags |= kBindingIpsecOffload;
        if (adapter.index >= 0)
            engine::g_crypto.hardware_encryption_available.set_bits(1u << adapter.index);
    } else {
        NoteMiniport(offload_path::EnableRefused);
    }
}

// ---- tunnels -------------------------------------------------------------------------------

namespace {

// Holds a tunnel's claim in the map while its load runs: a second load of the tunnel finds it
// and is refused. The claim goes unless the load completes.
class LoadClaim {
  public:
    explicit LoadClaim(std::uint32_t tunnel_id) : id_(tunnel_id) {}
    ~LoadClaim() {
        if (!claimed_)
            return;
        std::lock_guard guard(state().lock);
        state().tunnels.erase(id_);
    }
    LoadClaim(const LoadClaim&) = delete;
    LoadClaim& operator=(const LoadClaim&) = delete;

    // False when the tunnel is offloaded or being loaded already. The entry of an adapter
    // that went is forgotten.
    bool take() {
        auto& s = state();
        std::lock_guard guard(s.lock);
        auto found = s.tunnels.find(id_);
        if (found != s.tunnels.end()) {
            if (!found->second.complete || adapter_present(found->second.adapter))
                return false;
            s.tunnels.erase(found);
        }
        s.tunnels.emplace(id_, OffloadedTunnel{});
        claimed_ = true;
        return true;
    }
    void complete(const OffloadedTunnel& entry) {
        std::lock_guard guard(state().lock);
        auto& stored = state().tunnels[id_];
        stored = entry;
        stored.complete = true;
        claimed_ = false;
    }

  private:
    std::uint32_t id_;
    bool claimed_ = false;
};

// A load, under the database's shared lock; an SA that must come off the
// adapter again is left in `undo`, for after the lock.
OffloadCode load(Tunnel& tunnel, std::optional<SaDeletion>& undo) {
    LoadClaim claim(tunnel.id());
    if (!claim.take())
        return refuse(OffloadCode::AlreadyOffloaded);
    for (std::size_t block = 0; block < 2; ++block)
        if (const auto code = check_sa(tunnel.sa(block)); code != OffloadCode::Offloaded)
            return refuse(code);
    const std::uint16_t mode = tunnel.record.mode;
    if (mode != kModeTunnel && mode != kModeTransport)
        return refuse(OffloadCode::Mode);
    Adapter* adapter = SysAdapterByIndex(static_cast<std::uint32_t>(tunnel.sa(0).local_gateway));
    if (adapter == nullptr)
        return refuse(OffloadCode::NoAdapter);
    if (!adapter->running())
        return refuse(OffloadCode::AdapterNotRunning);
    if ((adapter->binding.flags & kBindingIpsecOffload) == 0)
        return refuse(OffloadCode::NotEnabled);
    for (std::size_t block = 0; block < 2; ++block)
        if (const auto code = check_capabilities(adapter->binding.ipsec_capabilities, tunnel.sa(block),
                                                 mode == kModeTunnel);
            code != OffloadCode::Offloaded)
            return refuse(code);

    std::array<std::vector<std::uint8_t>, 2> requests;
    const WipeOnExit wiped(requests);
    for (std::size_t block = 0; block < 2; ++block) {
        OffloadCode code = OffloadCode::Offloaded;
        auto request = add_sa_request(tunnel, block, code);
        if (!request)
            return refuse(code);
        requests[block] = std::move(*request);
    }
    OffloadedTunnel entry;
    entry.adapter = adapter;
    for (std::size_t block = 0; block < 2; ++block) {
        const bool running = adapter->running();
        auto& slot = entry.sa[block];
        if (running) {
            slot.state = kStateAdding;
            if (OffloadRequest(*adapter, Oid::TcpTaskIpsecAddSa, requests[block]) == NdisStatus::Success) {
                const auto answered = wire::load<AddSaRecord>(requests[block], 0);
                slot.handle = answered ? static_cast<std::uint32_t>(answered->offload_handle) : 0;
                slot.state =
                    (tunnel.flags() & engine::tunnel_flag::kDynamic) != 0 ? kStateAddedDynamic : kStateAdded;
                slot.header_size = header_size(tunnel, block);
                slot.icv_size = is_esp(tunnel.sa(block)) ? esp_icv(tunnel, block) : 0;
                remember_handle(*adapter, slot.handle, true);
                continue;
            }
        }
        // Nothing stays half-loaded: the first SA comes off again.
        if (block == 1 && entry.sa[0].lives()) {
            remember_handle(*adapter, entry.sa[0].handle, false);
            undo = SaDeletion{adapter, {entry.sa[0].handle, 0}};
        }
        if (!running)
            return refuse(OffloadCode::AdapterStopped);
        return refuse(block == 0 ? OffloadCode::FirstSaRefused : OffloadCode::SecondSaRefused);
    }
    claim.complete(entry);
    return OffloadCode::Offloaded;
}

// The tunnel entry tells that its SAs are on the adapter, with their handles and states. Under
// the exclusive lock, which packets read the entry under: a tunnel withdrawn since its load
// stays unmarked.
void mark_offloaded(std::uint32_t tunnel_id) {
    engine::WriteGuard guard(engine::VpnTunnelDb().lock);
    Tunnel* tunnel = engine::VpnTunnelFindById(tunnel_id);
    const auto entry = loaded(tunnel_id & ~1u);
    if (tunnel == nullptr || !entry)
        return;
    tunnel->record.flags = tunnel->record.flags | engine::tunnel_flag::kOffloaded;
    for (std::size_t block = 0; block < 2; ++block)
        tunnel->offloaded_sa[block] = {entry->sa[block].handle, entry->sa[block].state};
}

void unmark_offloaded(Tunnel& tunnel) {
    tunnel.record.flags = tunnel.record.flags & ~engine::tunnel_flag::kOffloaded;
    tunnel.offloaded_sa = {};
}

void send_deletion(const SaDeletion& deletion) {
    if (!adapter_present(deletion.adapter))
        return;  // its SAs went with it
    for (const std::uint32_t handle : deletion.handles)
        if (handle != 0)
            delete_sa(*deletion.adapter, handle);
}

}  // namespace

OffloadCode OffloadAddTunnel(std::uint32_t tunnel_id) {
    if (!facility_on())
        return OffloadCode::NotEnabled;
    std::optional<SaDeletion> undo;
    OffloadCode code = OffloadCode::Offloaded;
    {
        // Shared: packets go on meanwhile, while the tunnel cannot be unkeyed or deleted.
        engine::ReadGuard guard(engine::VpnTunnelDb().lock);
        Tunnel* tunnel = engine::VpnTunnelFindById(tunnel_id);
        code = tunnel == nullptr ? refuse(OffloadCode::NoTunnel) : load(*tunnel, undo);
    }
    if (undo)
        send_deletion(*undo);
    if (code == OffloadCode::Offloaded)
        mark_offloaded(tunnel_id);
    return code;
}

void OffloadDeleteTunnel(Tunnel& tunnel) {
    unmark_offloaded(tunnel);
    auto& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.tunnels.find(tunnel.id());
    if (found == s.tunnels.end())
        return;
    const OffloadedTunnel entry = found->second;
    s.tunnels.erase(found);
    if (!entry.complete || !adapter_present(entry.adapter))
        return;
    SaDeletion deletion{entry.adapter, {}};
    for (std::size_t block = 0; block < 2; ++block) {
        if (!entry.sa[block].lives())
            continue;
        deletion.handles[block] = entry.sa[block].handle;
        // No frame leaves by this SA from now on.
        remember_handle(*entry.adapter, entry.sa[block].handle, false);
    }
    s.deletions.push_back(deletion);
}

void OffloadForgetAdapter(const Adapter& adapter, int slot) {
    auto& s = state();
    std::vector<std::uint32_t> gone;
    {
        std::lock_guard guard(s.lock);
        std::erase_if(s.tunnels, [&](const auto& entry) {
            if (entry.second.adapter != &adapter)
                return false;
            gone.push_back(entry.first);
            return true;
        });
        std::erase_if(s.deletions, [&](const SaDeletion& deletion) { return deletion.adapter == &adapter; });
    }
    {
        std::lock_guard guard(s.handles_lock);
        s.handles.erase(&adapter);
    }
    {
        std::lock_guard guard(s.abandoned_lock);
        std::erase_if(s.strays, [&](const StraySa& stray) { return stray.adapter == &adapter; });
    }
    // A later adapter in the same slot is not offload-capable until its own enable succeeds.
    if (slot >= 0)
        engine::g_crypto.hardware_encryption_available.clear_bits(1u << slot);
    if (gone.empty())
        return;
    // Their packets go the daemon's way from now on.
    engine::WriteGuard guard(engine::VpnTunnelDb().lock);
    for (const std::uint32_t id : gone)
        if (Tunnel* tunnel = engine::VpnTunnelFindById(id))
            unmark_offloaded(*tunnel);
}

void OffloadSettle() {
    std::vector<SaDeletion> deletions;
    {
        std::lock_guard guard(state().lock);
        deletions.swap(state().deletions);
    }
    for (const auto& deletion : deletions)
        send_deletion(deletion);
}

bool OffloadTunnelLoaded(std::uint32_t tunnel_id) {
    return loaded(tunnel_id & ~1u).has_value();
}

// ---- packets -------------------------------------------------------------------------------

bool OffloadPacketAllowed(const VpnPacket& packet, const Tunnel& tunnel, std::uint32_t block,
                          OffloadDirection direction) {
    const auto entry = loaded(tunnel.id());
    if (!entry || block > 1)
        return false;
    if (direction == OffloadDirection::Inbound) {
        const auto* descriptor = receive_descriptor(packet);
        if (descriptor == nullptr || !descriptor->oob.has_ipsec)
            return false;
        const std::uint32_t flags = descriptor->oob.ipsec[ipsec_info::kReceiveFlags];
        if ((flags & ipsec_info::kSaDeleteRequest) != 0)
            c_sa_delete_request.hit();
        return (flags & ipsec_info::kCryptoDone) != 0;
    }
    if (direction != OffloadDirection::Outbound) {
        NoteMiniport(offload_path::UnknownDirection);
        return true;
    }
    if (!entry->sa[block].lives())
        return false;
    if (packet.interface == nullptr) {
        NoteMiniport(offload_path::NoPacketInterface);
        return false;
    }
    // Only the adapter that holds the SA can encrypt the packet.
    if (packet.interface != &entry->adapter->interface)
        return false;
    Outer ip{};
    if (check_ip(packet, ip))
        return false;
    if (ip.header_length != kIpHeader &&
        entry->adapter->binding.ipsec_capabilities[ipsec_word::kIpv4Options] == 0)
        return false;
    const std::uint32_t mtu = packet.interface->mtu;
    const std::uint32_t headers = engine::g_global.tunnel_headers_size;
    std::uint32_t limit = 0;
    if (headers != 0) {
        limit = mtu > headers ? mtu - headers : 0;
    } else if (const std::uint32_t path_mtu = tunnel.record.path_mtu; path_mtu != 0) {
        // What this SA adds to this packet: its header, its trailer with this packet's padding
        // and ICV, and the outer header of the tunnel form.
        NoteMiniport(offload_path::PathMtuLimit);
        const std::uint32_t sizes = growth(tunnel, block, ip.total_length, ip.header_length);
        limit = path_mtu > sizes ? path_mtu - sizes : 0;
    } else {
        limit = mtu > kInterfaceMtuMargin ? mtu - kInterfaceMtuMargin : 0;
    }
    if (ip.total_length > limit)
        return false;
    // The adapter encrypts whole frames only: what could not leave unfragmented stays with the
    // daemon, which fragments after encryption.
    const std::uint32_t frame = entry->adapter->reduced_mtu.load(std::memory_order_relaxed);
    return ip.total_length + growth(tunnel, block, ip.total_length, ip.header_length) <= std::min(frame, mtu);
}

std::uint32_t OffloadEncapsulate(VpnPacket* packet, Tunnel& tunnel, std::uint32_t block,
                                 std::uint32_t sequence) {
    const auto entry = loaded(tunnel.id());
    if (!entry || block > 1) {
        engine::SysPacketFree(packet);
        return 0;
    }
    if (block == 1)
        NoteMiniport(offload_path::SecondBlockOutbound);
    auto& sa = tunnel.record.sa[block];
    Outer ip{};
    if (const auto bad = check_ip(*packet, ip)) {
        drop_packet(packet, *bad, tunnel);
        return 0;
    }
    if ((sa.tunnel_type & engine::tunnel_kind::kCompressed) != 0 && !packet->compression_tried) {
        engine::VpnCompress(*packet, sa);
        if (const auto bad = check_ip(*packet, ip)) {
            drop_packet(packet, *bad, tunnel);
            return 0;
        }
    }
    if (!engine::VpnPacketDecrementTtl(packet))
        return 0;  // expired: answered and freed
    auto view = engine::packet_view(*packet);
    const std::uint16_t flags = view.u16(engine::ipoff::kFlagsOffset);
    const bool dont_fragment = (flags & engine::kIpDontFragment) != 0;
    if (dont_fragment && engine::g_crypto.clear_inner_packet_df != 0)
        view.rewrite16(engine::ipoff::kFlagsOffset,
                       static_cast<std::uint16_t>(flags & ~engine::kIpDontFragment),
                       {engine::ipoff::kChecksum});

    const bool tunnel_form = !transport(tunnel);
    const bool esp = is_esp(sa);
    if (!esp && !is_ah(sa)) {
        NoteMiniport(offload_path::OutboundKind);
        drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
        return 0;
    }
    const std::uint32_t sa_header = entry->sa[block].header_size;
    const std::uint32_t payload = tunnel_form ? ip.total_length : ip.total_length - ip.header_length;
    const std::uint32_t pad = esp ? esp_padding(payload) : 0;
    const std::uint32_t back = esp ? pad + kEspTrailer + entry->sa[block].icv_size : 0;
    const std::uint32_t front = (tunnel_form ? kIpHeader : 0) + sa_header;
    const std::uint8_t ah_value = esp ? 0 : ah_length(tunnel, block);
    if (!esp && (ah_value == 0 || ah_value > kAhLengthLimit)) {
        NoteMiniport(offload_path::AhLength);
        drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
        return 0;
    }
    const std::uint32_t minimum_header = esp ? (numbered(tunnel) ? 8u : 4u) : kAhFixed;
    if (sa_header < minimum_header || packet->headroom() < front || packet->tailroom() < back ||
        ip.total_length + front + back > engine::kPacketMax) {
        NoteMiniport(offload_path::NoRoom);
        drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
        return 0;
    }
    const std::uint8_t inner_protocol = packet->data[engine::ipoff::kProtocol];
    const std::uint8_t tos = packet->data[1];
    const std::uint8_t ttl = packet->data[engine::ipoff::kTtl];
    const std::uint32_t old_total = ip.total_length;
    packet->length = old_total;

    // ESP trailer after the payload; the ICV room is the adapter's.
    if (esp) {
        std::uint8_t* trailer = packet->data + old_total;
        std::copy_n(kPadding.begin(), pad, trailer);
        trailer[pad] = static_cast<std::uint8_t>(pad);
        trailer[pad + 1] = tunnel_form ? kIpInIp : inner_protocol;
        std::fill_n(trailer + pad + kEspTrailer, entry->sa[block].icv_size, 0);
    }
    std::uint32_t outer_header = kIpHeader;
    if (tunnel_form) {
        engine::SysPacketReserveFront(*packet, front);
        std::memset(packet->data, 0, front);
        packet->data[0] = 0x45;
        packet->data[1] = tos;
        const std::uint16_t id = next_identification();
        packet->data[4] = static_cast<std::uint8_t>(id >> 8);
        packet->data[5] = static_cast<std::uint8_t>(id);
        if (dont_fragment && engine::g_crypto.clear_outer_packet_df == 0)
            packet->data[6] = static_cast<std::uint8_t>(engine::kIpDontFragment >> 8);
        packet->data[engine::ipoff::kTtl] = static_cast<std::uint8_t>(ttl + 1);
        const std::uint32_t source = sa.local_gateway;
        const std::uint32_t destination = sa.remote_gateway;
        wire::store(packet->bytes(), engine::ipoff::kSource, wire::be32(source));
        wire::store(packet->bytes(), engine::ipoff::kDestination, wire::be32(destination));
    } else {
        // Transport form: the packet's own header moves in front of the IPsec header.
        outer_header = ip.header_length;
        std::uint8_t* old_start = packet->data;
        engine::SysPacketReserveFront(*packet, front);
        std::memmove(packet->data, old_start, ip.header_length);
        std::memset(packet->data + ip.header_length, 0, sa_header);
    }
    packet->length = outer_header + sa_header + payload + back;
    packet->data[engine::ipoff::kProtocol] = esp ? engine::kIpProtocolEsp : engine::kIpProtocolAh;
    auto* ipsec = packet->data + outer_header;
    std::uint32_t at = 0;
    if (!esp) {
        ipsec[0] = tunnel_form ? kIpInIp : inner_protocol;
        ipsec[1] = ah_value;
        at = 4;
    }
    wire::store(std::span(ipsec, sa_header), at, wire::be32(static_cast<std::uint32_t>(sa.spi)));
    if (numbered(tunnel))
        wire::store(std::span(ipsec, sa_header), at + 4, wire::be32(sequence));
    set_ip_lengths(*packet, outer_header);
    packet->checked_length = std::min(packet->checked_length, outer_header);

    Adapter& adapter = *entry->adapter;
    if (packet->interface == nullptr || Edge().power_down) {
        NoteMiniport(offload_path::NoInterfaceOrPower);
        drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
        return 0;
    }
    auto* descriptor = send_descriptor(packet, adapter);
    if (descriptor == nullptr)
        return 0;
    if (descriptor->oob.has_ipsec) {
        NoteMiniport(offload_path::AlreadyCarriesIpsec);
        drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
        return 0;
    }
    descriptor->oob.ipsec = {entry->sa[block].handle, 0};
    descriptor->oob.has_ipsec = true;
    return packet->length;
}

int OffloadDecapsulate(VpnPacket*& packet, Tunnel& tunnel, std::uint32_t block) {
    const auto entry = loaded(tunnel.id());
    const auto* descriptor = receive_descriptor(*packet);
    if (!entry || block > 1 || descriptor == nullptr || !descriptor->oob.has_ipsec)
        return -1;
    if (block != 1)
        NoteMiniport(offload_path::FirstBlockInbound);
    if (const auto bad = crypto_verdict(descriptor->oob.ipsec[ipsec_info::kReceiveStatus])) {
        drop_packet(packet, *bad, tunnel);
        return 0;
    }
    Outer ip{};
    if (const auto bad = check_ip(*packet, ip)) {
        drop_packet(packet, *bad, tunnel);
        return 0;
    }
    const auto& sa = tunnel.record.sa[block];
    const bool tunnel_form = !transport(tunnel);
    const std::uint32_t sa_header = entry->sa[block].header_size;
    const std::uint32_t icv = entry->sa[block].icv_size;
    const auto datagram = packet->bytes().first(ip.total_length);
    const auto payload = datagram.subspan(ip.header_length);
    const std::uint8_t protocol = datagram[engine::ipoff::kProtocol];
    std::uint32_t spi_at = 0;
    std::uint8_t next_header = 0;
    std::uint32_t inner_length = 0;  // bytes after the IPsec header up to the padding
    if (is_ah(sa)) {
        if (protocol != engine::kIpProtocolAh) {
            drop_packet(packet, DropReason::TunnelExpectedHdrMissing, tunnel);
            return 0;
        }
        if (payload.size() < sa_header || sa_header < kAhFixed) {
            drop_packet(packet, DropReason::BadIpPacketLength, tunnel);
            return 0;
        }
        next_header = payload[0];
        if ((tunnel_form && next_header != kIpInIp) || payload[2] != 0 || payload[3] != 0) {
            drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
            return 0;
        }
        if (payload[1] != ah_length(tunnel, block)) {
            drop_packet(packet, DropReason::BadIpHdrLength, tunnel);
            return 0;
        }
        spi_at = 4;
        inner_length = static_cast<std::uint32_t>(payload.size()) - sa_header;
    } else if (is_esp(sa)) {
        if (protocol != engine::kIpProtocolEsp) {
            drop_packet(packet, DropReason::TunnelExpectedHdrMissing, tunnel);
            return 0;
        }
        const std::uint16_t type = sa.esp_type;
        const std::uint32_t unit = type == 8 || type == 9 ? 4 : 8;
        // The SA's real ICV comes off before the block test: an uncut ICV is 16 or 20 bytes.
        if (payload.size() < sa_header + icv + kEspTrailer ||
            (payload.size() - sa_header - icv) % unit != 0) {
            drop_packet(packet, DropReason::TunnelDecryptFail, tunnel);
            return 0;
        }
        const auto trailer = payload.subspan(payload.size() - icv - kEspTrailer, kEspTrailer);
        const std::uint32_t pad = trailer[0];
        next_header = trailer[1];
        const std::uint32_t body = static_cast<std::uint32_t>(payload.size()) - sa_header - icv - kEspTrailer;
        if (pad > body) {
            drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
            return 0;
        }
        inner_length = body - pad;
        if (tunnel_form && next_header != kIpInIp) {
            drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
            return 0;
        }
        if (pad != 0 && engine::g_crypto.validate_esp_pad_contents != 0 && numbered(tunnel) &&
            !std::equal(kPadding.begin(), kPadding.begin() + pad,
                        payload.begin() + sa_header + inner_length)) {
            drop_packet(packet, DropReason::TunnelIncorrectPadding, tunnel);
            return 0;
        }
    } else {
        NoteMiniport(offload_path::InboundKind);
        drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
        return 0;
    }
    const auto spi = wire::load<wire::be32>(payload, spi_at).value_or(0);
    if (spi != static_cast<std::uint32_t>(sa.spi) || spi < kMinimumSpi) {
        drop_packet(packet, DropReason::TunnelInvalidSpi, tunnel);
        return 0;
    }

    if (tunnel_form) {
        // The inner header's own total length must fit what arrived.
        const auto inner = payload.subspan(sa_header, inner_length);
        const auto inner_ip = engine::ip_info(inner);
        if (!inner_ip || inner_ip->header_length < kIpHeader ||
            inner_ip->total_length < inner_ip->header_length || inner_ip->total_length > inner.size()) {
            drop_packet(packet, DropReason::TunnelPayloadWrong, tunnel);
            return 0;
        }
        engine::SysPacketPull(*packet, ip.header_length + sa_header);
        packet->length = inner_ip->total_length;
    } else {
        // Transport form: the header moves up to the payload and names its protocol again.
        std::memmove(packet->data + sa_header, packet->data, ip.header_length);
        engine::SysPacketPull(*packet, sa_header);
        packet->length = ip.header_length + inner_length;
        packet->data[engine::ipoff::kProtocol] = next_header;
        set_ip_lengths(*packet, ip.header_length);
    }
    packet->checked_length = 0;
    if (packet->data[engine::ipoff::kProtocol] == engine::kIpProtocolIpcomp) {
        const auto inner_ip = engine::ip_info(packet->bytes());
        if (inner_ip && inner_ip->fragment()) {
            // The fragment is the reassembly's now: freed or held there.
            packet = engine::VpnFragReAssemble(packet);
            if (packet == nullptr)
                return 0;
        }
        const auto reason = engine::VpnIpcompDecompress(packet, sa, engine::VpnKcryptStrictIpcomp());
        if (packet == nullptr)
            return 0;  // dropped by the interception trace
        if (reason != DropReason::NoErr) {
            drop_packet(packet, reason, tunnel);
            return 0;
        }
    }
    return static_cast<int>(packet->length);
}

bool OffloadFrameAllowed(const Adapter& adapter, const NdisPacket& frame) {
    if (!frame.oob.has_ipsec)
        return true;
    auto& s = state();
    std::lock_guard guard(s.handles_lock);
    const auto found = s.handles.find(&adapter);
    if (found == s.handles.end() ||
        std::find(found->second.begin(), found->second.end(), frame.oob.ipsec[ipsec_info::kSendHandle]) ==
            found->second.end()) {
        c_left_by_other_adapter.hit();
        return false;
    }
    return true;
}

// ---- the hooks -----------------------------------------------------------------------------

namespace {

// Whether a decrypted packet belongs where it came out: to the network behind this end of the
// direction it came through, from the network behind the other end. An ICMP error about a
// packet that went the other way may pass too, when the setting allows it.
bool exits_its_tunnel(const VpnPacket& packet, const Tunnel& tunnel, std::uint32_t block) {
    if (engine::g_global.verify_packet_exiting_tunnel == 0)
        return true;
    const auto& came = tunnel.sa(block);
    const auto& other = tunnel.sa(block ^ 1u);
    const auto ip = engine::ip_info(packet.bytes());
    if (!ip)
        return false;
    if (!engine::VpnTunnelSaCovers(came, ip->destination))
        return false;
    if (engine::VpnTunnelSaCovers(other, ip->source))
        return true;
    if (engine::g_global.allow_icmp_exiting_tunnel == 0 || ip->protocol != engine::kIpProtocolIcmp)
        return false;
    const auto icmp = packet.bytes().first(std::min<std::size_t>(ip->total_length, packet.length));
    const std::size_t embedded = ip->header_length + engine::kIcmpHeaderSize;
    if (icmp.size() <= ip->header_length || !engine::IsIcmpError(icmp[ip->header_length]))
        return false;
    const auto source = wire::load<wire::be32>(icmp, embedded + engine::ipoff::kSource);
    const auto destination = wire::load<wire::be32>(icmp, embedded + engine::ipoff::kDestination);
    return source && destination && engine::VpnTunnelSaCovers(came, *source) &&
           engine::VpnTunnelSaCovers(other, *destination);
}

void count_bytes(Tunnel& tunnel, std::uint32_t length, bool sent) {
    auto& locks = state().counter_locks;
    std::lock_guard guard(locks[(tunnel.id() >> 1) % locks.size()]);
    auto& record = tunnel.record;
    if (sent)
        record.bytes_sent = record.bytes_sent + length;
    else
        record.bytes_received = record.bytes_received + length;
    tunnel.last_minute.store(engine::VpnTunnelMinutes(), std::memory_order_relaxed);
}

// Offers a packet of a kernel-keyed tunnel to the adapter and finishes what it took: the
// counters of the kernel path, the tunnel's byte counts and the return into the packet path.
// The caller holds the database's shared lock.
bool offload_packet(const vpn::VpnPacketHeader& header, VpnPacket* packet, Tunnel& tunnel) {
    if (!facility_on())
        return false;
    const auto command = static_cast<vpn::PacketCommand>(header.command);
    const std::uint32_t block = header.tunnel_id & 1u;
    if (command == vpn::PacketCommand::Encapsulate) {
        if (!OffloadPacketAllowed(*packet, tunnel, block, OffloadDirection::Outbound))
            return false;
        const std::uint32_t length = OffloadEncapsulate(packet, tunnel, block, header.sequence);
        if (length == 0) {
            engine::g_crypto.kernel_encrypt_failures.bump();
            return true;
        }
        if (packet->length > packet->interface->mtu) {
            c_too_long_for_adapter.hit();
            engine::g_crypto.kernel_encrypt_failures.bump();
            engine::SysPacketFree(packet);
            return true;
        }
        engine::g_crypto.kernel_encrypted_packets.bump();
        c_offloaded_out.hit();
        count_bytes(tunnel, length, true);
        engine::CorvexPacketProcessFromTunmgrd(header, packet);
        return true;
    }
    if (command == vpn::PacketCommand::Decapsulate) {
        if (!OffloadPacketAllowed(*packet, tunnel, block, OffloadDirection::Inbound))
            return false;
        const int inner = OffloadDecapsulate(packet, tunnel, block);
        if (inner < 0)
            return false;
        if (inner == 0) {
            engine::g_crypto.kernel_decrypt_failures.bump();
            return true;
        }
        engine::g_crypto.kernel_decrypted_packets.bump();
        c_offloaded_in.hit();
        count_bytes(tunnel, static_cast<std::uint32_t>(inner), false);
        if (!exits_its_tunnel(*packet, tunnel, block)) {
            drop_packet(packet, DropReason::TunnelPacketInWrongTunnel, tunnel);
            return true;
        }
        engine::CorvexPacketProcessFromTunmgrd(header, packet);
        return true;
    }
    return false;
}

void offer(std::uint32_t tunnel_id) {
    OffloadAddTunnel(tunnel_id);
}
void withdraw(Tunnel& tunnel) {
    OffloadDeleteTunnel(tunnel);
}

}  // namespace

void OffloadStart() {
    engine::VpnKcryptHooks().offload = offload_packet;
    engine::VpnTunnelDbHooks().offload_offer = offer;
    engine::VpnTunnelDbHooks().offload_withdraw = withdraw;
    engine::VpnTunnelDbHooks().offload_settle = OffloadSettle;
}

void OffloadStop() {
    engine::VpnKcryptHooks().offload = nullptr;
    engine::VpnTunnelDbHooks().offload_offer = nullptr;
    engine::VpnTunnelDbHooks().offload_withdraw = nullptr;
    engine::VpnTunnelDbHooks().offload_settle = nullptr;
    auto& s = state();
    {
        std::lock_guard guard(s.lock);
        s.tunnels.clear();
        s.deletions.clear();
    }
    {
        std::lock_guard guard(s.handles_lock);
        s.handles.clear();
    }
    std::lock_guard serial(s.request_lock);
    s.request_wait = kOffloadRequestWait;
    std::lock_guard guard(s.abandoned_lock);
    s.abandoned.clear();
    s.strays.clear();
}

}  // namespace korvell::ndis
