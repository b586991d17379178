#include "lib/libvpn/vpncf.h"

#include <arpa/inet.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "lib/libuser/resolver.h"
#include "lib/libvpn/key_blocks.h"
#include "lib/libvpn/keyed_hash.h"
#include "lib/libvpn/keystore.h"
#include "lib/libvpn/rc2.h"
#include "lib/libvpn/report.h"
#include "platform/address_text.h"

namespace korvell::vpn {

namespace {

namespace arg = user::arg;
namespace res = msg::res;

constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;
constexpr std::uint32_t kMulticastFirst = 0xE0000000;  // 224.0.0.0, host order
constexpr std::uint16_t kAhHeader = 24;
constexpr std::uint16_t kSwipeHeaderPlain = 8;
constexpr std::uint16_t kSwipeHeaderKeyed = 12;
constexpr std::uint16_t kSwipeKeyed = 1;
constexpr std::size_t kBlobMax = kKeystoreBlobMax;
constexpr int kTraceResolving = 10;
constexpr std::uint32_t kVolumeUnit = 1024;

enum class Selector : std::uint32_t { Lifetime = 3, Inactivity = 4, Volume = 5 };

// A refused field: what to report, and with which detail.
struct Refusal {
    msg::Id field;
    std::string detail;
};

// The fields of a line, read front to back.
class Fields {
  public:
    explicit Fields(std::string_view line) {
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            const std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            if (i > start)
                words_.emplace_back(line.substr(start, i - start));
        }
    }
    std::optional<std::string> take() {
        if (next_ >= words_.size())
            return std::nullopt;
        return words_[next_++];
    }
    bool empty() const { return words_.empty(); }
    const std::string& at(std::size_t i) const { return words_[i]; }
    std::size_t size() const { return words_.size(); }

