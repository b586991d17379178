#include "mobile/vpnconsole/core/policy_rules.h"

#include <algorithm>
#include <span>

#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {
namespace {

namespace alg = vantaapi::alg;

constexpr std::uint8_t kFirstAndSecond = alg::First | alg::Second;  // "Any" of the two-way lists
constexpr std::uint8_t kEveryCipher = 63;
constexpr std::uint8_t kNoGroup = 0;

struct Entry {
    const char* text;
    std::uint8_t value;
};

// Bit names of each field, lowest bit first.
const char* const kHashBits[] = {"NONE", "MD5", "SHA1"};
const char* const kCipherBits[] = {"NONE", "DES", "3DES", "AES", "AES_STRONG", "AES_VERY_STRONG"};
const char* const kCompressionBits[] = {"NONE", "LZS", "DEFLATE"};
const char* const kGroupBits[] = {"NONE", "GROUP1", "GROUP2"};

std::span<const char* const> bit_names(AlgorithmField field) {
    switch (field) {
        case AlgorithmField::Hash:
            return kHashBits;
        case AlgorithmField::Cipher:
            return kCipherBits;
        case AlgorithmField::Compression:
            return kCompressionBits;
        case AlgorithmField::Group:
            return kGroupBits;
    }
    return {};
}

Choices make(std::initializer_list<Entry> entries) {
    Choices choices;
    for (const auto& entry : entries) {
        choices.texts << QString::fromLatin1(entry.text);
        choices.values.push_back(entry.value);
    }
    return choices;
}

// Selects the entry of `loaded`, else `fallback` (an index), else appends a custom entry.
Choices select(Choices choices, AlgorithmField field, std::uint8_t loaded, int fallback = -1) {
    const int index = choices.index_of(loaded);
    if (index >= 0) {
        choices.selected = index;
    } else if (fallback >= 0) {
        choices.selected = fallback;
    } else {
        choices.texts << custom_text(field, loaded);
        choices.values.push_back(loaded);
        choices.selected = static_cast<int>(choices.values.size()) - 1;
    }
    return choices;
}

}  // namespace

QString custom_text(AlgorithmField field, std::uint8_t value) {
    // The one stored text that does not run from the highest bit down.
    if (field == AlgorithmField::Compression && value == (alg::None | alg::First | alg::Second))
        return QStringLiteral("(LZS^DEFLATE^NONE)*");
    const auto names = bit_names(field);
    if (value == 0 || (value >> names.size()) != 0)
        return QStringLiteral("(Unknown)*");
    QStringList parts;
    for (std::size_t bit = names.size(); bit-- > 0;)
        if ((value & (1u << bit)) != 0)
            parts << QString::fromLatin1(names[bit]);
    return QStringLiteral("(") + parts.join(QLatin1Char('^')) + QStringLiteral(")*");
}

int Choices::index_of(std::uint8_t value) const {
    const auto it = std::find(values.begin(), values.end(), value);
    return it == values.end() ? -1 : static_cast<int>(it - values.begin());
}

Choices ike_hash_choices(std::uint8_t loaded) {
    return select(make({{"MD5", alg::First}, {"SHA1", alg::Second}, {"Any", kFirstAndSecond}}),
                  AlgorithmField::Hash, loaded, 2);
}
Choices ike_cipher_choices(std::uint8_t loaded) {
    return select(make({{"DES", alg::First}, {"3DES", alg::Second}, {"Any", kFirstAndSecond}}),
                  AlgorithmField::Cipher, loaded, 2);
}
Choices ike_group_choices(std::uint8_t loaded) {
    return select(make({{"GROUP1", alg::First}, {"GROUP2", alg::Second}}), AlgorithmField::Group, loaded, 1);
}

Choices vpn_hash_choices(std::uint8_t loaded) {
    auto choices =
        make({{"None", alg::None}, {"MD5", alg::First}, {"SHA1", alg::Second}, {"Any", kFirstAndSecond}});
    return select(choices, AlgorithmField::Hash, loaded == 0 ? alg::None : loaded);
}
Choices vpn_cipher_choices(std::uint8_t loaded) {
    auto choices = make({{"None", alg::None},
                         {"DES", alg::First},
                         {"3DES", alg::Second},
                         {"AES", alg::Aes128},
                         {"AES_STRONG", alg::Aes192},
                         {"AES_VERY_STRONG", alg::Aes256},
                         {"Any", kEveryCipher}});
    return select(choices, AlgorithmField::Cipher, loaded == 0 ? alg::None : loaded);
}
Choices vpn_compression_choices(std::uint8_t loaded) {
    auto choices =
        make({{"None", alg::None}, {"LZS", alg::First}, {"DEFLATE", alg::Second}, {"Any", kFirstAndSecond}});
    return select(choices, AlgorithmField::Compression, loaded == 0 ? alg::None : loaded);
}
Choices pfs_group_choices(std::uint8_t loaded) {
    auto choices = make({{"GROUP1", alg::First}, {"GROUP2", alg::Second}});
    if (!pfs_on(loaded)) {
        choices.texts << QStringLiteral("None");
        choices.values.push_back(loaded);
        choices.selected = 2;
        return choices;
    }
    return select(choices, AlgorithmField::Group, loaded);
}

bool pfs_on(std::uint8_t group) {
    return group != kNoGroup && group != alg::None;
}

VantaIkePolicy default_ike_policy() {
    VantaIkePolicy policy;
    policy.saved = 1;
    policy.auth = alg::Second;
    policy.enc = alg::Second;
    policy.group = alg::Second;
    policy.lifetime = 1080;
    return policy;
}

VantaVpnPolicy default_vpn_policy() {
    VantaVpnPolicy policy;
    policy.saved = 1;
    policy.mode = 0;
    policy.auth = alg::Second;
    policy.enc = alg::Second;
    policy.compression = alg::None;
    policy.group = alg::Second;
    policy.lifeTimeout = 480;
    policy.inactivityTimeout = 0;
    policy.volumeTimeout = 2100000;
    policy.useAH = 0;
    return policy;
}

}  // namespace korvell::console
