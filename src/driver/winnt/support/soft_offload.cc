#include "driver/winnt/support/soft_offload.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "driver/common/vpnutil.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/miniport.h"
#include "lib/libvpn/ah_icv.h"
#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/key_blocks.h"
#include "lib/libvpn/tunnel_record.h"
#include "lib/libvpn/wipe.h"

namespace korvell::ndis {

using vpn::wipe;

namespace {

constexpr std::uint16_t kEtherTypeIp = 0x0800;
constexpr std::size_t kEtherTypeAt = 12;
constexpr std::uint8_t kIpVersion = 4;
constexpr std::uint32_t kIpHeader = 20;
constexpr std::uint8_t kProtocolEsp = 50;
constexpr std::uint8_t kProtocolAh = 51;
constexpr std::uint32_t kAhFixed = 8;  // next header, length, reserved, SPI
constexpr std::uint32_t kAhSpiAt = 4;
constexpr std::uint32_t kSpiAndSequence = 8;
constexpr std::uint32_t kSpiOnly = 4;
constexpr std::uint32_t kIcvCut = 12;
constexpr std::uint32_t kIpsecTaskWords = 6;

// The ESP type of an algorithm pair; 0 for one the adapter does not know.
std::uint16_t esp_type_of(add_sa::Confidentiality cipher, add_sa::Integrity mac) {
    using add_sa::Confidentiality;
    using add_sa::Integrity;
    struct Row {
        Confidentiality cipher;
        Integrity mac;
        vpn::EspType type;
    };
    static constexpr Row kRows[] = {
        {Confidentiality::Des, Integrity::None, vpn::EspType::Des},
        {Confidentiality::Des, Integrity::Md5, vpn::EspType::DesMd5},
        {Confidentiality::Des, Integrity::Sha1, vpn::EspType::DesSha1},
        {Confidentiality::TripleDes, Integrity::None, vpn::EspType::TripleDes},
        {Confidentiality::TripleDes, Integrity::Md5, vpn::EspType::TripleDesMd5},
        {Confidentiality::TripleDes, Integrity::Sha1, vpn::EspType::TripleDesSha1},
        {Confidentiality::None, Integrity::Md5, vpn::EspType::NullMd5},
        {Confidentiality::None, Integrity::Sha1, vpn::EspType::NullSha1},
    };
    for (const auto& row : kRows)
        if (row.cipher == cipher && row.mac == mac)
            return static_cast<std::uint16_t>(row.type);
    return 0;
}

// The header of a datagram of at least kIpHeader bytes.
engine::IpHeader ip_header(std::span<const std::uint8_t> ip) {
    return *wire::load<engine::IpHeader>(ip, 0);
}

// The IP datagram of an Ethernet frame held in one buffer.
std::span<std::uint8_t> ip_of(NdisPacket& frame) {
    if (frame.head == nullptr || frame.head->next != nullptr ||
        frame.head->length < kEthernetHeader + kIpHeader)
        return {};
    std::span<std::uint8_t> bytes(frame.head->data, frame.head->length);
    if (wire::load<wire::be16>(bytes, kEtherTypeAt)->get() != kEtherTypeIp)
        return {};
    auto ip = bytes.subspan(kEthernetHeader);
    const auto fields = ip_header(ip);
    const std::size_t header = fields.header_length();
    const std::size_t total = fields.total_length;
    if (fields.version() != kIpVersion || header < kIpHeader || total < header || total > ip.size())
        return {};
    return ip.first(total);
}

}  // namespace

std::optional<IpsecCapabilities> ParseIpsecCapabilities(std::string_view text) {
    IpsecCapabilities words{};
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ',' || text[at] == '\t') {
            ++at;
            continue;
        }
        if (count == words.size())
            return std::nullopt;
        int base = 10;
        if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
            base = 16;
            at += 2;
        }
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value, base);
        if (error != std::errc{} || end == text.data() + at)
            return std::nullopt;
        words[count++] = value;
        at = static_cast<std::size_t>(end - text.data());
        if (at < text.size() && text[at] != ' ' && text[at] != ',' && text[at] != '\t')
            return std::nullopt;
    }
    if (count != words.size())
        return std::nullopt;
    return words;
}

struct SoftOffloadAdapter::Sa {
    bool inbound = false;
    const EVP_MD* ah_digest = nullptr;  // an AH SA's HMAC; none for ESP
    std::uint32_t spi = 0;
    std::uint32_t destination = 0;  // host order
    std::uint16_t esp_type = 0;
    std::uint32_t header_size = 0;
    std::uint32_t iv_size = 0;
    std::uint32_t icv_size = 0;
    std::vector<std::uint8_t> block;  // the key block of the ESP transform, or the AH key
    std::unique_ptr<bsafe::CipherObject> cipher;
    Sa() = default;
    Sa(const Sa&) = delete;
    Sa& operator=(const Sa&) = delete;
    ~Sa() { wipe(block); }
};

