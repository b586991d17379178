// The key derivations of RFC 2409 section 5 and their hashes, free of any exchange state.
#pragma once

#include <cstdint>

#include "kits/kmpapi32/crypto.h"

namespace korvell::kmp {

struct Phase1Keys {
    SecretBytes skeyid;
    SecretBytes skeyid_d;
    SecretBytes skeyid_a;
    SecretBytes skeyid_e;
    SecretBytes cipher_key;  // SKEYID_e, expanded (appendix B) or cut to the cipher's key size
};

// SKEYID for signatures: prf(Ni_b | Nr_b, g^xy).
SecretBytes skeyid_signature(HashAlgorithm hash, View initiator_nonce, View responder_nonce, View shared);
// SKEYID for pre-shared keys: prf(key, Ni_b | Nr_b).
SecretBytes skeyid_preshared(HashAlgorithm hash, View key, View initiator_nonce, View responder_nonce);
// SKEYID_d, _a, _e and the cipher key from SKEYID.
Phase1Keys derive_phase1(HashAlgorithm hash, CipherAlgorithm cipher, SecretBytes skeyid, View shared,
                         View initiator_cookie, View responder_cookie);
// The first phase-1 IV: hash(g^xi | g^xr), cut to the block size.
Bytes phase1_iv(HashAlgorithm hash, View initiator_public, View responder_public);
// The IV of a phase-2 or informational exchange: hash(last phase-1 block | M-ID).
Bytes phase2_iv(HashAlgorithm hash, View last_phase1_block, std::uint32_t message_id);
// HASH_I (initiator = true) or HASH_R of phase 1.
SecretBytes phase1_hash(HashAlgorithm hash, View skeyid, View own_public, View peer_public, View own_cookie,
                        View peer_cookie, View sa_offer, View id_body);
// KEYMAT of one SA: prf(SKEYID_d, [g(qm)^xy] | protocol | SPI | Ni_b | Nr_b), expanded to `size` bytes.
SecretBytes keymat(HashAlgorithm hash, View skeyid_d, View pfs_shared, std::uint8_t protocol, View spi,
                   View initiator_nonce, View responder_nonce, std::size_t size);

}  // namespace korvell::kmp
