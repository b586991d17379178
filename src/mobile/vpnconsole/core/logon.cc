#include "mobile/vpnconsole/core/logon.h"

#include <cctype>

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

// Characters of a UTF-8 text: a multibyte character counts once, as the byte that starts it.
template <typename Counted>
std::size_t count_characters(std::string_view text, Counted counted) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && counted(static_cast<unsigned char>(c)))
            ++n;
    return n;
}

constexpr std::size_t kMinimumLength = 7;
constexpr std::size_t kMinimumOfEach = 2;

}  // namespace

bool logon_rule_met(std::string_view password) {
    const std::size_t all = count_characters(password, [](unsigned char) { return true; });
    const std::size_t digits =
        count_characters(password, [](unsigned char c) { return std::isdigit(c) != 0; });
    return all >= kMinimumLength && digits >= kMinimumOfEach && all - digits >= kMinimumOfEach;
}

bool password_rule_met(std::string_view password) {
    const std::size_t all = count_characters(password, [](unsigned char) { return true; });
    const std::size_t letters =
        count_characters(password, [](unsigned char c) { return std::isalpha(c) != 0; });
    return all >= kMinimumLength && letters >= kMinimumOfEach && all - letters >= kMinimumOfEach;
}

bool logon_password_acceptable(std::string_view password) {
    return logon_rule_met(password) || password_rule_met(password);
}

OpenOutcome open_user_database(Api& api, const std::filesystem::path& users_dir, const std::string& name,
                               const std::string& password, bool secure_passwords) {
    OpenOutcome outcome;
    if (!safe_file_name(name)) {
        outcome.code = rc::OutOfRange;
        outcome.message = Str::InvalidUserName;
        return outcome;
    }
    if (secure_passwords && !logon_password_acceptable(password)) {
        outcome.code = rc::OutOfRange;
        outcome.message = Str::PasswordNotSecure;
        return outcome;
    }
    auto file = std::make_unique<UserFile>(users_dir, name, password);
    vantaapi::VantaStoreRecord record;
    const unsigned read = file->VantaRead(record);
    if (read != rc::Success && read != rc::NoMoreData) {
        outcome.code = read;
        outcome.message = Str::InvalidPassword;
        return outcome;
    }
    const unsigned registered = api.RegisterDataFile(file.get());
    if (registered != rc::Success && registered != rc::NoMoreData) {
        api.RegisterDataFile(nullptr);
        outcome.code = registered;
        outcome.message = Str::InvalidUserName;
        return outcome;
    }
    outcome.code = read == rc::NoMoreData ? rc::NoMoreData : registered;
    outcome.file = std::move(file);
    return outcome;
}

InitOutcome initialize_session(Api& api, VantaUser& user, EventLog& log) {
    InitOutcome outcome;
    api.SetVANTAAPIMODULE(0);
    api.SetVANTAAPIRC(0);
    outcome.result = api.Initialize(&user);
    if (outcome.result != rc::Success) {
        log.log_int(msg::event::ConsoleInitializeFailed, static_cast<std::int32_t>(outcome.result));
        int kept = 0;
        api.GetVANTAAPIRC(kept);
        outcome.code = kept != 0 ? static_cast<unsigned>(kept) : outcome.result;
        api.Shutdown();
    }
    api.SetVANTAAPIMODULE(0);
    api.SetVANTAAPIRC(0);
    return outcome;
}

QString initialize_failure_text(Api& api, unsigned code) {
    const QString text = QString::fromUtf8(api.Text(code));
    return code == rc::OneInstance ? gui_text(Str::AlreadyRunning, text)
                                   : gui_text(Str::InitializationError, text);
}

QString version_text(Api& api) {
    VantaVersion version{};
    api.GetVersion(&version);
    // This library's version record carries no export-strength mark: the text ends in a blank.
    return gui_text(Str::VersionText, QString::number(version.major), QString::number(version.minor),
                    QString::number(version.build), QStringLiteral("1159"), gui_text(Str::OneBlank));
}

void remember_logon(PreferencesRecord& record, bool save_password, const std::string& password,
                    const std::optional<std::string>& cert_password) {
    record.keep = 1;
    record.save_password = save_password ? 1 : 0;
    set_field(record.password, save_password ? password : std::string());
    if (cert_password)
        set_field(record.cert_password, save_password ? *cert_password : std::string());
}

bool delete_user(const std::filesystem::path& users_dir, Preferences& preferences, const std::string& name,
                 bool save_credentials_default) {
    if (!safe_file_name(name))
        return false;
    std::error_code error;
    std::filesystem::remove(users_dir / (name + ".dat"), error);
    std::filesystem::remove(users_dir / (name + ".new"), error);
    preferences.select_user(name, save_credentials_default);
    preferences.remove_current();
    preferences.write();
    return true;
}

}  // namespace korvell::console
