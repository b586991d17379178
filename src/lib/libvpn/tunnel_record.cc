#include "lib/libvpn/tunnel_record.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "lib/libuser/tunhndl.h"
#include "lib/libvpn/report.h"

namespace korvell::vpn {

namespace {

struct SizeRow {
    std::uint16_t type;
    std::size_t size;
};

constexpr SizeRow kSwipeSizes[] = {{0, 12}, {1, 136}, {2, 264}, {3, 264}};
constexpr SizeRow kAhSizes[] = {{0, 8}, {1, 164}, {2, 216}, {4, 232}};
constexpr SizeRow kEspSizes[] = {{0, 12},  {1, 152}, {2, 360}, {3, 428}, {4, 376},  {5, 636},
                                 {6, 652}, {8, 360}, {9, 376}, {10, 48}, {11, 256}, {12, 272}};

std::size_t size_of(std::span<const SizeRow> table, std::uint16_t type) {
    for (const auto& row : table)
        if (row.type == type)
            return row.size;
    return 0;
}

bool known(std::span<const SizeRow> table, std::uint16_t type) {
    return std::any_of(table.begin(), table.end(), [type](const SizeRow& row) { return row.type == type; });
}

// A type without a size: reported with its value and the tunnel.
std::optional<KeySizes> refuse(msg::Id event, std::uint16_t value, const TunnelRecord& record) {
    const auto text = handle_text(record);
    report(event,
           {user::arg::integer(msg::param::Slot1, value), user::arg::text(msg::param::Slot2, text.c_str())});
    return std::nullopt;
}

template <wire::Layout T>
std::optional<T> view(const std::vector<std::uint8_t>& block) {
    return wire::load<T>(block, 0);
}

void add_key(ExtractedKeys& out, std::span<const std::uint8_t> key, std::size_t length) {
    length = std::min(length, key.size());
    out.keys.emplace_back(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
}

// The keys of one ESP block type in comparison order: the authentication key, then each cipher
// key (none for the NULL ciphers, which share the DES block types).
template <typename Block>
bool add_block_keys(ExtractedKeys& out, const std::vector<std::uint8_t>& block, bool keyed) {
    const auto b = view<Block>(block);
    if (!b)
        return false;
    if constexpr (requires { b->auth_key; })
        add_key(out, b->auth_key, b->auth_key_length);
    if (!keyed)
        return true;
    if constexpr (requires { b->key_length[2]; }) {
        for (std::size_t i = 0; i < b->key.size(); ++i)
            add_key(out, b->key[i], b->key_length[i]);
    } else {
        add_key(out, b->key, b->key_length);
    }
    return true;
}

bool add_esp_keys(ExtractedKeys& out, std::uint16_t esp_type, const std::vector<std::uint8_t>& block) {
    const auto type = static_cast<EspType>(esp_type);
    const bool keyed = type != EspType::NullMd5 && type != EspType::NullSha1;
    switch (type) {
        case EspType::None:
            return true;
        case EspType::Des:
            return add_block_keys<EspDesBlock>(out, block, keyed);
        case EspType::DesMd5:
        case EspType::NullMd5:
            return add_block_keys<EspDesMd5Block>(out, block, keyed);
        case EspType::DesSha1:
        case EspType::NullSha1:
            return add_block_keys<EspDesSha1Block>(out, block, keyed);
        case EspType::TripleDes:
            return add_block_keys<Esp3DesBlock>(out, block, keyed);
        case EspType::TripleDesMd5:
            return add_block_keys<Esp3DesMd5Block>(out, block, keyed);
        case EspType::TripleDesSha1:
            return add_block_keys<Esp3DesSha1Block>(out, block, keyed);
        case EspType::Aes:
            return add_block_keys<EspAesBlock>(out, block, keyed);
        case EspType::AesMd5:
            return add_block_keys<EspAesMd5Block>(out, block, keyed);
        case EspType::AesSha1:
            return add_block_keys<EspAesSha1Block>(out, block, keyed);
    }
    return false;
}

bool add_ah_key(ExtractedKeys& out, std::uint16_t ah_type, const std::vector<std::uint8_t>& block) {
    switch (static_cast<AhType>(ah_type)) {
        case AhType::None:
            return true;
        case AhType::KeyedMd5:
        case AhType::Md5: {
            const auto b = view<AhHmacMd5Block>(block);  // key and length stand alike in both
            if (!b)
                return false;
            add_key(out, b->key, b->key_length);
            return true;
        }
        case AhType::Sha1: {
            const auto b = view<AhSha1Block>(block);
            if (!b)
                return false;
            add_key(out, b->key, b->key_length);
            return true;
        }
    }
    return false;
}

// Where the key-length words of a block stand and how much each key field holds.
struct LengthField {
    std::size_t offset;
    std::size_t capacity;
};
struct LengthRow {
    std::uint16_t type;
    std::array<LengthField, 4> fields;
    std::size_t count;
};

constexpr LengthRow kEspLengths[] = {
    {1, {{{12, 8}}}, 1},
    {2, {{{12, 8}, {14, 32}}}, 2},
    {3, {{{12, 8}, {14, 8}, {16, 8}}}, 3},
    {4, {{{12, 8}, {14, 32}}}, 2},
    {5, {{{12, 8}, {14, 8}, {16, 8}, {18, 32}}}, 4},
    {6, {{{12, 8}, {14, 8}, {16, 8}, {18, 32}}}, 4},
    {8, {{{12, 8}, {14, 32}}}, 2},
    {9, {{{12, 8}, {14, 32}}}, 2},
    {10, {{{12, 32}}}, 1},
    {11, {{{12, 32}, {14, 32}}}, 2},
    {12, {{{12, 32}, {14, 32}}}, 2},
};
constexpr LengthRow kAhLengths[] = {
    {1, {{{6, 32}, {40, 32}}}, 2},
    {2, {{{6, 32}}}, 1},
    {4, {{{6, 32}}}, 1},
};
constexpr LengthRow kSwipeLengths[] = {
    {1, {{{12, 32}}}, 1},
    {2, {{{12, 32}}}, 1},
    {3, {{{12, 32}}}, 1},
};

constexpr std::uint16_t kMaxAhHeader = 24;
constexpr std::uint16_t kMaxEspHeader = 24;
constexpr std::uint16_t kMaxSwipeHeader = 12;

bool lengths_fit(std::span<const LengthRow> table, std::uint16_t type,
                 const std::vector<std::uint8_t>& block) {
    for (const auto& row : table) {
        if (row.type != type)
            continue;
        for (std::size_t i = 0; i < row.count; ++i) {
            const auto length = wire::load<le16>(block, row.fields[i].offset);
            if (!length || length->get() > row.fields[i].capacity)
                return false;
        }
    }
    return true;
}

}  // namespace

std::size_t swipe_block_size(std::uint16_t swipe_type) {
    return size_of(kSwipeSizes, swipe_type);
}
std::size_t ah_block_size(std::uint16_t ah_type) {
    return size_of(kAhSizes, ah_type);
}
std::size_t esp_block_size(std::uint16_t esp_type) {
    return size_of(kEspSizes, esp_type);
}

std::optional<KeySizes> vpncomm_key_lengths(const TunnelRecord& record) {
    const auto& sa = record.sa[0];
    const std::uint16_t kind = sa.tunnel_type;
    KeySizes sizes;
    if (kind == static_cast<std::uint16_t>(TunnelKind::Compression))
        return sizes;
    if (is_swipe_kind(kind)) {
        if (!known(kSwipeSizes, sa.swipe_type))
            return refuse(msg::event::SwipeTypeUnknown, sa.swipe_type, record);
        sizes.first = swipe_block_size(sa.swipe_type);
        return sizes;
    }
    if (!has_ah(kind) && !has_esp(kind))
        return refuse(msg::event::TunnelKindUnknown, kind, record);
    if (has_ah(kind)) {
        if (!known(kAhSizes, sa.ah_type))
            return refuse(msg::event::AhTypeUnknown, sa.ah_type, record);
        sizes.first = ah_block_size(sa.ah_type);
    }
    if (has_esp(kind)) {
        if (!known(kEspSizes, sa.esp_type))
            return refuse(msg::event::EspTypeUnknown, sa.esp_type, record);
        (has_ah(kind) ? sizes.second : sizes.first) = esp_block_size(sa.esp_type);
    }
    return sizes;
}

std::size_t xform_set_key_sizes(TunnelRecord& record) {
    const auto& sa = record.sa[0];
    std::size_t size = 0;
    if (sa.ah_type != 0)
        size = ah_block_size(sa.ah_type);
    else if (sa.esp_type == 0)
        size = swipe_block_size(sa.swipe_type);
    else if (sa.esp_type <= static_cast<std::uint16_t>(EspType::NullSha1))
        size = esp_block_size(sa.esp_type);
    for (auto& direction : record.sa)
        direction.key_block_size = static_cast<std::uint16_t>(size);
    return size;
}

std::uint32_t block_spi(const std::vector<std::uint8_t>& block, bool swipe) {
    if (swipe) {
        const auto spi = wire::load<le16>(block, 0);
        return spi ? spi->get() : 0;
    }
    const auto spi = wire::load<le32>(block, 0);
    return spi ? spi->get() : 0;
}

std::uint16_t block_method(const std::vector<std::uint8_t>& block, bool swipe) {
    const auto method = wire::load<le16>(block, swipe ? 2 : 4);
    return method ? method->get() : 0;
}

std::optional<SpiPair> tunnel_get_spis(const Tunnel& tunnel) {
    const std::uint16_t kind = tunnel.direction(0).tunnel_type;
    auto pick = [&](std::size_t d) -> std::optional<std::uint32_t> {
        const auto& blocks = tunnel.blocks[d];
        if (is_swipe_kind(kind))
            return block_spi(blocks.swipe, true);
        if (kind == static_cast<std::uint16_t>(TunnelKind::Esp) ||
            kind == static_cast<std::uint16_t>(TunnelKind::EspCompressed))
            return block_spi(blocks.esp, false);
        if (has_ah(kind))
            return block_spi(blocks.ah, false);
        if (kind == static_cast<std::uint16_t>(TunnelKind::Compression))
            return tunnel.direction(d).cpi.get();
        return std::nullopt;
    };
    const auto first = pick(0);
    const auto second = pick(1);
    if (!first || !second)
        return std::nullopt;
    return SpiPair{*first, *second};
}

std::optional<ExtractedKeys> extract_keys(const Tunnel& tunnel, std::size_t direction) {
    const auto& sa = tunnel.direction(direction);
    const auto& blocks = tunnel.blocks[direction];
    const std::uint16_t kind = sa.tunnel_type;
    ExtractedKeys out;
    out.ah_method = block_method(blocks.ah, false);
    out.esp_method = block_method(blocks.esp, false);
    if (is_swipe_kind(kind)) {
        if (kind == 0)
            return out;
        if (sa.swipe_type == 0 || sa.swipe_type > static_cast<std::uint16_t>(SwipeType::Des))
            return std::nullopt;
        const auto b = view<SwipeAuthBlock>(blocks.swipe);
        if (!b)
            return std::nullopt;
        add_key(out, b->key, b->key_length);
        return out;
    }
    // Compression-only tunnels have no keys; with compression the kind's low bits decide.
    const std::uint16_t base = kind & 0xFF;
    if (kind == static_cast<std::uint16_t>(TunnelKind::Compression))
        return out;
    if (base != 16 && base != 32 && base != 48)
        return std::nullopt;
    if (has_ah(kind) && !add_ah_key(out, sa.ah_type, blocks.ah))
        return std::nullopt;
    if (has_esp(kind) && !add_esp_keys(out, sa.esp_type, blocks.esp))
        return std::nullopt;
    return out;
}

bool key_blocks_sound(const Tunnel& tunnel) {
    for (std::size_t d = 0; d < 2; ++d) {
        const auto& sa = tunnel.direction(d);
        const auto& blocks = tunnel.blocks[d];
        if (sa.ah_header_length > kMaxAhHeader || sa.esp_header_length > kMaxEspHeader ||
            sa.swipe_header_length > kMaxSwipeHeader)
            return false;
        if (!lengths_fit(kEspLengths, sa.esp_type, blocks.esp) ||
            !lengths_fit(kAhLengths, sa.ah_type, blocks.ah) ||
            !lengths_fit(kSwipeLengths, sa.swipe_type, blocks.swipe))
            return false;
    }
    return true;
}

std::string handle_text(const TunnelRecord& record) {
    const auto handle = wire::load<user::tunnel_handle>(
        wire::Bytes(reinterpret_cast<const std::uint8_t*>(&record), sizeof record),
        offsetof(TunnelRecord, tunnel_id));
    return user::tunhndl_to_text(*handle);
}

void DirectionBlocks::swap(DirectionBlocks& other) noexcept {
    std::swap(ah, other.ah);
    std::swap(esp, other.esp);
    std::swap(swipe, other.swipe);
}

DirectionBlocks& DirectionBlocks::operator=(const DirectionBlocks& other) {
    DirectionBlocks discarded(other);
    swap(discarded);
    return *this;
}

DirectionBlocks& DirectionBlocks::operator=(DirectionBlocks&& other) noexcept {
    DirectionBlocks discarded(std::move(other));
    swap(discarded);
    return *this;
}

DirectionBlocks::~DirectionBlocks() {
    for (auto* block : {&ah, &esp, &swipe})
        OPENSSL_cleanse(block->data(), block->size());
}

}  // namespace korvell::vpn
