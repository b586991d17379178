// A stand-in for the token software's library, loaded by the client API library at run time. Its
// answers are steered through token_standin_set; it counts the opens and closes.
#include <cctype>
#include <cstring>

#include "mobile/vantaapi/token_library.h"

namespace {
int open_result = 1, logon_result = 1, manual_result = 0;
int opens = 0, closes = 0;
char last_path[256];
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void token_standin_set(int open, int logon, int manual) {
    open_result = open;
    logon_result = logon;
    manual_result = manual;
}
__attribute__((visibility("default"))) int token_standin_opens() {
    return opens;
}
__attribute__((visibility("default"))) int token_standin_closes() {
    return closes;
}
__attribute__((visibility("default"))) const char* token_standin_path() {
    return last_path;
}

__attribute__((visibility("default"))) int fOpenSecurity(unsigned mode, int flags, const char* token_path) {
    ++opens;
    std::strncpy(last_path, token_path != nullptr ? token_path : "", sizeof(last_path) - 1);
    return mode == 0xFFFFFFFFu && flags == 1 ? open_result : 0;
}
__attribute__((visibility("default"))) int fLoadsLeft() {
    return 1;
}
__attribute__((visibility("default"))) int fSecurityCurrentlyDeciphered() {
    return 0;
}
__attribute__((visibility("default"))) int fNoPINRequired() {
    return 0;
}
__attribute__((visibility("default"))) int fGetPINandDecrypt() {
    return logon_result;
}
__attribute__((visibility("default"))) int fManualTokenRequired() {
    return manual_result;
}
// The response: the challenge backwards, in capitals.
__attribute__((visibility("default"))) void vGetResponse(const char* challenge, char* response) {
    const std::size_t length = std::strlen(challenge);
    for (std::size_t i = 0; i < 8; ++i)
        response[i] = i < length ? static_cast<char>(std::toupper(challenge[length - 1 - i])) : '-';
}
__attribute__((visibility("default"))) void vCloseSecurity(unsigned) {
    ++closes;
}
}
