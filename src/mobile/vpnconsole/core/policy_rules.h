// What the policy editors decide: the entries of each algorithm list, which entry a stored
// value selects, and the value each entry stores. A stored value that no entry names gets an
// entry of its own (its bit names, "*" after) and is saved unchanged while it stays selected.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "mobile/vpnconsole/core/api.h"

namespace korvell::console {

enum class AlgorithmField { Hash, Cipher, Compression, Group };

// "(SHA1^MD5^NONE)*": the set bits' names from the highest down; "(Unknown)*" for bits that
// the field does not name.
QString custom_text(AlgorithmField field, std::uint8_t value);

struct Choices {
    QStringList texts;
    std::vector<std::uint8_t> values;  // what each entry stores
    int selected = 0;

    std::uint8_t value() const { return values.at(static_cast<std::size_t>(selected)); }
    int index_of(std::uint8_t value) const;
};

// The IKE Policy dialog: hash {MD5, SHA1, Any}, cipher {DES, 3DES, Any}, group {GROUP1, GROUP2}.
Choices ike_hash_choices(std::uint8_t loaded);
Choices ike_cipher_choices(std::uint8_t loaded);
Choices ike_group_choices(std::uint8_t loaded);
// The VPN Policy sheet: hash {None, MD5, SHA1, Any}, cipher {None, DES, 3DES, AES, AES_STRONG,
// AES_VERY_STRONG, Any}, compression {None, LZS, DEFLATE, Any}, PFS group {GROUP1, GROUP2}
// and a third entry ("None" or the custom one) for what the two do not name.
Choices vpn_hash_choices(std::uint8_t loaded);
Choices vpn_cipher_choices(std::uint8_t loaded);
Choices vpn_compression_choices(std::uint8_t loaded);
Choices pfs_group_choices(std::uint8_t loaded);
// Perfect forward secrecy is on for any group but 0 and 1; off stores 1.
bool pfs_on(std::uint8_t group);

inline constexpr unsigned kIkeLifetimeMax = 525600;
inline constexpr unsigned kVolumeMax = 4200000;
inline constexpr unsigned kTimeoutMax = 2147483647;

VantaIkePolicy default_ike_policy();
VantaVpnPolicy default_vpn_policy();

}  // namespace korvell::console

namespace korvell::console {

// How a policy editor opens: a new policy, a constant one to look at, or a stored one to
// change (which is read-only too when it is not one of the user's own).
enum class PolicyMode { New, View, Modify };

}  // namespace korvell::console
