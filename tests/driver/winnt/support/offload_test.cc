// IPsec task offload over the adapter interface in memory, with the software offload adapter in
// front of it: which tunnels are loaded, the headers the driver builds and checks, and ESP that
// the adapter encrypts and decrypts, checked against the tunnel daemon's ESP code.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "driver/common/counter.h"
#include "driver/common/crypto_handoff.h"
#include "driver/common/iftable.h"
#include "driver/common/log_types.h"
#include "driver/common/pipeline.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpncomp.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/offload.h"
#include "driver/winnt/support/protocol.h"
#include "driver/winnt/support/soft_offload.h"
#include "driver/winnt/support/workers.h"
#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/key_blocks.h"
#include "memory_adapter.h"
#include "messages/catalogue.h"

namespace korvell::ndis {
namespace {

using engine::DropReason;
using testing::Frame;

constexpr std::uint32_t kClient = 0xC0000202;     // 192.0.2.2, the adapter's address
constexpr std::uint32_t kGateway = 0xC0000201;    // 192.0.2.1
constexpr std::uint32_t kClientNet = 0xC0000200;  // 192.0.2.0/24
constexpr std::uint32_t kProtected = 0xC6336400;  // 198.51.100.0/24, behind the gateway
constexpr std::uint32_t kSpiOut = 0x1002;
constexpr std::uint32_t kSpiIn = 0x1001;
constexpr std::uint16_t kTripleDesSha1 = 6;
// ESP triple DES in both modes, sending and receiving; MD5 and SHA-1.
constexpr IpsecCapabilities kCapabilities = {0, 0, 0, 0, 0x3, 0xF4};
// The same, and AH in both modes.
constexpr IpsecCapabilities kWithAh = {0, 0, 0, 0, 0x3F, 0xF4};
constexpr std::uint32_t kAhHeader = 24;  // fixed part, sequence number and a 12-byte ICV

Frame le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A tunnel of the driver's database with 3DES/SHA-1 keys of its own, kernel-keyed.
struct TestTunnel {
    TestTunnel(std::uint16_t esp_type = kTripleDesSha1, std::uint16_t option = vpn::method::CipherAuth,
               std::uint16_t mode = 0) {
        auto& r = tunnel.record;
        r.tunnel_id = 0x5000002;
        r.mode = mode;
        r.transform_option = engine::transform_option::kNumbered;
        for (std::size_t d = 0; d < 2; ++d) {
            auto& sa = r.sa[d];
            sa.local_gateway = d == 0 ? kClient : kGateway;
            sa.remote_gateway = d == 0 ? kGateway : kClient;
            sa.network = d == 0 ? kProtected : kClientNet;
            sa.mask = 0xFFFFFF00;
            sa.tunnel_type = engine::tunnel_kind::kEsp;
            sa.esp_type = esp_type;
            sa.spi = d == 0 ? kSpiOut : kSpiIn;
            sa.esp_header_length = 16;
            const std::vector<std::vector<std::uint8_t>> ciphers = {
                std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(0x11 + d)),
                std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(0x22 + d)),
                std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(0x33 + d))};
            blocks[d] =
                vpn::build_esp_block(static_cast<vpn::EspType>(esp_type), option, sa.spi, ciphers,
                                     std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(0x44 + d)));
            tunnel.key_blocks[d] = blocks[d].data();
        }
        tunnel.key_block_length = static_cast<std::uint32_t>(blocks[0].size());
        for (auto& sa : r.sa)
            sa.key_block_size = static_cast<std::uint16_t>(blocks[0].size());
    }
    // Puts the tunnel into the driver's database and keys it there, as the tunnel daemon does,
    // leaving the offer to the caller.
    void store() {
        auto& hooks = engine::VpnTunnelDbHooks();
        const auto offer = std::exchange(hooks.offload_offer, nullptr);
        std::vector<std::uint8_t> bytes(sizeof(engine::TunnelRecord));
        std::memcpy(bytes.data(), &tunnel.record, bytes.size());
        EXPECT_EQ(engine::VpnTunnelIoctlAddOne(bytes), engine::TunnelResult::Ok);
        engine::TunnelKeyRequest request{};
        request.tunnel_id = tunnel.record.tunnel_id;
        request.key_block_length = tunnel.key_block_length;
        EXPECT_EQ(engine::VpnTunnelKey(request, blocks[0], blocks[1]), engine::TunnelResult::Ok);
        hooks.offload_offer = offer;
    }
    engine::Tunnel& stored() { return *engine::VpnTunnelFindById(tunnel.id()); }
    // Both directions compress with Deflate.
    void compress() {
        for (auto& sa : tunnel.record.sa) {
            sa.tunnel_type = engine::tunnel_kind::kEsp | engine::tunnel_kind::kCompressed;
            sa.compression = engine::ipcomp_sa::kDeflate;
            sa.cpi = engine::ipcomp_sa::kDeflate;
        }
    }
    // Both directions are HMAC AH of `ah_type` with the ICV cut to 12 bytes.
    void authenticate(std::uint16_t ah_type) {
        for (std::size_t d = 0; d < 2; ++d) {
            auto& sa = tunnel.record.sa[d];
            sa.tunnel_type = engine::tunnel_kind::kAh;
            sa.ah_type = ah_type;
            sa.esp_type = 0;
            sa.esp_header_length = 0;
            sa.ah_header_length = kAhHeader;
            blocks[d] = vpn::build_ah_block(static_cast<vpn::AhType>(ah_type), vpn::method::Authenticated,
                                            sa.spi, ah_key(d));
            tunnel.key_blocks[d] = blocks[d].data();
        }
        tunnel.key_block_length = static_cast<std::uint32_t>(blocks[0].size());
        for (auto& sa : tunnel.record.sa)
            sa.key_block_size = static_cast<std::uint16_t>(blocks[0].size());
    }
    std::vector<std::uint8_t> ah_key(std::size_t direction) const {
        return std::vector<std::uint8_t>(tunnel.record.sa[direction].ah_type == 2 ? 16 : 20,
                                         static_cast<std::uint8_t>(0x55 + direction));
    }
    engine::Tunnel tunnel;
    std::array<std::vector<std::uint8_t>, 2> blocks;
};

// The 12-byte AH ICV of a datagram, computed here from the packet format: HMAC over the datagram
// with type of service, fragment field, TTL, header checksum and the ICV itself as zero.
Frame AhIcv(const TestTunnel& t, std::size_t direction, Frame datagram) {
    datagram[1] = datagram[6] = datagram[7] = datagram[8] = datagram[10] = datagram[11] = 0;
    std::fill_n(datagram.begin() + 20 + kAhHeader - 12, 12, 0);
    const auto key = t.ah_key(direction);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(t.tunnel.record.sa[direction].ah_type == 2 ? EVP_md5() : EVP_sha1(), key.data(),
         static_cast<int>(key.size()), datagram.data(), datagram.size(), digest.data(), &length);
    return Frame(digest.begin(), digest.begin() + 12);
}

// A lower adapter in front of another, passing everything on; the ones below change requests.
class Forwarding : public LowerAdapter {
  public:
    explicit Forwarding(LowerAdapter& below) : below_(below) {}
    NdisStatus open(std::span<const Medium> offered, std::size_t& selected) override {
        return below_.open(offered, selected);
    }
    NdisStatus close() override { return below_.close(); }
    NdisStatus send(NdisPacket& packet) override { return below_.send(packet); }
    NdisStatus transfer_data(const void* context, std::uint32_t offset, std::uint32_t length,
                             NdisPacket& into, std::uint32_t& transferred) override {
        return below_.transfer_data(context, offset, length, into, transferred);
    }
    NdisStatus request(NdisRequest& request) override { return below_.request(request); }
    void return_packet(NdisPacket& packet) override { below_.return_packet(packet); }
    std::string instance_name() const override { return below_.instance_name(); }

