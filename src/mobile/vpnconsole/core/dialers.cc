#include "mobile/vpnconsole/core/dialers.h"

#include <QDir>
#include <QProcess>
#include <algorithm>
#include <iterator>

#include "mobile/vpnconsole/core/strings.h"
#include "platform/registry.h"

namespace korvell::console {

namespace {

using platform::DialState;

constexpr int kTextMax = 64;          // user name, password and number in the dialog
constexpr int kPhoneNumberMax = 129;  // what a dial takes of a typed number
constexpr const char* kAmericaOnlineKey = "Software\\America Online\\AOL\\CurrentVersion";
constexpr const char* kAppPathValue = "AppPath";
constexpr const char* kAmericaOnlineProgram = "AOL.EXE";

// The status text of the connection state that a state of the call stands for. The service
// shows no step inside the link's authentication, no callback and no sub-entries: the other
// texts have no state here.
struct StateRow {
    DialState state;
    Str text;
};
constexpr StateRow kStateTexts[] = {
    {DialState::Preparing, Str::DialOpenPort},      {DialState::DeviceTaken, Str::DialPortOpened},
    {DialState::Dialing, Str::DialConnectDevice},   {DialState::Authenticating, Str::DialAuthenticate},
    {DialState::Configuring, Str::DialAuthProject}, {DialState::Configured, Str::DialProjected},
};

QString bounded(const std::string& text, int limit = kTextMax) {
    return QString::fromStdString(text).left(limit);
}

}  // namespace

QString state_text(DialState state) {
    for (const auto& row : kStateTexts)
        if (row.state == state)
            return gui_text(row.text);
    return gui_text(Str::DialConnecting);
}

Dialers::Dialers(std::unique_ptr<platform::DialUp> dialup) : dialup_(std::move(dialup)) {}

std::unique_ptr<Dialers> Dialers::open_system() {
    return std::make_unique<Dialers>(platform::DialUp::open());
}

QStringList Dialers::options_entries() {
    QStringList list{gui_text(Str::NoneText)};
    if (dialup_)
        for (const auto& entry : dialup_->entries())
            list << QString::fromStdString(entry);
    return list;
}

std::optional<DialPrompt> Dialers::prepare(const QString& entry) {
    if (!dialup_ || entry.isEmpty() || entry == gui_text(Str::NoneText))
        return std::nullopt;
    auto params = dialup_->params(entry.toStdString());
    if (!params || platform::find_call(*dialup_, params->entry))
        return std::nullopt;
    DialPrompt prompt;
    prompt.caption = gui_text(Str::DialLogonCaption).replace(QStringLiteral("%1"), entry);
    prompt.user_name = bounded(params->user_name);
    prompt.password = bounded(params->password);
    prompt.phone_number = gui_text(Str::DialDefaultNumber);
    prompt.save_password = params->password_saved;
    prompt.ask = !is_america_online(*params);
    prompt.params = std::move(*params);
    return prompt;
}

platform::DialParams Dialers::accept(const DialPrompt& prompt, const DialAnswer& answer) {
    auto params = prompt.params;
    const QString number = answer.phone_number.trimmed();
    if (!number.isEmpty() && number != gui_text(Str::DialDefaultNumber)) {
        // A typed number is dialled with the entry's own credentials.
        params.phone_number = number.left(kPhoneNumberMax).toStdString();
        return params;
    }
    params.user_name = answer.user_name.toStdString();
    params.password = answer.password.toStdString();
    const bool changed = answer.user_name != prompt.user_name || answer.password != prompt.password;
    if (answer.save_password && changed && dialup_)
        dialup_->save_credentials(params.entry, params.user_name, params.password);
    return params;
}

bool Dialers::is_america_online(const platform::DialParams& params) {
    return QString::fromStdString(params.entry) == gui_text(Str::AmericaOnline);
}

bool Dialers::start_america_online(const platform::DialParams& params) {
    if (!params.phone_number.empty())
        return false;
    const auto folder =
        platform::registry_get_string(platform::Hive::Machine, kAmericaOnlineKey, kAppPathValue);
    if (!folder || folder->empty())
        return false;
    QProcess::startDetached(
        QDir(QString::fromStdString(*folder)).filePath(QString::fromLatin1(kAmericaOnlineProgram)), {});
    return true;
}

bool Dialers::dial(const platform::DialParams& params) {
    handle_.reset();
    if (!dialup_)
        return false;
    std::string error;
    handle_ = dialup_->dial(params, error);
    return handle_.has_value();
}

DialProgress Dialers::progress() {
    if (!handle_ || !dialup_)
        return {gui_text(Str::DialFailed), DialProgress::Outcome::Failed};
    const auto state = dialup_->state(*handle_);
    if (!state || *state == DialState::Disconnected || *state == DialState::Disconnecting) {
        if (state)
            dialup_->hang_up(*handle_);
        handle_.reset();
        return {gui_text(Str::DialFailed), DialProgress::Outcome::Failed};
    }
    if (*state == DialState::Connected)
        return {gui_text(Str::DialSubEntryConnected), DialProgress::Outcome::Connected};
    return {state_text(*state), DialProgress::Outcome::Waiting};
}

void Dialers::cancel() {
    if (handle_ && dialup_)
        dialup_->hang_up(*handle_);
    handle_.reset();
}

HangUpStep Dialers::hang_up_step(bool force) {
    if (!handle_ || !dialup_ || dialup_->state(*handle_) != DialState::Connected)
        return HangUpStep::Nothing;
    return force ? HangUpStep::HangUp : HangUpStep::Ask;
}

std::chrono::milliseconds Dialers::finish_log_off(bool now) {
    const bool hung_up = now && has_call() && available();
    if (now)
        cancel();
    handle_.reset();
    dialup_.reset();
    return hung_up ? kHangUpPause : std::chrono::milliseconds(0);
}

}  // namespace korvell::console