  private:
    std::vector<std::string> words_;
    std::size_t next_ = 0;
};

// A field as a number: "0x" hexadecimal, else decimal, the whole word.
std::optional<std::uint32_t> number(const std::string& word) {
    std::string_view text = word;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The handle: C base prefixes, trailing text ignored; all ones is refused.
std::optional<std::uint32_t> handle_number(const std::string& word) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(word.c_str(), &end, 0);
    if (end == word.c_str() || value > kAllOnes)
        return std::nullopt;
    if (value == kAllOnes) {
        report(msg::event::VpnCfHandleAllOnes, {arg::text(msg::param::Slot1, word)});
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool looks_dotted(const std::string& word) {
    return std::all_of(word.begin(), word.end(),
                       [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x' ||
                                  c == 'X';
                       }) &&
           std::isdigit(static_cast<unsigned char>(word.front()));
}

// An end point as a host-order address. Nothing with no refusal: a name that does not resolve.
struct EndPoint {
    std::optional<std::uint32_t> address;
    std::optional<Refusal> refusal;
};
EndPoint end_point(const std::optional<std::string>& word, const char* which, int debug) {
    if (!word)
        return {std::nullopt, Refusal{res::VpnCfEndPoint, which}};
    std::uint32_t network = 0;
    if (looks_dotted(*word)) {
        if (user::inet_aton(word->c_str(), &network) != 1)
            return {std::nullopt, Refusal{res::VpnCfEndPoint, which}};
    } else {
        std::array<std::uint32_t, 1> found{};
        if (user::cache_gethostbyname(word->c_str(), found) < 1) {
            if (debug > kTraceResolving)
                report(msg::event::ConfigNameUnknown, {arg::text(msg::param::VpnValue, *word)});
            return {};
        }
        network = found[0];
        if (debug >= kTraceResolving)
            report(msg::event::ConfigNameResolved,
                   {arg::text(msg::param::VpnValue, *word), arg::address(msg::param::VpnDetail, network)});
    }
    const std::uint32_t host = ntohl(network);
    if (host == 0 || host >= kMulticastFirst)
        return {std::nullopt, Refusal{res::VpnCfEndPointUnusable, which}};
    return {host, std::nullopt};
}

std::optional<std::uint32_t> dotted(const std::string& word) {
    std::uint32_t network = 0;
    if (user::inet_aton(word.c_str(), &network) != 1)
        return std::nullopt;
    return ntohl(network);
}

bool contiguous(std::uint32_t mask) {
    return (~mask & (~mask + 1)) == 0;
}

int prefix_length(std::uint32_t mask) {
    return __builtin_popcount(mask);
}

// A key field: the hex text of a key-store blob, decrypted; "0x" plain text is read as pairs of
// digits, anything else is the key itself. At most `capacity` bytes are taken.
std::optional<std::vector<std::uint8_t>> key_field(const std::string& word, std::size_t capacity) {
    std::array<std::uint8_t, kBlobMax> blob{};
    const std::size_t length = binkey_from_hex(blob, word);
    std::array<std::uint8_t, kBlobMax> plain{};
    const int plain_length = keystore_decrypt(plain, std::span(blob).first(length));
    if (plain_length < 0)
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(plain.data()),
                                static_cast<std::size_t>(plain_length));
    std::vector<std::uint8_t> key;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string_view digits = text.substr(2);
        std::vector<std::uint8_t> read(capacity);
        const std::size_t got = binkey_from_hex(read, digits);
        if (got == capacity || got * 2 == digits.size()) {
            read.resize(got);
            return read;
        }
    }
    key.assign(plain.begin(),
               plain.begin() + std::min<std::size_t>(static_cast<std::size_t>(plain_length), capacity));
    return key;
}

// ---- Transforms ------------------------------------------------------------------------------

struct AhRow {
    AhCode code;
    const char* name;
    const char* text_name;  // as error texts name it
    std::uint16_t ah_type;
    std::uint16_t method;
    bool sequence;
};
constexpr AhRow kAhRows[] = {
    {AhCode::None, "AH_NONE", "AH_NONE", 0, 0, false},
    {AhCode::HmacMd5, "AH_HMAC_MD5", "AH_MD5_HMAC", 2, method::AhHmac, false},
    {AhCode::EmacMd5, "AH_EMAC_MD5", "AH_MD5_EMAC", 2, method::AhKeyed, false},
    {AhCode::Md5, "AH_MD5", "AH_MD5", 2, method::Authenticated, true},
    {AhCode::Sha1, "AH_SHA1", "AH_SHA1", 4, method::Authenticated, true},
};

struct EspRow {
    EspCode code;
    const char* name;
    std::uint16_t esp_type;
    std::uint16_t method;
    std::uint16_t header;
    bool sequence;
};
constexpr EspRow kEspRows[] = {
    {EspCode::None, "ESP_NONE", 0, 0, 0, false},
    {EspCode::Des32Iv, "ESP_DES_32IV", 1, method::Iv32, 8, false},
    {EspCode::Des64Iv, "ESP_DES_64IV", 1, method::Iv64, 12, false},
    {EspCode::TripleDes32Iv, "ESP_3DES_32IV", 3, method::Iv32, 8, false},
    {EspCode::TripleDes64Iv, "ESP_3DES_64IV", 3, method::Iv64, 12, false},
    {EspCode::Des, "ESP_DES", 1, method::Iv64, 16, true},
    {EspCode::TripleDes, "ESP_3DES", 3, method::Iv64, 16, true},
    {EspCode::DesMd5, "ESP_DES_MD5", 2, method::CipherAuth, 16, true},
    {EspCode::DesSha1, "ESP_DES_SHA1", 4, method::CipherAuth, 16, true},
    {EspCode::TripleDesMd5, "ESP_3DES_MD5", 5, method::CipherAuth, 16, true},
    {EspCode::TripleDesSha1, "ESP_3DES_SHA1", 6, method::CipherAuth, 16, true},
    {EspCode::Md5, "ESP_MD5", 0, 0, 0, false},
    {EspCode::Sha1, "ESP_SHA1", 0, 0, 0, false},
    {EspCode::NullSha1, "ESP_NULL_SHA1", 9, method::Authenticated, 8, true},
    {EspCode::NullMd5, "ESP_NULL_MD5", 8, method::Authenticated, 8, true},
    {EspCode::Aes, "ESP_AES", 10, method::Aes, 24, true},
    {EspCode::AesMd5, "ESP_AES_MD5", 11, method::AesAuth, 24, true},
    {EspCode::AesSha1, "ESP_AES_SHA1", 12, method::AesAuth, 24, true},
};

const AhRow* ah_row(const std::string& word) {
    for (const auto& row : kAhRows)
        if (strcasecmp(row.name, word.c_str()) == 0)
            return &row;
    return nullptr;
}
const EspRow* esp_row(const std::string& word) {
    for (const auto& row : kEspRows)
        if (strcasecmp(row.name, word.c_str()) == 0)
            return &row;
    return nullptr;
}

std::size_t cipher_key_fields(EspCode code) {
    switch (code) {
        case EspCode::TripleDes32Iv:
        case EspCode::TripleDes64Iv:
        case EspCode::TripleDes:
        case EspCode::TripleDesMd5:
        case EspCode::TripleDesSha1:
            return 3;
        default:
            return 1;
    }
}

template <std::size_t N>
void put_key(std::array<std::uint8_t, N>& field, const std::vector<std::uint8_t>& key) {
    std::copy_n(key.begin(), std::min(N, key.size()), field.begin());
}

// The AH block of a direction.
std::vector<std::uint8_t> build_ah(const AhRow& row, std::uint32_t spi,
                                   const std::vector<std::uint8_t>& key) {
    if (row.code == AhCode::EmacMd5) {
        const auto length = static_cast<std::uint16_t>(key.size());
        AhKeyedMd5Block b{};
        b.spi = spi;
        b.method = row.method | kMethodStateFilled;
        b.key_length = length;
        put_key(b.key, key);
        b.key_length_again = length;
        put_key(b.key_again, key);
        keyed_md5_precompute(key, b.state);
        return make_block(b, ah_block_size(row.ah_type));
    }
    return build_ah_block(row.code == AhCode::Sha1 ? AhType::Sha1 : AhType::Md5, row.method, spi, key);
}

std::vector<std::uint8_t> build_esp(const EspRow& row, std::uint32_t spi,
                                    const std::vector<std::vector<std::uint8_t>>& ciphers,
                                    const std::vector<std::uint8_t>& auth) {
    return build_esp_block(static_cast<EspType>(row.esp_type), row.method, spi, ciphers, auth);
}

// ---- The IPsec form ---------------------------------------------------------------------------

struct GroupResult {
    const AhRow* ah = nullptr;
    const EspRow* esp = nullptr;
};

// A direction group: network, mask, AH transform, AH SPI, authentication key, ESP transform,
// ESP SPI and the cipher keys.
std::optional<Refusal> parse_group(Fields& fields, Tunnel& tunnel, std::size_t d, const char* which,
                                   GroupResult& out) {
    auto& sa = tunnel.direction(d);
    const auto network_word = fields.take();
    if (!network_word)
        return Refusal{res::VpnCfNetwork, which};
    std::uint32_t network = 0;
    if (const auto parsed = dotted(*network_word)) {
        network = *parsed;
    } else if (looks_dotted(*network_word)) {
        return Refusal{res::VpnCfNetwork, which};
    }
    const auto mask_word = fields.take();
    const auto mask = mask_word ? dotted(*mask_word) : std::nullopt;
    if (!mask)
        return Refusal{res::VpnCfMask, which};
    if (network == 0 && *mask != kAllOnes)
        return Refusal{res::VpnCfMaskWithoutNetwork, which};
    if (!contiguous(*mask) || (network & ~*mask) != 0) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "direction %s, /%d, network %s", which, prefix_length(*mask),
                      platform::dotted_host_order(network).c_str());
        return Refusal{res::VpnCfMaskBad, detail};
    }
    sa.network = network;
    sa.mask = *mask;

    const auto ah_word = fields.take();
    out.ah = ah_word ? ah_row(*ah_word) : nullptr;
    if (out.ah == nullptr)
        return Refusal{res::VpnCfAhTransform, ah_word.value_or(which)};
    const auto ah_spi_word = fields.take();
    const auto ah_spi = ah_spi_word ? number(*ah_spi_word) : std::nullopt;
    if (!ah_spi)
        return Refusal{res::VpnCfAhSpi, which};
    const auto auth_word = fields.take();
    if (!auth_word)
        return Refusal{res::VpnCfAuthKey, which};
    const auto esp_word = fields.take();
    if (!esp_word)
        return Refusal{res::VpnCfEspTransform, which};
    out.esp = esp_row(*esp_word);
    if (out.esp == nullptr)
        return Refusal{res::VpnCfEspCode, *esp_word};
    if (out.esp->code == EspCode::Md5 || out.esp->code == EspCode::Sha1) {
        report(out.esp->code == EspCode::Md5 ? msg::event::VpnCfEspMd5Refused
                                             : msg::event::VpnCfEspSha1Refused);
        return Refusal{res::VpnCfEspCode, out.esp->name};
    }
    if (out.ah->code == AhCode::None && out.esp->code == EspCode::None)
        return Refusal{res::VpnCfNoTransform, which};
    const auto esp_spi_word = fields.take();
    const auto esp_spi = esp_spi_word ? number(*esp_spi_word) : std::nullopt;
    if (!esp_spi)
        return Refusal{res::VpnCfEspSpi, which};
    std::vector<std::string> cipher_words;
    for (std::size_t i = 0; i < cipher_key_fields(out.esp->code); ++i) {
        const auto word = fields.take();
        if (!word)
            return Refusal{res::VpnCfCipherKeyMissing, "key " + std::to_string(i + 1)};
        cipher_words.push_back(*word);
    }

    const bool has_ah_transform = out.ah->code != AhCode::None;
    const bool has_esp_transform = out.esp->code != EspCode::None;
    const bool esp_authenticates = (out.esp->method & method::Authenticated) == method::Authenticated;
    std::vector<std::uint8_t> auth;
    if (has_ah_transform || esp_authenticates) {
        const auto key = key_field(*auth_word, kKeyCapacity);
        if (!key)
            return Refusal{res::VpnCfBadKey, which};
        auth = *key;
    }
    if (has_ah_transform) {
        sa.ah_type = out.ah->ah_type;
        sa.ah_header_length = kAhHeader;
        if (out.ah->sequence)
            tunnel.record.transform_option = tunnel.record.transform_option | kOptionSequenceNumbers;
        tunnel.blocks[d].ah = build_ah(*out.ah, *ah_spi, auth);
    }
    if (has_esp_transform) {
        const bool des = out.esp->esp_type >= 1 && out.esp->esp_type <= 6;
        const bool cipher = out.esp->esp_type != 8 && out.esp->esp_type != 9;
        std::vector<std::vector<std::uint8_t>> ciphers;
        for (const auto& word : cipher_words) {
            if (!cipher) {
                ciphers.emplace_back();
                continue;
            }
            const auto key = key_field(word, des ? kDesKeyCapacity : kKeyCapacity);
            if (!key)
                return Refusal{res::VpnCfBadKey, which};
            ciphers.push_back(*key);
        }
        sa.esp_type = out.esp->esp_type;
        sa.esp_header_length = out.esp->header;
        if (out.esp->sequence)
            tunnel.record.transform_option = tunnel.record.transform_option | kOptionSequenceNumbers;
        tunnel.blocks[d].esp = build_esp(*out.esp, *esp_spi, ciphers, auth);
    }
    // The driver finds an AH-with-ESP tunnel by its AH SPI, so that is the direction's SPI.
    sa.spi = has_ah_transform ? *ah_spi : *esp_spi;
    sa.tunnel_type = static_cast<std::uint16_t>(has_ah_transform && has_esp_transform ? TunnelKind::AhEsp
                                                : has_esp_transform                   ? TunnelKind::Esp
                                                                                      : TunnelKind::Ah);
    return std::nullopt;
}