  protected:
    LowerAdapter& below_;
};

// The lower adapter refuses the second SA it is given.
class RefusingSecond final : public Forwarding {
  public:
    using Forwarding::Forwarding;
    NdisStatus request(NdisRequest& request) override {
        if (request.oid == Oid::TcpTaskIpsecAddSa && ++adds == 2)
            return NdisStatus::Failure;
        return below_.request(request);
    }
    int adds = 0;
};

// Notes the tunnel database's lock word at each SA request: bit 0 a writer, 2 for each reader.
class NotingLock final : public Forwarding {
  public:
    using Forwarding::Forwarding;
    NdisStatus request(NdisRequest& request) override {
        if (request.oid == Oid::TcpTaskIpsecAddSa || request.oid == Oid::TcpTaskIpsecDeleteSa)
            seen.emplace_back(request.oid, engine::VpnTunnelDb().lock.state.load());
        return below_.request(request);
    }
    std::vector<std::pair<Oid, std::uint32_t>> seen;
};

// The lower adapter leaves the first add-SA request unanswered; it answers it only when the
// second comes, just before it answers that one a little later.
class AnsweringLate final : public Forwarding {
  public:
    using Forwarding::Forwarding;
    ~AnsweringLate() override {
        if (answering_.joinable())
            answering_.join();
    }
    NdisStatus request(NdisRequest& request) override {
        if (request.oid != Oid::TcpTaskIpsecAddSa || ++adds > 2)
            return below_.request(request);
        if (adds == 1) {
            first_ = &request;
            return NdisStatus::Pending;
        }
        answering_ = std::thread([this, &request] {
            ProtocolRequestComplete(*adapter, *first_, below_.request(*first_));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ProtocolRequestComplete(*adapter, request, below_.request(request));
        });
        return NdisStatus::Pending;
    }
    Adapter* adapter = nullptr;
    int adds = 0;

  private:
    NdisRequest* first_ = nullptr;
    std::thread answering_;
};

class Offload : public ::testing::Test {
  protected:
    void SetUp() override {
        EdgeReset();
        engine::SysSetHost(&host);
        engine::VpnEngineStart();
        EdgeRegister(0u);
        lower.answers[Oid::GenMaximumFrameSize] = le32(1500);
        lower.answers[Oid::Ethernet8023CurrentAddress] = {0x02, 0, 0, 0, 0, 1};
        OffloadStart();
    }
    void TearDown() override {
        engine::VpnTunnelFlush();  // the engine's stop keeps the database
        OffloadStop();
        if (adapter)
            MiniportHalt(*adapter);
        adapter.reset();
        engine::VpnEngineStop();
        engine::SysSetHost(nullptr);
    }
    void bind(LowerAdapter& below) {
        const BindConfiguration configuration{"upper"};
        ASSERT_EQ(BindAdapter(adapter, "eth0", &configuration, below, upper), NdisStatus::Success);
        upper.adapter = adapter.get();
        const engine::IfAddressPair address{kClient, 0xFFFFFF00};
        ASSERT_TRUE(engine::IfSetAddresses(adapter->interface, std::span(&address, 1)));
        OffloadProbe(*adapter);
    }
    // An inner datagram 192.0.2.2 -> 198.51.100.10 of `length` bytes, leaving by the adapter.
    engine::VpnPacket* Inner(std::uint32_t length) {
        auto* packet = engine::SysPacketAllocate(length);
        std::memset(packet->data, 0, length);
        packet->data[0] = 0x45;
        packet->data[2] = static_cast<std::uint8_t>(length >> 8);
        packet->data[3] = static_cast<std::uint8_t>(length);
        packet->data[8] = 64;
        packet->data[9] = engine::kIpProtocolUdp;
        wire::store(packet->bytes(), 12, wire::be32(kClient));
        wire::store(packet->bytes(), 16, wire::be32(0xC633640A));
        for (std::uint32_t i = 20; i < length; ++i)
            packet->data[i] = static_cast<std::uint8_t>(i);
        const auto sum = engine::VpnChecksum(packet->bytes().first(20));
        packet->data[10] = static_cast<std::uint8_t>(sum >> 8);
        packet->data[11] = static_cast<std::uint8_t>(sum);
        packet->interface = &adapter->interface;
        return packet;
    }
    // An arriving frame as the gateway sends it: the inner datagram under ESP, made with the
    // tunnel daemon's ESP code and the inbound key block.
    // Transport form carries the datagram's payload and names its protocol in the trailer.
    // The datagram the offload adapter put on the wire for a packet the driver built, nothing
    // when it refused the frame.
    std::optional<Frame> SentByAdapter(engine::VpnPacket& packet) {
        const auto* descriptor = static_cast<const NdisPacket*>(packet.platform_buffer);
        if (descriptor == nullptr || !descriptor->oob.has_ipsec)
            return std::nullopt;
        Frame frame = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
        frame.insert(frame.end(), packet.data, packet.data + packet.length);
        NdisBuffer buffer{frame.data(), static_cast<std::uint32_t>(frame.size())};
        NdisPacket out;
        out.chain_back(&buffer);
        out.oob = descriptor->oob;
        const std::size_t before = lower.sent.size();
        if (soft->send(out) != NdisStatus::Success || lower.sent.size() != before + 1)
            return std::nullopt;
        return Frame(lower.sent.back().begin() + 14, lower.sent.back().end());
    }
    // The outer IP header of a datagram from the gateway to this host, its checksum left 0.
    static Frame GatewayHeader(std::uint8_t protocol, std::size_t payload) {
        Frame ip(20, 0);
        ip[0] = 0x45;
        const auto total = static_cast<std::uint16_t>(20 + payload);
        ip[2] = static_cast<std::uint8_t>(total >> 8);
        ip[3] = static_cast<std::uint8_t>(total);
        ip[8] = 64;
        ip[9] = protocol;
        wire::store(ip, 12, wire::be32(kGateway));
        wire::store(ip, 16, wire::be32(kClient));
        return ip;
    }
    Frame GatewayFrame(TestTunnel& t, std::uint32_t datagram_length, bool transport = false) {
        auto* datagram = Inner(datagram_length);
        const std::uint32_t skip = transport ? 20 : 0;
        const Frame carried(datagram->data + skip, datagram->data + datagram_length);
        engine::SysPacketFree(datagram);
        return GatewayFrameOf(t, carried, transport ? engine::kIpProtocolUdp : 4);
    }
    Frame GatewayFrameOf(TestTunnel& t, const Frame& carried, std::uint8_t next_header) {
        const auto inner_length = static_cast<std::uint32_t>(carried.size());
        const std::uint32_t pad = (8 - (inner_length + 2) % 8) % 8;
        const auto layout = vpn::esp_layout(kTripleDesSha1);
        const auto option = static_cast<std::uint16_t>(t.blocks[1][vpn::kEspOptionAt] |
                                                       t.blocks[1][vpn::kEspOptionAt + 1] << 8);
        const auto icv = vpn::esp_icv_length(*layout, option);
        Frame esp(16 + inner_length + pad + 2 + icv, 0);
        wire::store(esp, 0, wire::be32(kSpiIn));
        wire::store(esp, 4, wire::be32(7));
        for (std::size_t i = 8; i < 16; ++i)
            esp[i] = static_cast<std::uint8_t>(0xA0 + i);
        std::copy(carried.begin(), carried.end(), esp.begin() + 16);
        for (std::uint32_t i = 0; i < pad; ++i)
            esp[16 + inner_length + i] = static_cast<std::uint8_t>(i + 1);
        esp[16 + inner_length + pad] = static_cast<std::uint8_t>(pad);
        esp[16 + inner_length + pad + 1] = next_header;
        std::unique_ptr<bsafe::CipherObject> cipher;
        EXPECT_EQ(vpn::esp_cipher_setup(*layout, t.blocks[1], bsafe::Direction::Encrypt, cipher), 0);
        const Frame iv(esp.begin() + 8, esp.begin() + 16);
        EXPECT_EQ(vpn::esp_encrypt(kTripleDesSha1, t.blocks[1], cipher.get(), iv, esp, esp.size() - icv, 16),
                  static_cast<int>(icv));
        Frame frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
        const Frame ip = GatewayHeader(50, esp.size());
        frame.insert(frame.end(), ip.begin(), ip.end());
        frame.insert(frame.end(), esp.begin(), esp.end());
        return frame;
    }
    // The driver's packet of an arriving frame that the offload adapter processed.
    engine::VpnPacket* Arrived(Frame& frame, NdisPacket& descriptor, NdisBuffer& buffer) {
        buffer.data = frame.data();
        buffer.length = static_cast<std::uint32_t>(frame.size());
        descriptor.chain_back(&buffer);
        soft->received(descriptor);
        return PacketOf(frame, descriptor);
    }
    engine::VpnPacket* PacketOf(Frame& frame, NdisPacket& descriptor) {
        auto* packet = engine::SysPacketFromBuffer(std::span(frame).subspan(14));
        packet->interface = &adapter->interface;
        packet->platform_packet = &descriptor;
        return packet;
    }
    // The reasons a table of cases expects, in its order.
    template <typename Cases>
    static std::vector<DropReason> ReasonsOf(const Cases& cases) {
        std::vector<DropReason> reasons;
        for (const auto& c : cases)
            reasons.push_back(c.reason);
        return reasons;
    }
    // A datagram from the protected network to this host, as the gateway's side sends it.
    engine::VpnPacket* Reply(std::uint32_t length) {
        auto* packet = Inner(length);
        std::swap_ranges(packet->data + 12, packet->data + 16, packet->data + 16);  // the sum stays
        return packet;
    }
    Frame ReplyFrame(TestTunnel& t, std::uint32_t length) {
        auto* datagram = Reply(length);
        const Frame carried(datagram->data, datagram->data + length);
        engine::SysPacketFree(datagram);
        return GatewayFrameOf(t, carried, 4);
    }
    // The message records queued so far: their ids and first value words.
    static std::vector<std::pair<std::uint32_t, std::uint32_t>> LoggedMessages() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> messages;
        std::vector<std::uint8_t> buffer(1 << 16);
        while (const auto size = engine::VpnLogRead(buffer)) {
            wire::ByteReader reader{std::span(buffer).first(size)};
            while (const auto header = reader.peek<engine::LogRecordHeader>()) {
                const auto record = reader.take(engine::kLogFixedPart + header->payload_length);
                if (!record)
                    break;
                const auto info = wire::load<engine::MessageInfo>(*record, sizeof(engine::LogRecordHeader));
                if (header->type > 86 && info)
                    messages.emplace_back(header->type, info->slots[0]);
            }
        }
        return messages;
    }
    // The reasons of the packet records queued so far.
    static std::vector<DropReason> DroppedFor() {
        std::vector<DropReason> reasons;
        for (const std::uint32_t type : engine::testing::LoggedTypes())
            if (type >= 1 && type <= 86)
                reasons.push_back(static_cast<DropReason>(type));
        return reasons;
    }
    // The tunnel in the database, offered to the offload as after its TUNNEL_KEY.
    static OffloadCode Load(TestTunnel& t) {
        t.store();
        return OffloadAddTunnel(t.tunnel.record.tunnel_id);
    }
    static void Unload(TestTunnel& t) { engine::VpnTunnelDelete(t.tunnel.record.tunnel_id); }
    void UseSoftAdapter(const IpsecCapabilities& capabilities = kCapabilities) {
        if (adapter) {
            MiniportHalt(*adapter);
            adapter.reset();
        }
        soft = std::make_unique<SoftOffloadAdapter>(lower, capabilities);
        bind(*soft);
    }
    // An arriving AH frame as the gateway sends it, around `carried` (next header 4).
    static Frame GatewayAhFrame(const TestTunnel& t, const Frame& carried) {
        Frame ip = GatewayHeader(51, kAhHeader + carried.size());
        ip.resize(20 + kAhHeader);
        ip[20] = 4;
        ip[21] = 4;  // (24 / 4) - 2
        wire::store(ip, 24, wire::be32(kSpiIn));
        wire::store(ip, 28, wire::be32(7));
        ip.insert(ip.end(), carried.begin(), carried.end());
        const Frame icv = AhIcv(t, 1, ip);
        std::copy(icv.begin(), icv.end(), ip.begin() + 20 + kAhHeader - 12);
        const auto sum = engine::VpnChecksum(std::span(ip).first(20));
        ip[10] = static_cast<std::uint8_t>(sum >> 8);
        ip[11] = static_cast<std::uint8_t>(sum);
        Frame frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
        frame.insert(frame.end(), ip.begin(), ip.end());
        return frame;
    }

    testing::MemoryHost host;
    testing::MemoryLower lower;
    testing::MemoryUpper upper;
    std::unique_ptr<SoftOffloadAdapter> soft;
    std::unique_ptr<Adapter> adapter;
};