SoftOffloadAdapter::SoftOffloadAdapter(LowerAdapter& below, const IpsecCapabilities& capabilities)
    : below_(below), capabilities_(capabilities) {}

SoftOffloadAdapter::~SoftOffloadAdapter() = default;

NdisStatus SoftOffloadAdapter::open(std::span<const Medium> offered, std::size_t& selected) {
    return below_.open(offered, selected);
}
NdisStatus SoftOffloadAdapter::close() {
    return below_.close();
}
NdisStatus SoftOffloadAdapter::transfer_data(const void* receive_context, std::uint32_t offset,
                                             std::uint32_t length, NdisPacket& into,
                                             std::uint32_t& transferred) {
    return below_.transfer_data(receive_context, offset, length, into, transferred);
}
void SoftOffloadAdapter::return_packet(NdisPacket& packet) {
    below_.return_packet(packet);
}
std::string SoftOffloadAdapter::instance_name() const {
    return below_.instance_name();
}

std::size_t SoftOffloadAdapter::sa_count() const {
    std::lock_guard guard(lock_);
    return sas_.size();
}

NdisStatus SoftOffloadAdapter::request(NdisRequest& request) {
    if (request.oid == Oid::TcpTaskOffload && request.type == RequestType::Query) {
        constexpr std::size_t kAnswer = sizeof(OffloadEntry) + 4 * kIpsecTaskWords;
        if (request.buffer.size() < kAnswer) {
            request.bytes_needed = kAnswer;
            return NdisStatus::InvalidLength;
        }
        wire::store(request.buffer, 0,
                    OffloadEntry{static_cast<std::uint32_t>(OffloadTask::Ipsec), 4 * kIpsecTaskWords});
        for (std::size_t i = 0; i < kIpsecTaskWords; ++i)
            wire::store(request.buffer, sizeof(OffloadEntry) + 4 * i, wire::le32(capabilities_[i]));
        request.bytes_written = kAnswer;
        return NdisStatus::Success;
    }
    if (request.oid == Oid::TcpTaskOffload && request.type == RequestType::Set) {
        enabled_ = true;
        request.bytes_written = static_cast<std::uint32_t>(request.buffer.size());
        return NdisStatus::Success;
    }
    if (request.oid == Oid::TcpTaskIpsecAddSa && request.type == RequestType::Set)
        return add_sa(request);
    if (request.oid == Oid::TcpTaskIpsecDeleteSa && request.type == RequestType::Set)
        return delete_sa(request);
    return below_.request(request);
}

NdisStatus SoftOffloadAdapter::add_sa(NdisRequest& request) {
    const auto record = wire::load<AddSaRecord>(request.buffer, 0);
    if (!enabled_ || !record || record->sa_count != 1)
        return NdisStatus::NotSupported;
    if (record->operation == add_sa::kOperationAuthenticate)
        return add_ah(request, *record);
    if (record->operation != add_sa::kOperationEncrypt)
        return NdisStatus::NotSupported;
    const auto cipher =
        static_cast<add_sa::Confidentiality>(static_cast<std::uint32_t>(record->confidentiality));
    const auto mac = static_cast<add_sa::Integrity>(static_cast<std::uint32_t>(record->integrity));
    const std::uint16_t type = esp_type_of(cipher, mac);
    const std::uint32_t cipher_key = record->confidentiality_key_length;
    const std::uint32_t mac_key = record->integrity_key_length;
    const bool numbered = record->sequence_numbers != 0;
    const std::uint32_t fixed = numbered ? kSpiAndSequence : kSpiOnly;
    const std::uint32_t header = record->header_size;
    const std::uint32_t icv = record->icv_size;
    const std::uint32_t iv = header >= fixed ? header - fixed : 0;
    const bool ciphered = cipher != add_sa::Confidentiality::None;
    const std::size_t keys_at = sizeof(AddSaRecord);
    if (type == 0 || header < fixed || (ciphered ? iv != 8 : iv != 0) ||
        (cipher == add_sa::Confidentiality::Des && cipher_key != 8) ||
        (cipher == add_sa::Confidentiality::TripleDes && cipher_key != 24) ||
        (!ciphered && cipher_key != 0) || request.buffer.size() < keys_at + cipher_key + mac_key)
        return NdisStatus::InvalidLength;

    auto sa = std::make_unique<Sa>();
    sa->inbound = (record->flags & add_sa::kInbound) != 0;
    sa->spi = record->spi;
    sa->destination = record->destination_address;
    sa->esp_type = type;
    sa->header_size = header;
    sa->iv_size = iv;
    sa->icv_size = icv;
    const auto keys = request.buffer.subspan(keys_at);
    std::vector<std::vector<std::uint8_t>> ciphers;
    for (std::uint32_t at = 0; at < cipher_key; at += bsafe::kDesKeySize)
        ciphers.emplace_back(keys.begin() + at, keys.begin() + at + bsafe::kDesKeySize);
    std::vector<std::uint8_t> auth(keys.begin() + cipher_key, keys.begin() + cipher_key + mac_key);
    std::uint16_t method = 0;
    if (mac != add_sa::Integrity::None)
        method |= icv == kIcvCut ? vpn::method::Authenticated : vpn::esp_option::CheckIcv;
    if (ciphered)
        method |= vpn::esp_option::Iv64;
    sa->block = vpn::build_esp_block(static_cast<vpn::EspType>(type), method, sa->spi, ciphers, auth);
    for (auto& key : ciphers)
        wipe(key);
    wipe(auth);
    const auto layout = vpn::esp_layout(type);
    if (sa->block.empty() || !layout ||
        vpn::esp_icv_length(*layout, static_cast<std::uint16_t>(sa->block[vpn::kEspOptionAt] |
                                                                sa->block[vpn::kEspOptionAt + 1] << 8)) !=
            icv)
        return NdisStatus::InvalidLength;
    if (vpn::esp_cipher_setup(*layout, sa->block,
                              sa->inbound ? bsafe::Direction::Decrypt : bsafe::Direction::Encrypt,
                              sa->cipher) != bsafe::Ok)
        return NdisStatus::Failure;

    return keep(request, *record, std::move(sa));
}