std::optional<Refusal> parse_ipsec(Fields& fields, Tunnel& tunnel, int debug) {
    auto& r = tunnel.record;
    if (!fields.take())
        return Refusal{res::VpnCfLineShort, "after the options"};
    const auto one = end_point(fields.take(), "endpoint 1", debug);
    if (!one.address)
        return one.refusal.value_or(Refusal{msg::Id{0}, {}});
    const auto two = end_point(fields.take(), "endpoint 2", debug);
    if (!two.address)
        return two.refusal.value_or(Refusal{msg::Id{0}, {}});
    tunnel.direction(0).local_gateway = *one.address;
    tunnel.direction(0).remote_gateway = *two.address;
    tunnel.direction(1).local_gateway = *two.address;
    tunnel.direction(1).remote_gateway = *one.address;
    const auto filter_word = fields.take();
    const auto filter = filter_word ? number(*filter_word) : std::nullopt;
    if (!filter)
        return Refusal{res::VpnCfFilterSet, filter_word.value_or("")};
    r.filter_set = static_cast<std::uint16_t>(*filter);
    const auto mode = fields.take();
    if (mode && strcasecmp(mode->c_str(), "TUNNEL") == 0)
        r.mode = static_cast<std::uint16_t>(TunnelMode::Tunnel);
    else if (mode && strcasecmp(mode->c_str(), "TRANSPORT") == 0)
        r.mode = static_cast<std::uint16_t>(TunnelMode::Transport);
    else
        return Refusal{res::VpnCfMode, mode.value_or("")};
    constexpr msg::Id kUnused[] = {res::VpnCfUnused1, res::VpnCfUnused2, res::VpnCfUnused3,
                                   res::VpnCfUnused4};
    for (const auto id : kUnused)
        if (!fields.take())
            return Refusal{id, {}};
    // The first group in the line is direction 2 (inbound), the second direction 1.
    GroupResult inbound, outbound;
    if (auto refused = parse_group(fields, tunnel, 1, "1", inbound))
        return refused;
    if (auto refused = parse_group(fields, tunnel, 0, "2", outbound))
        return refused;
    // Both directions travel at direction 1's block sizes, so they must use one transform.
    if (inbound.ah->code != outbound.ah->code || inbound.esp->code != outbound.esp->code)
        return Refusal{res::VpnCfDirectionsDiffer,
                       std::string(outbound.esp->name) + " / " + inbound.esp->name};
    return std::nullopt;
}