TEST(OffloadSetting, CapabilityWordsAreSixNumbers) {
    EXPECT_EQ(ParseIpsecCapabilities("0 0 0 0 0x3 0xF4"), (IpsecCapabilities{0, 0, 0, 0, 3, 0xF4}));
    EXPECT_EQ(ParseIpsecCapabilities("1,2,3,4,5,6"), (IpsecCapabilities{1, 2, 3, 4, 5, 6}));
    for (const char* bad : {"", "1 2 3 4 5", "1 2 3 4 5 6 7", "1 2 3 x 5 6", "0x 1 2 3 4 5", "1 2 3 4 5 6z"})
        EXPECT_FALSE(ParseIpsecCapabilities(bad)) << bad;
}

TEST_F(Offload, LoadsBothSasOfATripleDesTunnelAndRefusesAesAndUdpTunnels) {
    UseSoftAdapter();
    ASSERT_NE(adapter->binding.flags & kBindingIpsecOffload, 0u);
    EXPECT_TRUE(soft->enabled());
    EXPECT_EQ(engine::g_crypto.hardware_encryption_available.get(), 1u << adapter->index);

    EXPECT_EQ(OffloadAddTunnel(0x5000010), OffloadCode::NoTunnel);
    TestTunnel aes(10);
    engine::testing::LoggedTypes();
    EXPECT_EQ(Load(aes), OffloadCode::EspTypeTooHigh);
    const auto messages = LoggedMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        std::pair{std::uint32_t{msg::event::DriverOffloadRefused}, std::uint32_t{6}}),
              messages.end());
    TestTunnel udp;
    udp.tunnel.record.mode = 2;
    EXPECT_EQ(Load(udp), OffloadCode::Mode);
    EXPECT_EQ(soft->sa_count(), 0u);

    TestTunnel good;
    ASSERT_EQ(Load(good), OffloadCode::Offloaded);
    EXPECT_EQ(soft->sa_count(), 2u);
    EXPECT_EQ(OffloadAddTunnel(good.tunnel.record.tunnel_id), OffloadCode::AlreadyOffloaded);
    Unload(good);
    EXPECT_EQ(soft->sa_count(), 0u);
    EXPECT_FALSE(OffloadTunnelLoaded(good.tunnel.id()));
}

