#include "kits/kmpapi32/keys.h"

namespace korvell::kmp {
namespace {

SecretBytes join(std::initializer_list<View> parts) {
    SecretBytes out;
    for (const View part : parts)
        append(out, part);
    return out;
}

}  // namespace

SecretBytes skeyid_signature(HashAlgorithm hash, View initiator_nonce, View responder_nonce, View shared) {
    const SecretBytes key = join({initiator_nonce, responder_nonce});
    return prf(hash, key, shared);
}

SecretBytes skeyid_preshared(HashAlgorithm hash, View key, View initiator_nonce, View responder_nonce) {
    const SecretBytes nonces = join({initiator_nonce, responder_nonce});
    return prf(hash, key, nonces);
}

Phase1Keys derive_phase1(HashAlgorithm hash, CipherAlgorithm cipher, SecretBytes skeyid, View shared,
                         View initiator_cookie, View responder_cookie) {
    static constexpr std::uint8_t kZero = 0, kOne = 1, kTwo = 2;
    Phase1Keys keys;
    keys.skeyid = std::move(skeyid);
    keys.skeyid_d =
        prf(hash, keys.skeyid, join({shared, initiator_cookie, responder_cookie, View(&kZero, 1)}));
    keys.skeyid_a = prf(hash, keys.skeyid,
                        join({keys.skeyid_d, shared, initiator_cookie, responder_cookie, View(&kOne, 1)}));
    keys.skeyid_e = prf(hash, keys.skeyid,
                        join({keys.skeyid_a, shared, initiator_cookie, responder_cookie, View(&kTwo, 1)}));
    const std::size_t need = key_size(cipher);
    if (keys.skeyid_e.size() >= need) {
        keys.cipher_key.assign(keys.skeyid_e.begin(),
                               keys.skeyid_e.begin() + static_cast<std::ptrdiff_t>(need));
    } else {
        // Appendix B: K1 = prf(SKEYID_e, 0), Kn = prf(SKEYID_e, Kn-1).
        SecretBytes block = prf(hash, keys.skeyid_e, View(&kZero, 1));
        while (true) {
            append(keys.cipher_key, block);
            if (keys.cipher_key.size() >= need)
                break;
            block = prf(hash, keys.skeyid_e, block);
        }
        keys.cipher_key.resize(need);
    }
    return keys;
}

Bytes phase1_iv(HashAlgorithm algorithm, View initiator_public, View responder_public) {
    Bytes data(initiator_public.begin(), initiator_public.end());
    append(data, responder_public);
    Bytes iv = hash(algorithm, data);
    iv.resize(kBlockSize);
    return iv;
}

Bytes phase2_iv(HashAlgorithm algorithm, View last_phase1_block, std::uint32_t message_id) {
    Bytes data(last_phase1_block.begin(), last_phase1_block.end());
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<std::uint8_t>(message_id >> shift));
    Bytes iv = hash(algorithm, data);
    iv.resize(kBlockSize);
    return iv;
}

SecretBytes phase1_hash(HashAlgorithm hash, View skeyid, View own_public, View peer_public, View own_cookie,
                        View peer_cookie, View sa_offer, View id_body) {
    return prf(hash, skeyid, join({own_public, peer_public, own_cookie, peer_cookie, sa_offer, id_body}));
}

SecretBytes keymat(HashAlgorithm hash, View skeyid_d, View pfs_shared, std::uint8_t protocol, View spi,
                   View initiator_nonce, View responder_nonce, std::size_t size) {
    const SecretBytes tail = join({pfs_shared, View(&protocol, 1), spi, initiator_nonce, responder_nonce});
    SecretBytes out;
    SecretBytes block;
    while (out.size() < size) {
        SecretBytes input = block;
        append(input, tail);
        block = prf(hash, skeyid_d, input);
        append(out, block);
    }
    out.resize(size);
    return out;
}

}  // namespace korvell::kmp