// ---- The swIPe-style form ---------------------------------------------------------------------

std::optional<Refusal> parse_swipe(Fields& fields, Tunnel& tunnel, int debug) {
    auto& r = tunnel.record;
    const auto cipher_word = fields.take();
    std::optional<SwipeType> type;
    if (cipher_word) {
        const char* w = cipher_word->c_str();
        if (strcasecmp(w, "none") == 0 || strcasecmp(w, "<NONE>") == 0)
            type = SwipeType::None;
        else if (strcasecmp(w, "authenticate") == 0)
            type = SwipeType::Authenticate;
        else if (strcasecmp(w, "rc2") == 0)
            type = SwipeType::Rc2;
        else if (strcasecmp(w, "des") == 0)
            type = SwipeType::Des;
    }
    if (!type)
        return Refusal{res::VpnCfSwipeCipher, cipher_word.value_or("")};
    const auto one = end_point(fields.take(), "endpoint 1", debug);
    if (!one.address)
        return one.refusal.value_or(Refusal{msg::Id{0}, {}});
    const auto two = end_point(fields.take(), "endpoint 2", debug);
    if (!two.address)
        return two.refusal.value_or(Refusal{msg::Id{0}, {}});
    auto& d1 = tunnel.direction(0);
    auto& d2 = tunnel.direction(1);
    d1.local_gateway = *one.address;
    d1.remote_gateway = *two.address;
    d2.local_gateway = *two.address;
    d2.remote_gateway = *one.address;

    auto address_field = [&]() -> std::optional<std::uint32_t> {
        const auto word = fields.take();
        if (!word)
            return std::nullopt;
        return dotted(*word);
    };
    const auto net1 = address_field();
    if (!net1)
        return Refusal{res::VpnCfSwipeNetwork1, {}};
    const auto mask1 = address_field();
    if (!mask1)
        return Refusal{res::VpnCfSwipeMask1, {}};
    const auto key_word = fields.take();
    if (!key_word)
        return Refusal{res::VpnCfSwipeKey, {}};
    if (!fields.take())
        return Refusal{res::VpnCfSwipeUnused10, {}};
    const auto net2 = address_field();
    if (!net2)
        return Refusal{res::VpnCfSwipeNetwork2, {}};
    const auto mask2 = address_field();
    if (!mask2)
        return Refusal{res::VpnCfSwipeMask2, {}};
    const auto spi2_word = fields.take();
    const auto spi2 = spi2_word ? number(*spi2_word) : std::nullopt;
    if (!spi2)
        return Refusal{res::VpnCfSwipeSpi2, {}};
    if (!fields.take())
        return Refusal{res::VpnCfSwipeUnused14, {}};
    const auto spi1_word = fields.take();
    const auto spi1 = spi1_word ? number(*spi1_word) : std::nullopt;
    if (!spi1)
        return Refusal{res::VpnCfSwipeSpi1, {}};
    if (!fields.take())
        return Refusal{res::VpnCfSwipeUnused16, {}};
    if (!fields.take())
        return Refusal{res::VpnCfSwipeUnused17, {}};
    if (const auto filter_word = fields.take())
        r.filter_set = static_cast<std::uint16_t>(number(*filter_word).value_or(0));

    d1.network = *net1;
    d1.mask = *mask1;
    d2.network = *net2;
    d2.mask = *mask2;
    const auto swipe = static_cast<std::uint16_t>(*type);
    const std::uint16_t kind = *type == SwipeType::None ? 0 : *type == SwipeType::Authenticate ? 1 : 3;
    std::vector<std::uint8_t> key;
    if (*type != SwipeType::None) {
        const auto read = key_field(*key_word, kKeyCapacity);
        if (!read)
            return Refusal{res::VpnCfBadKey, {}};
        key = *read;
    }
    const std::uint32_t spis[2] = {*spi1, *spi2};
    for (std::size_t d = 0; d < 2; ++d) {
        auto& sa = tunnel.direction(d);
        sa.tunnel_type = kind;
        sa.swipe_type = swipe;
        sa.swipe_header_length = *type == SwipeType::None ? kSwipeHeaderPlain : kSwipeHeaderKeyed;
        sa.spi = spis[d];
        if (*type == SwipeType::None) {
            SwipeNoneBlock b{};
            b.spi = static_cast<std::uint16_t>(spis[d]);
            tunnel.blocks[d].swipe = make_block(b);
            continue;
        }
        SwipeCipherBlock b{};
        b.auth.spi = static_cast<std::uint16_t>(spis[d]);
        b.auth.mode = kSwipeKeyed;
        b.auth.key_length = static_cast<std::uint16_t>(key.size());
        put_key(b.auth.key, key);
        md5_key_state(key, b.auth.state);
        if (*type == SwipeType::Rc2) {
            Rc2Schedule schedule;
            rc2_key_from_bytes(std::span(key).first(std::min(key.size(), kRc2KeyBytes)), schedule);
            b.schedule = schedule.bytes;
        } else if (*type == SwipeType::Des) {
            des_key_from_bytes(std::span(key).first(std::min(key.size(), kDesKeyCapacity)), b.schedule);
        }
        tunnel.blocks[d].swipe = *type == SwipeType::Authenticate ? make_block(b.auth) : make_block(b);
    }
    return std::nullopt;
}