TEST_F(Offload, TheTunnelEntryTellsItsSasOnTheAdapterAndAKeyExchangesTunnelsStateIsFive) {
    UseSoftAdapter();
    for (const std::uint32_t flags : {0u, engine::tunnel_flag::kDynamic}) {
        SCOPED_TRACE(flags);
        TestTunnel t;
        // What a caller sends cannot claim an offload.
        t.tunnel.record.flags = flags | engine::tunnel_flag::kOffloaded;
        t.store();
        EXPECT_EQ(t.stored().flags() & engine::tunnel_flag::kOffloaded, 0u);
        ASSERT_EQ(OffloadAddTunnel(t.tunnel.record.tunnel_id), OffloadCode::Offloaded);
        auto& stored = t.stored();
        EXPECT_NE(stored.flags() & engine::tunnel_flag::kOffloaded, 0u);
        for (const auto& sa : stored.offloaded_sa) {
            EXPECT_NE(sa.handle, 0u);
            EXPECT_EQ(sa.state, flags != 0 ? 5 : 1);
        }
        auto* packet = Inner(100);
        EXPECT_TRUE(OffloadPacketAllowed(*packet, stored, 0, OffloadDirection::Outbound));
        engine::SysPacketFree(packet);
        engine::TunnelKeyRequest request{};
        request.tunnel_id = t.tunnel.record.tunnel_id;
        request.key_block_length = t.tunnel.key_block_length;
        std::vector<std::uint8_t> back1(request.key_block_length), back2(request.key_block_length);
        ASSERT_EQ(engine::VpnTunnelUnkey(request, back1, back2), engine::TunnelResult::Ok);
        EXPECT_EQ(stored.flags() & engine::tunnel_flag::kOffloaded, 0u);
        EXPECT_EQ(stored.offloaded_sa[0].state, 0);
        Unload(t);
    }
}

TEST_F(Offload, AnAdapterThatGoesTakesItsTunnelsOffloadWithIt) {
    UseSoftAdapter();
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    MiniportHalt(*adapter);
    adapter.reset();
    EXPECT_EQ(t.stored().flags() & engine::tunnel_flag::kOffloaded, 0u);
    // Its slot no longer counts as offload-capable.
    EXPECT_EQ(engine::g_crypto.hardware_encryption_available.get(), 0u);
    // A new adapter, whose record may well take the old one's place, holds none of its SAs.
    soft = std::make_unique<SoftOffloadAdapter>(lower, kCapabilities);
    bind(*soft);
    EXPECT_FALSE(OffloadTunnelLoaded(t.tunnel.id()));
    auto* packet = Inner(100);
    EXPECT_FALSE(OffloadPacketAllowed(*packet, t.stored(), 0, OffloadDirection::Outbound));
    engine::SysPacketFree(packet);
    EXPECT_EQ(Load(t), OffloadCode::Offloaded);
    EXPECT_EQ(soft->sa_count(), 2u);
}

TEST_F(Offload, AProtocolsTaskQueryShowsTheIpsecTaskAndEnablesItWhileKeepingItFromThem) {
    soft = std::make_unique<SoftOffloadAdapter>(lower, kCapabilities);
    const BindConfiguration configuration{"upper"};
    ASSERT_EQ(BindAdapter(adapter, "eth0", &configuration, *soft, upper), NdisStatus::Success);
    upper.adapter = adapter.get();
    EXPECT_FALSE(soft->enabled());
    std::array<std::uint8_t, 256> answer{};
    NdisRequest query;
    query.type = RequestType::Query;
    query.oid = Oid::TcpTaskOffload;
    query.buffer = answer;
    EXPECT_EQ(MiniportQueryInformation(*adapter, query), NdisStatus::NotSupported);
    EXPECT_TRUE(soft->enabled());
    EXPECT_NE(adapter->binding.flags & kBindingIpsecOffload, 0u);
    EXPECT_STREQ(adapter->ipsec_esp.data(), "DES:0, 3DES:1, 0ESP:0, Trans:1, Tun:1, Tx:1, Rx:1");
    EXPECT_STREQ(adapter->ipsec_ah.data(), "MD5:1, SHA_1:1, Trans:0, Tun:0, Tx:0, Rx:0");
}

TEST_F(Offload, ASecondSaRefusedByTheAdapterLeavesNoSaBehind) {
    soft = std::make_unique<SoftOffloadAdapter>(lower, kCapabilities);
    RefusingSecond refusing(*soft);
    bind(refusing);
    TestTunnel t;
    EXPECT_EQ(Load(t), OffloadCode::SecondSaRefused);
    EXPECT_EQ(soft->sa_count(), 0u);
    EXPECT_FALSE(OffloadTunnelLoaded(t.tunnel.id()));
    // The adapter below goes with this test.
    MiniportHalt(*adapter);
    adapter.reset();
}

TEST_F(Offload, OutgoingEspGetsThePaddingTableAndTheAdapterEncryptsItForTheGateway) {
    UseSoftAdapter();
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    struct Case {
        std::uint32_t inner;
        std::uint32_t pad;
    } cases[] = {{100, 2}, {98, 4}, {102, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner);
        auto* packet = Inner(c.inner);
        const std::vector<std::uint8_t> clear(packet->data, packet->data + c.inner);
        ASSERT_TRUE(OffloadPacketAllowed(*packet, t.tunnel, 0, OffloadDirection::Outbound));
        const std::uint32_t total = OffloadEncapsulate(packet, t.tunnel, 0, 9);
        ASSERT_EQ(total, 20 + 16 + c.inner + c.pad + 2 + 12);
        const auto bytes = packet->bytes();
        EXPECT_EQ(bytes[9], 50);
        EXPECT_EQ(wire::load<wire::be32>(bytes, 12).value(), kClient);
        EXPECT_EQ(wire::load<wire::be32>(bytes, 16).value(), kGateway);
        EXPECT_EQ(wire::load<wire::be32>(bytes, 20).value(), kSpiOut);
        EXPECT_EQ(wire::load<wire::be32>(bytes, 24).value(), 9u);
        EXPECT_EQ(engine::VpnChecksum(bytes.first(20)), 0);
        const auto trailer = bytes.subspan(36 + c.inner, c.pad + 2);
        for (std::uint32_t i = 0; i < c.pad; ++i)
            EXPECT_EQ(trailer[i], i + 1);
        EXPECT_EQ(trailer[c.pad], c.pad);
        EXPECT_EQ(trailer[c.pad + 1], 4);

        // The adapter fills IV and ciphertext and the ICV; the gateway's side reads it back.
        const auto sent = SentByAdapter(*packet);
        ASSERT_TRUE(sent);
        Frame esp(sent->begin() + 20, sent->end());
        std::unique_ptr<bsafe::CipherObject> cipher;
        ASSERT_EQ(vpn::esp_cipher_setup(*vpn::esp_layout(kTripleDesSha1), t.blocks[0],
                                        bsafe::Direction::Decrypt, cipher),
                  0);
        const Frame iv(esp.begin() + 8, esp.begin() + 16);
        ASSERT_EQ(vpn::esp_decrypt(kTripleDesSha1, t.blocks[0], cipher.get(), iv, esp, 16), 12);
        EXPECT_TRUE(std::equal(clear.begin() + 20, clear.end(), esp.begin() + 16 + 20));
        engine::SysPacketFree(packet);
    }
}

