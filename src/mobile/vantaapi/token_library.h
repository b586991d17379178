// The token software's library, an outside component loaded at run time when present: the
// functions the token-software methods call. Every "f" function answers non-zero for success.
#pragma once

extern "C" {
using TokenOpenSecurity = int (*)(unsigned mode, int flags, const char* token_path);
using TokenCheck = int (*)();  // fLoadsLeft, fSecurityCurrentlyDeciphered, fNoPINRequired,
                               // fGetPINandDecrypt, fManualTokenRequired
using TokenGetResponse = void (*)(const char* challenge, char* response);  // 8 characters each
using TokenCloseSecurity = void (*)(unsigned mode);
}

namespace korvell::vantaapi::token {
inline constexpr const char* kLibrary = "brastok32";
inline constexpr unsigned kAllOnes = 0xFFFFFFFFu;
inline constexpr unsigned kCodeLength = 8;
}  // namespace korvell::vantaapi::token