// The limits that an expiration selector sets: the hard and the soft one alike, in a unit.
struct Expiration {
    Selector selector;
    msg::Id refusal;
    le32 TunnelRecord::*hard;
    le32 TunnelRecord::*soft;
    std::uint32_t unit;
};
const Expiration kExpirations[] = {
    {Selector::Lifetime, res::VpnCfLifetime, &TunnelRecord::hard_lifetime_minutes,
     &TunnelRecord::soft_lifetime_minutes, 1},
    {Selector::Inactivity, res::VpnCfInactivity, &TunnelRecord::hard_idle_minutes,
     &TunnelRecord::soft_idle_minutes, 1},
    {Selector::Volume, res::VpnCfVolume, &TunnelRecord::hard_volume_kb, &TunnelRecord::soft_volume_kb,
     kVolumeUnit},
};

// Selector and value pairs after the record while bit 31 stays set.
std::optional<Refusal> parse_expiration(Fields& fields, TunnelRecord& r) {
    for (;;) {
        const auto selector_word = fields.take();
        const auto selector = selector_word ? number(*selector_word) : std::nullopt;
        if (!selector)
            return Refusal{res::VpnCfSelector, {}};
        const auto value_word = fields.take();
        const auto value = value_word ? number(*value_word) : std::nullopt;
        const auto which = static_cast<Selector>(*selector & ~kFormExpiration);
        const auto* limit = std::ranges::find(kExpirations, which, &Expiration::selector);
        if (limit == std::end(kExpirations))
            return Refusal{res::VpnCfSelectorUnknown, *selector_word};
        if (!value)
            return Refusal{limit->refusal, {}};
        const std::uint32_t amount = value.value_or(0) * limit->unit;
        r.*limit->hard = amount;
        r.*limit->soft = amount;
        if ((*selector & kFormExpiration) == 0)
            return std::nullopt;
    }
}