TEST_F(Offload, TransportTunnelsKeepTheirOwnHeaderAndNameThePayloadsProtocol) {
    UseSoftAdapter();
    TestTunnel t(kTripleDesSha1, vpn::method::CipherAuth, 1);
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    auto* packet = Inner(100);
    const std::vector<std::uint8_t> clear(packet->data, packet->data + 100);
    ASSERT_TRUE(OffloadPacketAllowed(*packet, t.tunnel, 0, OffloadDirection::Outbound));
    // 80 payload bytes: padding (8 - 82 % 8) % 8 = 6.
    ASSERT_EQ(OffloadEncapsulate(packet, t.tunnel, 0, 3), 20u + 16 + 80 + 6 + 2 + 12);
    const auto bytes = packet->bytes();
    EXPECT_EQ(bytes[9], 50);
    EXPECT_TRUE(std::equal(clear.begin() + 12, clear.begin() + 20, bytes.begin() + 12));  // its own addresses
    EXPECT_EQ(wire::load<wire::be32>(bytes, 20).value(), kSpiOut);
    EXPECT_TRUE(std::equal(clear.begin() + 20, clear.end(), bytes.begin() + 36));
    EXPECT_EQ(bytes[36 + 80 + 6 + 1], engine::kIpProtocolUdp);
    engine::SysPacketFree(packet);

    Frame frame = GatewayFrame(t, 100, true);
    NdisPacket descriptor;
    NdisBuffer buffer;
    auto* arrived = Arrived(frame, descriptor, buffer);
    ASSERT_EQ(OffloadDecapsulate(arrived, t.tunnel, 1), 100);
    EXPECT_EQ(arrived->data[9], engine::kIpProtocolUdp);
    EXPECT_EQ(engine::VpnChecksum(arrived->bytes().first(20)), 0);
    EXPECT_TRUE(std::equal(clear.begin() + 20, clear.end(), arrived->data + 20));
    engine::SysPacketFree(arrived);
}

TEST_F(Offload, AFrameLeftToTheAdapterToEncryptIsNeverCutIntoClearPieces) {
    UseSoftAdapter();
    engine::VpnPipelineClearHandlers();
    Edge().hooks.fragment = engine::VpnStdFragDeAssemble;
    SetDriverReady(true);
    const Frame link = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
    // With IPsec information first: it is dropped at once; then the same datagram without,
    // which leaves in two fragments. Only those two reach the adapter.
    for (const bool ipsec : {true, false}) {
        auto* packet = Inner(1600);
        engine::SysPacketSaveLinkHeader(*packet, link);
        auto* descriptor = adapter->send_pool->allocate();
        descriptor->oob.has_ipsec = ipsec;
        packet->platform_buffer = descriptor;
        ndis::SysForwardToMac(packet);
    }
    ASSERT_TRUE(lower.wait_sent(2));
    // Everything is sent once every send descriptor is back.
    for (int i = 0; i < 1000 && adapter->send_pool->in_use() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard guard(lower.guard);
    EXPECT_EQ(lower.sent.size(), 2u);
}

TEST_F(Offload, AFrameWhoseSaTheAdapterLacksNeverLeaves) {
    UseSoftAdapter();
    Frame frame(14 + 60, 0);
    frame[12] = 0x08;
    frame[14] = 0x45;
    frame[17] = 60;
    frame[23] = 50;
    NdisBuffer buffer{frame.data(), static_cast<std::uint32_t>(frame.size())};
    NdisPacket out;
    out.chain_back(&buffer);
    out.oob.ipsec = {77, 0};
    out.oob.has_ipsec = true;
    EXPECT_EQ(soft->send(out), NdisStatus::Failure);
    EXPECT_TRUE(lower.sent.empty());
    EXPECT_FALSE(OffloadFrameAllowed(*adapter, out));
}

TEST_F(Offload, TooLongForTheAdapterStaysWithTheDaemonRatherThanLeavingInClearFragments) {
    UseSoftAdapter();
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    // A small header allowance lets a packet through that would no longer fit once encapsulated.
    engine::g_global.tunnel_headers_size = 1;
    auto* fits = Inner(1442);  // 1442 + 20 + 16 + 4 + 2 + 12 = 1496
    EXPECT_TRUE(OffloadPacketAllowed(*fits, t.tunnel, 0, OffloadDirection::Outbound));
    auto* too_long = Inner(1460);  // 1460 + 20 + 16 + 2 + 2 + 12 = 1512
    EXPECT_FALSE(OffloadPacketAllowed(*too_long, t.tunnel, 0, OffloadDirection::Outbound));
    engine::SysPacketFree(fits);
    engine::SysPacketFree(too_long);
}

TEST_F(Offload, ArrivingEspIsDecryptedByTheAdapterAndCheckedAndStrippedByTheDriver) {
    UseSoftAdapter();
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    Frame frame = GatewayFrame(t, 100);
    NdisPacket descriptor;
    NdisBuffer buffer;
    auto* packet = Arrived(frame, descriptor, buffer);
    ASSERT_TRUE(descriptor.oob.has_ipsec);
    EXPECT_EQ(descriptor.oob.ipsec[ipsec_info::kReceiveStatus], 0u);
    ASSERT_TRUE(OffloadPacketAllowed(*packet, t.tunnel, 1, OffloadDirection::Inbound));
    ASSERT_EQ(OffloadDecapsulate(packet, t.tunnel, 1), 100);
    EXPECT_EQ(packet->data[9], engine::kIpProtocolUdp);
    EXPECT_EQ(packet->data[50], 50);
    engine::SysPacketFree(packet);
}

TEST_F(Offload, ArrivingPacketsTheDriverMustDrop) {
    UseSoftAdapter();
    // An uncut SHA-1 ICV is 20 bytes: the block test must take off all of it.
    TestTunnel uncut(kTripleDesSha1, vpn::esp_option::CheckIcv | vpn::method::Iv64);
    struct Case {
        const char* name;
        std::uint32_t status;
        std::function<void(Frame&)> change;
        DropReason reason;
    };
    const std::vector<Case> cases = {
        {"authentication failed", 2, nullptr, DropReason::TunnelAuthenticationFailed},
        {"decryption failed", 3, nullptr, DropReason::TunnelDecryptFail},
        {"pad length past the payload", 0, [](Frame& f) { f[14 + 20 + 16 + 100 + 2] = 200; },
         DropReason::TunnelPayloadWrong},
        {"inner length past the payload", 0, [](Frame& f) { f[14 + 20 + 16 + 2] = 0x20; },
         DropReason::TunnelPayloadWrong},
        {"next header", 0, [](Frame& f) { f[14 + 20 + 16 + 100 + 3] = 41; }, DropReason::TunnelPayloadWrong},
        {"wrong SPI", 0, [](Frame& f) { f[14 + 20 + 3] = 0x77; }, DropReason::TunnelInvalidSpi},
        {"not ESP", 0, [](Frame& f) { f[14 + 9] = 51; }, DropReason::TunnelExpectedHdrMissing},
        // 100 inner bytes take the padding 1, 2.
        {"padding not 1, 2, ...", 0, [](Frame& f) { f[14 + 20 + 16 + 100 + 1] = 9; },
         DropReason::TunnelIncorrectPadding},
    };
    engine::g_crypto.validate_esp_pad_contents = 1;
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame = GatewayFrame(t, 100);
        NdisPacket descriptor;
        NdisBuffer buffer;
        auto* packet = Arrived(frame, descriptor, buffer);
        // What the adapter reported, and the clear bytes it left, are changed after the fact.
        descriptor.oob.ipsec[ipsec_info::kReceiveStatus] = c.status;
        if (c.change) {
            c.change(frame);
            engine::SysPacketFree(packet);
            packet = PacketOf(frame, descriptor);
        }
        EXPECT_EQ(OffloadDecapsulate(packet, t.tunnel, 1), 0);
    }
    EXPECT_EQ(DroppedFor(), ReasonsOf(cases));
    engine::g_crypto.validate_esp_pad_contents = 0;
    Unload(t);

    // An uncut 20-byte SHA-1 ICV passes the block test and the packet comes through.
    ASSERT_EQ(Load(uncut), OffloadCode::Offloaded);
    Frame frame = GatewayFrame(uncut, 100);
    NdisPacket descriptor;
    NdisBuffer buffer;
    auto* packet = Arrived(frame, descriptor, buffer);
    EXPECT_EQ(descriptor.oob.ipsec[ipsec_info::kReceiveStatus], 0u);
    EXPECT_EQ(OffloadDecapsulate(packet, uncut.tunnel, 1), 100);
    engine::SysPacketFree(packet);
}

