// Keyed hashes and key set-up for the key blocks: HMAC-MD5 and HMAC-SHA-1 (RFC 2104), the
// envelope keyed MD5 of RFC 1828, the MD5 state of a swIPe-style key, and DES key schedules.
// The precomputed states are stored as their libraries keep them: the runtime library's 88-byte
// MD5 context and the 96-byte SHA-1 context of OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/libvpn/tunnel_record.h"

namespace korvell::vpn {

inline constexpr std::size_t kMd5Size = 16;
inline constexpr std::size_t kSha1Size = 20;
// Bit 0 of the flags of the hash calls: start from the precomputed states, not the key.
inline constexpr unsigned kUsePrecomputed = 0x1;

using Bytes = std::span<const std::uint8_t>;

void hmac_md5_precompute(Bytes key, Md5State& inner, Md5State& outer);
void hmac_md5(Bytes data, unsigned flags, Bytes key, const Md5State& inner, const Md5State& outer,
              std::span<std::uint8_t, kMd5Size> out);
void hmac_sha1_precompute(Bytes key, Sha1State& inner, Sha1State& outer);
void hmac_sha1(Bytes data, unsigned flags, Bytes key, const Sha1State& inner, const Sha1State& outer,
               std::span<std::uint8_t, kSha1Size> out);

// The MD5 state after the key and the padding MD5 would add to the key alone.
void keyed_md5_precompute(Bytes key, Md5State& state);
// MD5 of key, its padding, the data and the key again.
void keyed_md5(Bytes data, unsigned flags, Bytes key, const Md5State& state,
               std::span<std::uint8_t, kMd5Size> out);

// The MD5 state after the key alone, not finished.
void md5_key_state(Bytes key, Md5State& state);

// 32-bit words as little-endian bytes; out must hold 4 bytes a word.
void vpn_md5_encode(std::span<std::uint8_t> out, std::span<const std::uint32_t> words);

// Up to 8 key bytes (the rest zero), each byte with an even number of one bits getting its top
// bit flipped, made into a DES key schedule. 0 on success.
int des_key_from_bytes(Bytes key, Schedule& schedule);
// The DES key schedule of 8 key bytes as they stand.
void des_schedule(std::span<const std::uint8_t, kDesKeyCapacity> key, Schedule& schedule);

}  // namespace korvell::vpn