void refuse(int line_number, const Refusal& refusal) {
    if (refusal.field.value != 0)
        report(msg::event::ConfigLineRefused, {arg::integer(msg::param::VpnLine, line_number),
                                               arg::resource(msg::param::VpnField, refusal.field),
                                               arg::text(msg::param::VpnDetail, refusal.detail)});
    report(msg::event::VpnCfRecordDropped,
           {arg::integer(msg::param::Slot1, line_number),
            arg::integer(msg::param::Slot2, static_cast<std::int32_t>(refusal.field.value))});
}

std::mutex& reader_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::unique_ptr<Tunnel> vpncf_parse_line(std::string_view line, int line_number, int debug) {
    Fields fields(line);
    auto tunnel = std::make_unique<Tunnel>();
    auto& r = tunnel->record;
    const auto handle_word = fields.take();
    const auto handle = handle_word ? handle_number(*handle_word) : std::nullopt;
    if (!handle) {
        refuse(line_number, {res::VpnCfHandle, handle_word.value_or("")});
        return nullptr;
    }
    r.handle = *handle;
    const auto form_word = fields.take();
    std::uint32_t form_value = 0;
    if (form_word) {
        char* end = nullptr;
        form_value = static_cast<std::uint32_t>(std::strtoul(form_word->c_str(), &end, 16));
    }
    const std::uint32_t form = form_value & ~kFormExpiration;
    if (!form_word || (form != kFormSwipe && form != kFormIpsec)) {
        refuse(line_number, {res::VpnCfForm, form_word.value_or("")});
        return nullptr;
    }
    if (const auto options_word = fields.take()) {
        if ((number(*options_word).value_or(0) & 1) != 0)
            r.flags = flag::PassThrough;
    }
    auto refused =
        form == kFormSwipe ? parse_swipe(fields, *tunnel, debug) : parse_ipsec(fields, *tunnel, debug);
    if (!refused && (form_value & kFormExpiration) != 0)
        refused = parse_expiration(fields, r);
    if (refused) {
        refuse(line_number, *refused);
        return nullptr;
    }

    const bool ipsec = form == kFormIpsec;
    auto meaningful = [](const TunnelSa& sa) { return sa.network != 0 && sa.network != kAllOnes; };
    if (r.filter_set == 0 && !meaningful(r.sa[0]) && !meaningful(r.sa[1])) {
        report(msg::event::VpnCfNoNetwork, {arg::integer(msg::param::Slot1, line_number)});
        return nullptr;
    }
    if (r.mode == static_cast<std::uint16_t>(TunnelMode::Transport)) {
        for (const auto& sa : r.sa) {
            if (sa.network != sa.remote_gateway || sa.mask != kAllOnes) {
                report(msg::event::VpnCfTransportNetwork, {arg::integer(msg::param::Slot1, line_number)});
                return nullptr;
            }
        }
    }
    if (!ipsec) {
        for (auto& sa : r.sa) {
            if ((sa.network & ~sa.mask) != 0) {
                report(msg::event::VpnCfNetworkMasked, {arg::integer(msg::param::Slot1, line_number)});
                sa.network = sa.network & sa.mask;
            }
        }
    }
    xform_set_key_sizes(r);
    return tunnel;
}

VpnCfReader::VpnCfReader(const std::string& path, int debug) : hold_(reader_lock()), debug_(debug) {
    file_.reset(user::cfg_open(path, "rt"));
}

int VpnCfReader::line() const {
    return file_ ? user::cfg_line_number(file_.get()) : 0;
}

std::optional<std::unique_ptr<Tunnel>> VpnCfReader::next() {
    if (!file_)
        return std::nullopt;
    std::array<char, user::kConfigLineSize> buffer{};
    for (;;) {
        if (user::cfg_gets(buffer, file_.get()) == nullptr) {
            file_.reset();
            return std::nullopt;
        }
        std::string_view text(buffer.data());
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.remove_suffix(1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
            text.remove_prefix(1);
        if (text.empty() || text.front() == '#')
            continue;  // blank lines and comments are no records
        if (debug_ > 0)
            trace("vpn.cf = %.*s", static_cast<int>(text.size()), text.data());
        return vpncf_parse_line(text, line(), debug_);
    }
}

}  // namespace korvell::vpn
