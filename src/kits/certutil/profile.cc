// The login to the certificate profile and the files that choose it: entrust.cf, my_dn.tmp and
// the earlier release's layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kits/certutil/state.h"
#include "lib/libuser/config.h"
#include "lib/libuser/paths.h"

namespace korvell::certutil {

namespace {

constexpr std::uint32_t kLoginFlags = 1;
constexpr std::uint32_t kLoginMask = 0xEFFFFFFF;
// The files that choose the profile are shared with the console's group.
constexpr unsigned kSharedFileMode = 0660;
// A user's own profile holds a private key: its owner's alone.
constexpr mode_t kOwnProfileMode = 0600;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The file that a key of entrust.cf names, joined to the configuration directory, or the
// default when the value is empty or absent.
std::string chosen_path(std::string_view key, const std::string& fallback) {
    char value[kPathSize + 1] = {};
    if (user::inifile_get_value(user::path_entrust_cf(), key, value) < 0 || value[0] == '\0')
        return fallback;
    return config_path(value);
}

// Removes group and other rights from a profile, without following a link.
bool protect_profile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ((st.st_mode & 077) == 0 || ::fchmod(fd, kOwnProfileMode) == 0);
    ::close(fd);
    return done;
}

}  // namespace

kmp::Session* util_session() {
    return state().session;
}

int util_login_entrust(kmp::Session** session, const char* password) {
    if (!exists(user::path_entrust_cf()))
        util_set_file_error(user::path_entrust_cf());
    const std::string ini = chosen_path(kIniFileKey, user::path_isakmp_ini());
    if (!exists(ini)) {
        util_set_file_error(ini);
        return -1;
    }
    const std::string profile = chosen_path(kProfileFileKey, user::path_isakmp_epf());
    if (!exists(profile)) {
        util_set_file_error(profile);
        return -1;
    }
    SecretText fallback{default_password()};
    SecretText secret{password != nullptr && password[0] != '\0'
                          ? std::string(password, ::strnlen(password, kPasswordMax))
                          : fallback.text};
    if (profile != user::path_isakmp_epf() && secret.text == fallback.text) {
        set_error("Cannot use default password for .epf file %s", profile.c_str());
        return -1;
    }
    const kmp::Result result = kmp::IKMPLogin(session, profile, secret.text, ini, kLoginFlags, kLoginMask, 0);
    const bool done = !kmp::failed(result) || kmp::IKMPQueryLogWarning(result) != 0;
    const int loaded = done ? util_load_crl_mirror() : -1;
    if (done && loaded != -1)
        return loaded;
    char text[kErrorSize];
    util_entrust_error_text(done ? kmp::result::Ok : result, text);
    if (done)
        put_field(text, util_get_error());
    set_error("Failed to login into the ISAKMP engine with ini_file=%s, epf_file=%s. %s", ini.c_str(),
              profile.c_str(), text);
    return -1;
}

int util_relogin_entrust(const char* password) {
    UtilState& shared = state();
    if (shared.session != nullptr)
        kmp::IKMPLogout(&shared.session);
    shared.session = nullptr;
    return util_login_entrust(&shared.session, password);
}

int util_write_entrust_cf(const char* ini_file, const char* profile_file) {
    const std::string_view ini(ini_file, ::strnlen(ini_file, kPathSize));
    const std::string_view profile(profile_file, ::strnlen(profile_file, kPathSize));
    // A line end in a name would add lines of its own to the file.
    if (ini.find_first_of("\r\n") != std::string_view::npos ||
        profile.find_first_of("\r\n") != std::string_view::npos) {
        set_error("Invalid file name for %s", user::path_entrust_cf().c_str());
        return -1;
    }
    const std::string ini_key(kIniFileKey), profile_key(kProfileFileKey), password_key(kPasswordKey);
    const std::string rule = "#---------------------------------------------------+\n";
    const std::string text =
        "# Entrust.cf\n#\n" + rule + "# Default settings\n#\n#" + ini_key + "=isakmp.ini\n#" + profile_key +
        "=isakmp.epf\n#" + password_key + "=\n#\n# End Default settings\n" + rule + "#\n" + ini_key + "=" +
        std::string(ini) + "\n" + profile_key + "=" + std::string(profile) + "\n" + password_key + "=\n";
    if (!write_whole_file(user::path_entrust_cf(), text, kSharedFileMode)) {
        util_set_file_error(user::path_entrust_cf());
        return -1;
    }
    return 0;
}

int util_write_my_dn() {
    CertInfo info;
    if (util_get_my_certificate(&info) != 0)
        return 1;
    const std::string text = std::string(kSubjectKey) + "=" + info.subject_dn + "\n" +
                             std::string(kIssuerKey) + "=" + info.issuer_dn + "\n";
    const std::string path = config_path(kMyDnName);
    if (!write_whole_file(path, text, kSharedFileMode)) {
        util_set_file_error(path);
        return 1;
    }
    return 0;
}

int util_configure_entrust(const char* password, const char* profile_file) {
    if (password == nullptr || profile_file == nullptr)
        return -1;
    const std::string ini = config_path(kDefaultIniName);
    if (!exists(ini)) {
        util_set_file_error(ini);
        return -1;
    }
    // A name of the configuration directory only: a path typed at a prompt must not make root
    // change the rights of another file.
    if (std::strchr(profile_file, '/') != nullptr || std::string_view(profile_file) == "..") {
        set_error("Invalid file name %s: name a file of %s", profile_file, user::config_dir().c_str());
        return -1;
    }
    const std::string profile = config_path(profile_file);
    if (!exists(profile)) {
        util_set_file_error(profile);
        return -1;
    }
    if (!protect_profile(profile)) {
        util_set_file_error(profile);
        return -1;
    }
    const std::string ini_name(kDefaultIniName);
    if (const int result = util_write_entrust_cf(ini_name.c_str(), profile_file); result != 0)
        return result;
    if (const int result = util_relogin_entrust(password); result != 0)
        return result;
    return util_write_my_dn();
}

int util_reset_entrust_default() {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (const int result = util_write_entrust_cf("", ""); result != 0)
        return result;
    SecretText secret{default_password()};
    if (const int result = util_relogin_entrust(secret.text.c_str()); result != 0)
        return result;
    return util_write_my_dn();
}

int util_is_default_entrust() {
    if (!exists(user::path_entrust_cf()))
        return 1;
    return chosen_path(kIniFileKey, user::path_isakmp_ini()) == user::path_isakmp_ini() &&
                   chosen_path(kProfileFileKey, user::path_isakmp_epf()) == user::path_isakmp_epf()
               ? 1
               : 0;
}

int util_convert_entrust_config() {
    for (const std::string* path : {&user::path_isakmp_tervane_ini(), &user::path_isakmp_tervane_epf(),
                                    &user::path_isakmp_tervane_pas()})
        if (!exists(*path))
            return 0;
    std::FILE* pas = std::fopen(user::path_isakmp_tervane_pas().c_str(), "r");
    if (pas == nullptr) {
        set_error("Cannot open file %s", user::path_isakmp_tervane_pas().c_str());
        return -1;
    }
    std::fclose(pas);
    return util_write_entrust_cf("isakmp_tervane.ini", "isakmp_tervane.epf");
}

}  // namespace korvell::certutil