TEST_F(Offload, AhLeavesSignedByTheAdapterAndArrivingAhIsCheckedAndStripped) {
    UseSoftAdapter(kWithAh);
    for (const std::uint16_t ah_type : {2, 4}) {
        SCOPED_TRACE(ah_type);
        TestTunnel t;
        t.authenticate(ah_type);
        ASSERT_EQ(Load(t), OffloadCode::Offloaded);
        auto* packet = Inner(100);
        const Frame clear(packet->data, packet->data + 100);
        ASSERT_TRUE(OffloadPacketAllowed(*packet, t.tunnel, 0, OffloadDirection::Outbound));
        ASSERT_EQ(OffloadEncapsulate(packet, t.tunnel, 0, 9), 20 + kAhHeader + 100);
        const auto bytes = packet->bytes();
        EXPECT_EQ(bytes[9], 51);
        EXPECT_EQ(bytes[20], 4);  // next header
        EXPECT_EQ(bytes[21], 4);  // 3 for the cut ICV, 1 for the sequence number
        EXPECT_EQ(wire::load<wire::be16>(bytes, 22).value(), 0u);
        EXPECT_EQ(wire::load<wire::be32>(bytes, 24).value(), kSpiOut);
        EXPECT_EQ(wire::load<wire::be32>(bytes, 28).value(), 9u);
        EXPECT_TRUE(std::all_of(bytes.begin() + 32, bytes.begin() + 44, [](auto b) { return b == 0; }));
        EXPECT_TRUE(std::equal(clear.begin() + 12, clear.end(), bytes.begin() + 44 + 12));  // TTL less 1

        // The adapter fills the ICV, as the gateway computes it.
        const auto sent = SentByAdapter(*packet);
        ASSERT_TRUE(sent);
        EXPECT_EQ(Frame(sent->begin() + 32, sent->begin() + 44), AhIcv(t, 0, *sent));
        engine::SysPacketFree(packet);

        auto* reply = Reply(100);
        const Frame carried(reply->data, reply->data + 100);
        engine::SysPacketFree(reply);
        struct Case {
            const char* name;
            bool before_the_adapter;
            std::function<void(Frame&)> change;
            DropReason reason;
        };
        const std::vector<Case> cases = {
            {"forged", true, [](Frame& f) { f.back() ^= 1; }, DropReason::TunnelAuthenticationFailed},
            {"next header", false, [](Frame& f) { f[14 + 20] = 41; }, DropReason::TunnelPayloadWrong},
            {"reserved", false, [](Frame& f) { f[14 + 23] = 1; }, DropReason::TunnelPayloadWrong},
            {"length value", false, [](Frame& f) { f[14 + 21] = 5; }, DropReason::BadIpHdrLength},
            {"wrong SPI", false, [](Frame& f) { f[14 + 27] ^= 0x77; }, DropReason::TunnelInvalidSpi},
            {"not AH", false, [](Frame& f) { f[14 + 9] = 50; }, DropReason::TunnelExpectedHdrMissing},
        };
        engine::testing::LoggedTypes();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Frame arriving = GatewayAhFrame(t, carried);
            if (c.before_the_adapter)
                c.change(arriving);
            NdisPacket in;
            NdisBuffer in_buffer;
            auto* arrived = Arrived(arriving, in, in_buffer);
            if (!c.before_the_adapter) {
                // The clear bytes the adapter left are changed after the fact.
                c.change(arriving);
                engine::SysPacketFree(arrived);
                arrived = PacketOf(arriving, in);
            }
            EXPECT_EQ(OffloadDecapsulate(arrived, t.tunnel, 1), 0);
        }
        EXPECT_EQ(DroppedFor(), ReasonsOf(cases));

        Frame arriving = GatewayAhFrame(t, carried);
        NdisPacket in;
        NdisBuffer in_buffer;
        auto* arrived = Arrived(arriving, in, in_buffer);
        EXPECT_EQ(in.oob.ipsec[ipsec_info::kReceiveStatus], 0u);
        ASSERT_TRUE(OffloadPacketAllowed(*arrived, t.tunnel, 1, OffloadDirection::Inbound));
        ASSERT_EQ(OffloadDecapsulate(arrived, t.tunnel, 1), 100);
        EXPECT_TRUE(std::equal(carried.begin(), carried.end(), arrived->data));
        engine::SysPacketFree(arrived);
        Unload(t);
    }
}

TEST_F(Offload, ATunnelNeedsEveryCapabilityItsSasUse) {
    struct Case {
        const char* name;
        IpsecCapabilities capabilities;
        std::function<void(TestTunnel&)> shape;
        OffloadCode code;
    };
    const auto ah = [](std::uint16_t type, std::uint16_t mode = 0) {
        return [=](TestTunnel& t) {
            t.authenticate(type);
            t.tunnel.record.mode = mode;
        };
    };
    const auto esp = [](std::uint16_t type, std::uint16_t mode = 0) {
        return [=](TestTunnel& t) {
            for (auto& sa : t.tunnel.record.sa)
                sa.esp_type = type;
            t.tunnel.record.mode = mode;
        };
    };
    const Case cases[] = {
        {"AH sending only", {0, 0, 0, 0, 0x1F, 0xF4}, ah(4), OffloadCode::AhSendReceive},
        {"AH without tunnel mode", {0, 0, 0, 0, 0x37, 0xF4}, ah(4), OffloadCode::AhTunnel},
        {"AH without transport mode", {0, 0, 0, 0, 0x3B, 0xF4}, ah(4, 1), OffloadCode::AhTransport},
        {"AH without SHA-1", {0, 0, 0, 0, 0x3D, 0xF4}, ah(4), OffloadCode::AhSha1},
        {"AH without MD5", {0, 0, 0, 0, 0x3E, 0xF4}, ah(2), OffloadCode::AhMd5},
        {"keyed MD5", kWithAh,
         [](TestTunnel& t) {
             t.authenticate(2);
             for (auto& sa : t.tunnel.record.sa)
                 sa.ah_type = 1;
         },
         OffloadCode::AhKeyedMd5},
        {"ESP receiving only", {0, 0, 0, 0, 0x3, 0xB4}, esp(6), OffloadCode::EspSendReceive},
        {"ESP without tunnel mode", {0, 0, 0, 0, 0x3, 0xD4}, esp(6), OffloadCode::EspTunnel},
        {"ESP without transport mode", {0, 0, 0, 0, 0x3, 0xE4}, esp(6, 1), OffloadCode::EspTransport},
        {"no DES", kCapabilities, esp(4), OffloadCode::EspDes},
        {"no triple DES", {0, 0, 0, 0, 0x3, 0xF1}, esp(6), OffloadCode::EspTripleDes},
        {"no null ESP", kCapabilities, esp(9), OffloadCode::EspNull},
        {"ESP without MD5", {0, 0, 0, 0, 0x2, 0xF4}, esp(5), OffloadCode::EspMd5},
        {"ESP without SHA-1", {0, 0, 0, 0, 0x1, 0xF4}, esp(6), OffloadCode::EspSha1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseSoftAdapter(c.capabilities);
        TestTunnel t;
        c.shape(t);
        EXPECT_EQ(Load(t), c.code);
        EXPECT_EQ(soft->sa_count(), 0u);
        Unload(t);
    }
}

TEST_F(Offload, TheTaskIsEnabledOnceUnlessDisabledAndARefusalIsNoted) {
    engine::g_crypto.hardware_encryption_disabled = 1;
    UseSoftAdapter();
    EXPECT_FALSE(soft->enabled());
    EXPECT_EQ(adapter->binding.flags & kBindingIpsecOffload, 0u);
    TestTunnel t;
    EXPECT_EQ(Load(t), OffloadCode::NotEnabled);
    Unload(t);
    engine::g_crypto.hardware_encryption_disabled = 0;
    EXPECT_FALSE(Edge().miniport_paths.test(offload_path::AlreadyEnabled));
    OffloadEnable(*adapter);
    EXPECT_NE(adapter->binding.flags & kBindingIpsecOffload, 0u);
    OffloadEnable(*adapter);
    EXPECT_TRUE(Edge().miniport_paths.test(offload_path::AlreadyEnabled));

    // An adapter that refuses the task.
    class Refusing final : public Forwarding {
      public:
        using Forwarding::Forwarding;
        NdisStatus request(NdisRequest& request) override {
            if (request.oid == Oid::TcpTaskOffload && request.type == RequestType::Set)
                return NdisStatus::NotSupported;
            return below_.request(request);
        }
    };
    MiniportHalt(*adapter);
    adapter.reset();
    soft = std::make_unique<SoftOffloadAdapter>(lower, kCapabilities);
    Refusing refusing(*soft);
    EXPECT_FALSE(Edge().miniport_paths.test(offload_path::EnableRefused));
    bind(refusing);
    EXPECT_TRUE(Edge().miniport_paths.test(offload_path::EnableRefused));
    EXPECT_EQ(adapter->binding.flags & kBindingIpsecOffload, 0u);
    MiniportHalt(*adapter);
    adapter.reset();
}

TEST_F(Offload, TheDontFragmentFlagsFollowTheirSettings) {
    UseSoftAdapter();
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    struct Case {
        std::uint8_t clear_inner, clear_outer;
        bool inner_df, outer_df;
    } cases[] = {{0, 0, true, true}, {1, 0, false, true}, {0, 1, true, false}, {1, 1, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.clear_inner} << int{c.clear_outer});
        engine::g_crypto.clear_inner_packet_df = c.clear_inner;
        engine::g_crypto.clear_outer_packet_df = c.clear_outer;
        auto* packet = Inner(100);
        packet->data[6] = 0x40;
        packet->data[10] = packet->data[11] = 0;
        const auto sum = engine::VpnChecksum(packet->bytes().first(20));
        packet->data[10] = static_cast<std::uint8_t>(sum >> 8);
        packet->data[11] = static_cast<std::uint8_t>(sum);
        ASSERT_NE(OffloadEncapsulate(packet, t.tunnel, 0, 1), 0u);
        const auto bytes = packet->bytes();
        EXPECT_EQ((bytes[6] & 0x40) != 0, c.outer_df);
        EXPECT_EQ((bytes[36 + 6] & 0x40) != 0, c.inner_df);
        EXPECT_EQ(engine::VpnChecksum(bytes.subspan(36, 20)), 0) << "the inner header's sum follows";
        engine::SysPacketFree(packet);
    }
    engine::g_crypto.clear_inner_packet_df = 0;
    engine::g_crypto.clear_outer_packet_df = 0;
}

