// S/Key one-time passwords: the key crunch and one-way step of RFC 1760 and RFC 2289, and the two
// forms a password is given in (sixteen hexadecimal digits, or six dictionary words).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvell::skey {

using Otp = std::array<std::uint8_t, 8>;

// MD4 and MD5 as numbered in the bundle format; Default is MD4 with the seed left as given.
enum class Hash : std::uint8_t { Default = 0, Md4 = 4, Md5 = 5 };

inline constexpr std::size_t kDictionarySize = 2048;
std::string_view dictionary_word(std::size_t index);

// The bundle code's key crunch: the seed folded to small letters (unless Default), bit 7 of the joined
// text cleared, hashed and folded to 64 bits.
Otp key_crunch(std::string_view seed, std::string_view passphrase, Hash hash);
void one_way_step(Otp& value, Hash hash);

// The password for sequence n: the key crunch followed by n one-way steps.
Otp one_time_password(std::string_view seed, std::string_view passphrase, std::uint32_t n, Hash hash);

// Sixteen lower-case hexadecimal digits, two a byte.
std::string hex_form(const Otp& value);

// Six words of the dictionary: 64 bits and a 2-bit checksum cut into six 11-bit indices.
std::string six_word_form(const Otp& value);

// The API library's answer to a gateway's S/Key challenge: MD4 only, seed and pass phrase joined as
// given, in the six-word form.
std::string challenge_answer(std::uint32_t n, std::string_view seed, std::string_view passphrase);

}  // namespace korvell::skey
