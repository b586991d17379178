// Result codes of the negotiator kit. Only the low 16 bits count; 0 is success.
#pragma once

#include <cstdint>

namespace korvell::kmp {

using Result = std::int32_t;

namespace result {
inline constexpr Result Ok = 0;
inline constexpr Result WrongPassword = -160;         // 0xFF60
inline constexpr Result HashCheckFailed = -152;       // 0xFF68: a wrong pre-shared key shows here
inline constexpr Result SerialNumberTooLong = -3957;  // 0xF08B

inline constexpr Result BadArgument = -3301;
inline constexpr Result FileNotFound = -3302;
inline constexpr Result ProfileUnreadable = -3303;
inline constexpr Result NoCertificate = -3304;
inline constexpr Result CertificateUntrusted = -3305;
inline constexpr Result CertificateExpired = -3306;
inline constexpr Result CertificateNotYetValid = -3307;
inline constexpr Result SignatureInvalid = -3308;
inline constexpr Result DegenerateKeyExchange = -3309;
inline constexpr Result UnknownExchange = -3310;
inline constexpr Result Unauthenticated = -3311;
inline constexpr Result PeerReportedError = -3312;
inline constexpr Result NoPresharedKey = -3313;
inline constexpr Result KeyFileError = -3314;
inline constexpr Result IdentityRejected = -3315;
inline constexpr Result NotFound = -3316;
inline constexpr Result CryptoFailure = -3317;
inline constexpr Result UnsupportedTransform = -3318;
inline constexpr Result OwnCertificateNotValidNow = -3319;  // a warning: the login holds
inline constexpr Result RevocationListMissing = -3320;
inline constexpr Result BadName = -3321;
inline constexpr Result NotLoggedIn = -3322;
inline constexpr Result ExchangeFailed = -3323;
inline constexpr Result CertificateRevoked = -3324;

// Codes that the caller's callbacks answer, and the kit's own uses of them.
inline constexpr Result ConfigPending = -3356;
inline constexpr Result UnknownPeerContext = -3364;
inline constexpr Result NoMemory = -3369;
inline constexpr Result BadProxyIdentity = -3382;
inline constexpr Result MalformedPayload = -3384;
inline constexpr Result EmptyOffer = -3385;
inline constexpr Result NoAcceptableProposal = -3386;
inline constexpr Result NotIsakmpProposal = -3390;
inline constexpr Result ExchangeNotHandled = -3393;
inline constexpr Result NoIsakmpSa = -3396;
}  // namespace result

inline bool failed(Result value) {
    return (static_cast<std::uint32_t>(value) & 0xFFFF) != 0;
}

}  // namespace korvell::kmp