TEST_F(Offload, ACompressedInnerPacketInFragmentsIsReassembledAndExpandedForTheCaller) {
    UseSoftAdapter();
    TestTunnel t;
    t.compress();
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    // The gateway compressed a datagram and cut the IPComp packet into two fragments.
    auto* original = Inner(1400);
    const Frame clear(original->data, original->data + 1400);
    engine::VpnCompress(*original, t.tunnel.record.sa[1]);
    ASSERT_EQ(original->data[9], engine::kIpProtocolIpcomp);
    const Frame compressed(original->data, original->data + original->length);
    engine::SysPacketFree(original);
    constexpr std::size_t kCut = 40;  // payload bytes of the first fragment, a multiple of 8
    ASSERT_GT(compressed.size(), 20 + kCut);
    const auto fragment = [&](std::size_t from, std::size_t to, bool more) {
        Frame piece(compressed.begin(), compressed.begin() + 20);
        piece.insert(piece.end(), compressed.begin() + 20 + from, compressed.begin() + 20 + to);
        const auto total = static_cast<std::uint16_t>(piece.size());
        piece[2] = static_cast<std::uint8_t>(total >> 8);
        piece[3] = static_cast<std::uint8_t>(total);
        const auto field = static_cast<std::uint16_t>((more ? engine::kIpMoreFragments : 0) | from / 8);
        piece[6] = static_cast<std::uint8_t>(field >> 8);
        piece[7] = static_cast<std::uint8_t>(field);
        piece[10] = piece[11] = 0;
        const auto sum = engine::VpnChecksum(std::span(piece).first(20));
        piece[10] = static_cast<std::uint8_t>(sum >> 8);
        piece[11] = static_cast<std::uint8_t>(sum);
        return GatewayFrameOf(t, piece, 4);
    };
    Frame first = fragment(0, kCut, true);
    Frame last = fragment(kCut, compressed.size() - 20, false);
    NdisPacket first_descriptor, last_descriptor;
    NdisBuffer first_buffer, last_buffer;
    auto* held = Arrived(first, first_descriptor, first_buffer);
    EXPECT_EQ(OffloadDecapsulate(held, t.tunnel, 1), 0);  // kept for the reassembly
    auto* packet = Arrived(last, last_descriptor, last_buffer);
    const auto* fragment_packet = packet;
    ASSERT_EQ(OffloadDecapsulate(packet, t.tunnel, 1), 1400);
    // The caller goes on with the whole datagram, not with the fragment it handed in.
    EXPECT_NE(packet, fragment_packet);
    ASSERT_EQ(packet->length, 1400u);
    EXPECT_TRUE(std::equal(clear.begin() + 20, clear.end(), packet->data + 20));
    EXPECT_EQ(packet->data[9], engine::kIpProtocolUdp);
    engine::SysPacketFree(packet);
}

TEST_F(Offload, ARequestAnsweredAfterItsWaitNeitherWakesTheNextNorOutlivesItsAnswer) {
    soft = std::make_unique<SoftOffloadAdapter>(lower, kCapabilities);
    AnsweringLate late(*soft);
    bind(late);
    late.adapter = adapter.get();
    OffloadSetRequestWait(std::chrono::milliseconds(50));
    TestTunnel first;
    EXPECT_EQ(Load(first), OffloadCode::FirstSaRefused);
    Unload(first);
    OffloadSetRequestWait(std::chrono::milliseconds(5000));
    // The first request's answer comes while the next one waits: only the next one's own counts.
    TestTunnel second;
    second.tunnel.record.tunnel_id = 0x5000004;
    ASSERT_EQ(Load(second), OffloadCode::Offloaded);
    // The SA that the late answer added belongs to no tunnel: it is gone again, and counted.
    EXPECT_EQ(soft->sa_count(), 2u);
    engine::VpnCounterPublish();
    const engine::StatRow* deleted = engine::VpnStatsLookup("Counter/common/offload/150", false);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(deleted->value), 1u);
    EXPECT_TRUE(Edge().miniport_paths.test(offload_path::DeleteDeferred));
    auto* packet = Inner(100);
    EXPECT_TRUE(OffloadPacketAllowed(*packet, second.tunnel, 0, OffloadDirection::Outbound));
    engine::SysPacketFree(packet);
    Unload(second);
    EXPECT_EQ(soft->sa_count(), 0u);
    MiniportHalt(*adapter);
    adapter.reset();
}