// An AH SA: HMAC-MD5 or HMAC-SHA-1 over the datagram, its ICV whole or cut to 96 bits.
NdisStatus SoftOffloadAdapter::add_ah(NdisRequest& request, const AddSaRecord& record) {
    const auto mac = static_cast<add_sa::Integrity>(static_cast<std::uint32_t>(record.integrity));
    const EVP_MD* digest = mac == add_sa::Integrity::Md5    ? EVP_md5()
                           : mac == add_sa::Integrity::Sha1 ? EVP_sha1()
                                                            : nullptr;
    const std::uint32_t key = record.integrity_key_length;
    const std::uint32_t icv = record.icv_size;
    const std::uint32_t full = digest == nullptr ? 0 : static_cast<std::uint32_t>(EVP_MD_get_size(digest));
    const std::uint32_t fixed = kAhFixed + (record.sequence_numbers != 0 ? 4 : 0);
    const std::size_t keys_at = sizeof(AddSaRecord);
    if (digest == nullptr || record.confidentiality != 0 || record.confidentiality_key_length != 0 ||
        (icv != kIcvCut && icv != full) || record.header_size != fixed + icv || key == 0 ||
        request.buffer.size() < keys_at + key)
        return NdisStatus::InvalidLength;
    auto sa = std::make_unique<Sa>();
    sa->inbound = (record.flags & add_sa::kInbound) != 0;
    sa->spi = record.spi;
    sa->destination = record.destination_address;
    sa->ah_digest = digest;
    sa->header_size = record.header_size;
    sa->icv_size = icv;
    const auto keys = request.buffer.subspan(keys_at, key);
    sa->block.assign(keys.begin(), keys.end());
    return keep(request, record, std::move(sa));
}

NdisStatus SoftOffloadAdapter::keep(NdisRequest& request, const AddSaRecord& record, std::unique_ptr<Sa> sa) {
    std::lock_guard guard(lock_);
    const std::uint32_t handle = next_handle_++;
    sas_[handle] = std::move(sa);
    auto answered = record;
    answered.offload_handle = handle;
    wire::store(request.buffer, 0, answered);
    request.bytes_written = static_cast<std::uint32_t>(request.buffer.size());
    return NdisStatus::Success;
}

// The AH ICV of a datagram: written into it or, with `check`, compared with the one there;
// false when it differs or cannot be computed.
bool SoftOffloadAdapter::ah_icv(const Sa& sa, std::span<std::uint8_t> ip, bool check) {
    const std::size_t header = ip_header(ip).header_length();
    if (ip.size() < header + sa.header_size)
        return false;
    const auto icv = ip.subspan(header + sa.header_size - sa.icv_size, sa.icv_size);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    if (!vpn::ah_icv_over(ip, icv, [&](std::span<const std::uint8_t> covered) {
            unsigned int length = 0;
            return HMAC(sa.ah_digest, sa.block.data(), static_cast<int>(sa.block.size()), covered.data(),
                        covered.size(), digest.data(), &length) != nullptr &&
                   length >= sa.icv_size;
        }))
        return false;
    if (check)
        return CRYPTO_memcmp(icv.data(), digest.data(), sa.icv_size) == 0;
    std::copy_n(digest.begin(), sa.icv_size, icv.begin());
    return true;
}

