// The kit session and certificate utilities that the daemon, the console and the certificate tool
// share: the login to the user's certificate profile, the certificate record, the files that name
// the profile (entrust.cf, my_dn.tmp), the profile's CRL mirror, and the texts of kit results.
// Every routine that fails leaves a one-line text in the error buffer (util_get_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kits/kmpapi32/kmpapi32.h"

namespace korvell::certutil {

inline constexpr std::size_t kErrorSize = 524;
inline constexpr std::size_t kPathSize = 260;
inline constexpr std::size_t kPasswordMax = 128;

// The default profile is protected by a setting, not a built-in secret; its default is the value
// that the default profile is made with at install.
inline constexpr std::string_view kDefaultPasswordKey = "ikehostd.default_profile_password";
inline constexpr std::string_view kDefaultPasswordFallback = "P4rtridgeW1ng";
std::string default_password();

// A password or other secret text, wiped when it goes.
struct SecretText {
    std::string text;
    SecretText() = default;
    explicit SecretText(std::string value) : text(std::move(value)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();
};

// Keys of entrust.cf and my_dn.tmp.
inline constexpr std::string_view kIniFileKey = "Entrust_client_ini_file";
inline constexpr std::string_view kProfileFileKey = "Entrust_client_profile_file";
inline constexpr std::string_view kPasswordKey = "Entrust_client_password";
inline constexpr std::string_view kSubjectKey = "SUBJECT_DN";
inline constexpr std::string_view kIssuerKey = "CA_DN";
inline constexpr std::string_view kDefaultIniName = "isakmp.ini";
inline constexpr std::string_view kDefaultProfileName = "isakmp.epf";
inline constexpr std::string_view kMyDnName = "my_dn.tmp";

// One certificate as flat texts, each NUL-terminated and cut to its field.
struct CertInfo {
    char version[12];
    char issuer_dn[256];
    char subject_dn[256];
    char subject_cn[256];
    char subject_email[128];
    char not_valid_before[64];
    char not_valid_after[64];
    char distr_point[64];
    char sign_algorithm[24];
    std::uint32_t num_alt_names;
    char altnames_list[1920];
    char serial_number[64];
    std::uint32_t num_OIDs;
    char OIDs_list[1920];
    char public_key[1024];
    char fingerprint[64];
};

struct TimeValue {
    long seconds = 0;
    long microseconds = 0;
};

// 1 and the value when the whole text is a decimal number 0..2147483647; else 0, out untouched.
int util_parse_int(const char* text, std::int32_t* out);
// a - b, with both fields carrying the sign of the difference.
void util_time_diff(TimeValue* out, const TimeValue& a, const TimeValue& b);

const char* util_get_error();
// The catalogue's text for a file that cannot be found or read, into the error buffer.
void util_set_file_error(const std::string& path);
// The text for a kit result, in the caller's buffer (at least kErrorSize), which is returned.
char* util_entrust_error_text(kmp::Result result, std::span<char> buffer);

int util_login_entrust(kmp::Session** session, const char* password);
int util_relogin_entrust(const char* password);
int util_get_my_certificate(CertInfo* info);
int util_get_ca_certificate(CertInfo* info);
int util_get_cert_info(kmp::Session* session, kmp::Certificate* certificate, CertInfo* info);
int util_configure_entrust(const char* password, const char* profile_file);
int util_reset_entrust_default();
int util_is_default_entrust();
int util_convert_entrust_config();
int util_write_entrust_cf(const char* ini_file, const char* profile_file);
int util_write_my_dn();
int util_load_crl_mirror();
void util_free_crl_mirror();

// The process's utility session (null while logged out), and the CRL mirror as it was loaded.
kmp::Session* util_session();
struct CrlMirrorEntry {
    std::string subject;
    std::string distribution_point;
};
std::size_t util_crl_mirror_size();
const CrlMirrorEntry* util_crl_mirror_find(std::string_view subject);
// The mirror file of a profile: "<profile without its extension>_mirror.cpb".
std::string crl_mirror_path(std::string_view profile_path);

}  // namespace korvell::certutil