TEST_F(Offload, AFlushedTunnelLeavesTheAdapterSoThatItsIdAddedAgainIsOffloadedAfresh) {
    UseSoftAdapter();
    TestTunnel t;
    std::vector<std::uint8_t> bytes(sizeof(engine::TunnelRecord));
    std::memcpy(bytes.data(), &t.tunnel.record, bytes.size());
    const auto add_and_key = [&] {
        ASSERT_EQ(engine::VpnTunnelIoctlAddOne(bytes), engine::TunnelResult::Ok);
        engine::TunnelKeyRequest request{};
        request.tunnel_id = t.tunnel.record.tunnel_id;
        request.key_block_length = static_cast<std::uint32_t>(t.blocks[0].size());
        ASSERT_EQ(engine::VpnTunnelKey(request, t.blocks[0], t.blocks[1]), engine::TunnelResult::Ok);
    };
    add_and_key();
    ASSERT_TRUE(OffloadTunnelLoaded(t.tunnel.id()));
    ASSERT_EQ(soft->sa_count(), 2u);
    // The tunnel daemon flushes the database at each start.
    engine::VpnTunnelFlush();
    EXPECT_FALSE(OffloadTunnelLoaded(t.tunnel.id()));
    EXPECT_EQ(soft->sa_count(), 0u);
    add_and_key();
    EXPECT_TRUE(OffloadTunnelLoaded(t.tunnel.id()));
    EXPECT_EQ(soft->sa_count(), 2u) << "only the new keys are on the adapter";
    engine::VpnTunnelFlush();
}

TEST_F(Offload, ACompressedTunnelKeyedAgainAfterSkippedPacketsIsOffloadedAgain) {
    UseSoftAdapter();
    TestTunnel t;
    t.compress();
    for (auto& sa : t.tunnel.record.sa)
        sa.swipe_type = 3;  // the skip counter, left by incompressible packets
    EXPECT_EQ(Load(t), OffloadCode::Offloaded);
    Unload(t);
    // Without compression the field is the swIPe kind's.
    TestTunnel swipe;
    swipe.tunnel.record.sa[1].swipe_type = 3;
    EXPECT_EQ(Load(swipe), OffloadCode::SwipeKind);
}

TEST_F(Offload, SasGoOnUnderTheSharedLockAndComeOffOnceTheExclusiveOneIsReleased) {
    soft = std::make_unique<SoftOffloadAdapter>(lower, kCapabilities);
    NotingLock noting(*soft);
    bind(noting);
    TestTunnel t;
    std::vector<std::uint8_t> bytes(sizeof(engine::TunnelRecord));
    std::memcpy(bytes.data(), &t.tunnel.record, bytes.size());
    engine::TunnelKeyRequest request{};
    request.tunnel_id = t.tunnel.record.tunnel_id;
    request.key_block_length = t.tunnel.key_block_length;
    ASSERT_EQ(engine::VpnTunnelIoctlAddOne(bytes), engine::TunnelResult::Ok);
    ASSERT_EQ(engine::VpnTunnelKey(request, t.blocks[0], t.blocks[1]), engine::TunnelResult::Ok);
    ASSERT_TRUE(OffloadTunnelLoaded(t.tunnel.id()));
    std::vector<std::uint8_t> back1(t.tunnel.key_block_length), back2(t.tunnel.key_block_length);
    ASSERT_EQ(engine::VpnTunnelUnkey(request, back1, back2), engine::TunnelResult::Ok);
    EXPECT_EQ(soft->sa_count(), 0u);
    request.key_block_length = t.tunnel.key_block_length;
    ASSERT_EQ(engine::VpnTunnelKey(request, t.blocks[0], t.blocks[1]), engine::TunnelResult::Ok);
    ASSERT_EQ(engine::VpnTunnelDelete(request.tunnel_id), engine::TunnelResult::Ok);
    EXPECT_EQ(soft->sa_count(), 0u);

    ASSERT_EQ(noting.seen.size(), 8u);
    for (const auto& [oid, word] : noting.seen) {
        if (oid == Oid::TcpTaskIpsecAddSa)
            EXPECT_EQ(word, 2u) << "one reader: packets go on while the adapter answers";
        else
            EXPECT_EQ(word, 0u) << "deleted after the lock";
    }
    MiniportHalt(*adapter);
    adapter.reset();
}

TEST_F(Offload, OuterIdsCountFromOneTo65535AndStartAgainAtOne) {
    UseSoftAdapter();
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    std::vector<std::uint16_t> ids;
    for (std::uint32_t i = 0; i < 65537; ++i) {
        auto* packet = Inner(40);
        ASSERT_NE(OffloadEncapsulate(packet, t.tunnel, 0, i + 1), 0u);
        ids.push_back(wire::load<wire::be16>(packet->bytes(), 4).value());
        engine::SysPacketFree(packet);
    }
    for (std::size_t i = 0; i + 1 < ids.size(); ++i)
        ASSERT_EQ(ids[i + 1], ids[i] == 65535 ? 1 : ids[i] + 1) << i;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 0);
}

TEST_F(Offload, APathMtuLimitsPacketsByWhatTheirSaAddsToThem) {
    UseSoftAdapter();
    TestTunnel t;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    t.tunnel.record.path_mtu = 1400;
    // 20 + 16 + 1350 + 0 + 2 + 12 = 1400; 1351 takes 7 bytes of padding: 1408.
    for (const auto& [length, allowed] : {std::pair{1350u, true}, {1351u, false}, {1342u, true}}) {
        auto* packet = Inner(length);
        EXPECT_EQ(OffloadPacketAllowed(*packet, t.tunnel, 0, OffloadDirection::Outbound), allowed) << length;
        engine::SysPacketFree(packet);
    }
    EXPECT_TRUE(Edge().miniport_paths.test(offload_path::PathMtuLimit));
}

TEST_F(Offload, OffloadedPacketsCountOnTheirTunnelAndADecryptedOneForAnotherNetworkIsDropped) {
    UseSoftAdapter();
    engine::VpnPipelineClearHandlers();
    SetDriverReady(true);
    TestTunnel t;
    t.tunnel.record.flags = engine::tunnel_flag::kKernelAllowed;
    ASSERT_EQ(Load(t), OffloadCode::Offloaded);
    auto& stored = t.stored();
    const auto counted = [] {
        return std::pair{engine::g_crypto.kernel_encrypted_packets.get(),
                         engine::g_crypto.kernel_decrypted_packets.get()};
    };
    const auto before = counted();
    vpn::VpnPacketHeader out{};
    out.command = static_cast<std::uint8_t>(vpn::PacketCommand::Encapsulate);
    out.tunnel_id = stored.record.tunnel_id;
    out.sequence = 1;
    auto* packet = Inner(100);
    EXPECT_EQ(engine::VpnKcryptTunnel(out, packet, &stored), engine::Verdict::Taken);
    EXPECT_EQ(stored.record.bytes_sent, 20u + 16 + 100 + 2 + 2 + 12);

    vpn::VpnPacketHeader in{};
    in.command = static_cast<std::uint8_t>(vpn::PacketCommand::Decapsulate);
    in.tunnel_id = stored.record.tunnel_id | 1u;
    engine::testing::LoggedTypes();
    // The gateway's reply, then a datagram that claims this host's network as its source.
    Frame reply = ReplyFrame(t, 100);
    Frame stray = GatewayFrame(t, 100);
    for (Frame* frame : {&reply, &stray}) {
        NdisPacket descriptor;
        NdisBuffer buffer;
        auto* arrived = Arrived(*frame, descriptor, buffer);
        EXPECT_EQ(engine::VpnKcryptTunnel(in, arrived, &stored), engine::Verdict::Taken);
    }
    EXPECT_EQ(stored.record.bytes_received, 200u);
    EXPECT_EQ(counted(), (std::pair{before.first + 1, before.second + 2}));
    EXPECT_EQ(DroppedFor(), std::vector{DropReason::TunnelPacketInWrongTunnel});
}

}  // namespace
}  // namespace korvell::ndis