NdisStatus SoftOffloadAdapter::delete_sa(NdisRequest& request) {
    const auto record = wire::load<DeleteSaRecord>(request.buffer, 0);
    if (!record)
        return NdisStatus::InvalidLength;
    std::lock_guard guard(lock_);
    return sas_.erase(record->offload_handle) == 1 ? NdisStatus::Success : NdisStatus::Failure;
}

NdisStatus SoftOffloadAdapter::send(NdisPacket& packet) {
    if (!packet.oob.has_ipsec)
        return below_.send(packet);
    const auto ip = ip_of(packet);
    std::lock_guard guard(lock_);
    const auto found = sas_.find(packet.oob.ipsec[ipsec_info::kSendHandle]);
    if (found == sas_.end() || found->second->inbound || ip.empty())
        return NdisStatus::Failure;
    auto& sa = *found->second;
    // Never clear text in place of an IPsec packet: a frame this adapter cannot protect stays here.
    const std::uint8_t protocol = ip_header(ip).protocol;
    if (sa.ah_digest != nullptr)
        return protocol == kProtocolAh && ah_icv(sa, ip, false) ? below_.send(packet) : NdisStatus::Failure;
    if (protocol != kProtocolEsp)
        return NdisStatus::Failure;
    const std::size_t header = ip_header(ip).header_length();
    auto esp = ip.subspan(header);
    if (esp.size() < sa.header_size + sa.icv_size)
        return NdisStatus::Failure;
    std::array<std::uint8_t, bsafe::kDesBlock> iv{};
    if (sa.iv_size != 0) {
        if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
            return NdisStatus::Failure;
        std::copy(iv.begin(), iv.end(), esp.begin() + (sa.header_size - sa.iv_size));
    }
    if (vpn::esp_encrypt(sa.esp_type, sa.block, sa.cipher.get(), iv, esp, esp.size() - sa.icv_size,
                         sa.header_size) < 0)
        return NdisStatus::Failure;
    return below_.send(packet);
}

void SoftOffloadAdapter::received(NdisPacket& frame) {
    const auto ip = ip_of(frame);
    if (ip.empty())
        return;
    const auto fields = ip_header(ip);
    const bool ah = fields.protocol == kProtocolAh;
    if (fields.protocol != kProtocolEsp && !ah)
        return;
    auto esp = ip.subspan(fields.header_length());
    const auto spi = wire::load<wire::be32>(esp, ah ? kAhSpiAt : 0);
    const std::uint32_t destination = fields.destination;
    std::lock_guard guard(lock_);
    const auto found = std::find_if(sas_.begin(), sas_.end(), [&](const auto& entry) {
        return entry.second->inbound && (entry.second->ah_digest != nullptr) == ah && spi &&
               entry.second->spi == *spi && entry.second->destination == destination;
    });
    if (found == sas_.end())
        return;
    auto& sa = *found->second;
    auto status = CryptoStatus::Success;
    if (ah) {
        if (esp.size() < sa.header_size)
            status = CryptoStatus::AhTransformFailed;
        else if (!ah_icv(sa, ip, true))
            status = CryptoStatus::AhAuthenticationFailed;
    } else if (esp.size() < sa.header_size + sa.icv_size) {
        status = CryptoStatus::EspTransformFailed;
    } else {
        std::array<std::uint8_t, bsafe::kDesBlock> iv{};
        if (sa.iv_size != 0)
            std::copy_n(esp.begin() + (sa.header_size - sa.iv_size), iv.size(), iv.begin());
        const std::size_t covered = esp.size() - sa.icv_size - sa.header_size;
        if (sa.cipher && covered % sa.cipher->block_size() != 0)
            status = CryptoStatus::EspTransformFailed;
        else if (vpn::esp_decrypt(sa.esp_type, sa.block, sa.cipher.get(), iv, esp, sa.header_size) < 0)
            status = CryptoStatus::EspDecryptFailed;
    }
    frame.oob.ipsec = {ipsec_info::kCryptoDone, static_cast<std::uint32_t>(status)};
    frame.oob.has_ipsec = true;
    // What the IPsec information travels with: the driver copies it only from the stack's frames.
    frame.flags = (frame.flags & ~kFlagProtocolMask) | kFlagProtocolTcpIp;
}

}  // namespace korvell::ndis
