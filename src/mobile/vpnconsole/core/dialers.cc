#include "mobile/vpnconsole/core/dialers.h"

#include <algorithm>
#include <iterator>

#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {

namespace {

using platform::DialState;

constexpr int kTextMax = 64;          // user name, password and number in the dialog
constexpr int kPhoneNumberMax = 129;  // what a dial takes of a typed number

struct TextRow {
    unsigned id;
    const char* text;
};
constexpr TextRow kTexts[] = {
    {1, "ERROR, your dialing has failed."},
    {9, "Hang-up AutoDial connection?"},
    {32, "Connecting..."},
    {33, "Dialing %1."},
    {34, "Open port..."},
    {35, "Port opened..."},
    {36, "Connect device and dialing..."},
    {37, "Device connected..."},
    {38, "All devices connected..."},
    {39, "Authenticate User..."},
    {40, "Auth notify..."},
    {41, "Auth retry..."},
    {42, "Auth callback..."},
    {43, "Auth change password..."},
    {44, "Auth project..."},
    {45, "Auth link speed..."},
    {46, "Auth ack..."},
    {47, "Reauthenticated..."},
    {48, "Authenticated user..."},
    {49, "Prepare for callback..."},
    {50, "Wait for modem reset..."},
    {51, "Wait for callback..."},
    {52, "Projected..."},
    {53, "Sub entry connected..."},
    {54, "Sub entry disconnected..."},
    {261, "Logon Information for %1"},
    {262, "<default>"},
    {410, "America Online"},
};

// The connection state, in the numbering of the status texts, that a state of the call shows.
struct StateRow {
    DialState state;
    unsigned connection_state;
};
constexpr StateRow kStateTexts[] = {
    {DialState::Preparing, 0},       // Open port
    {DialState::Dialing, 2},         // Connect device and dialing
    {DialState::Authenticating, 5},  // Authenticate User
    {DialState::Projecting, 18},     // Projected
};

QString bounded(const std::string& text, int limit = kTextMax) {
    return QString::fromStdString(text).left(limit);
}

}  // namespace

QString dial_text(unsigned id) {
    const auto* row =
        std::find_if(std::begin(kTexts), std::end(kTexts), [id](const TextRow& r) { return r.id == id; });
    return row == std::end(kTexts) ? QString() : QString::fromUtf8(row->text);
}

QString dial_text(DialStr id) {
    return dial_text(static_cast<unsigned>(id));
}

QString state_text(DialState state) {
    for (const auto& row : kStateTexts)
        if (row.state == state)
            return dial_text(static_cast<unsigned>(DialStr::FirstState) + row.connection_state);
    return dial_text(DialStr::Connecting);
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
    prompt.caption = dial_text(DialStr::LogonCaption).replace(QStringLiteral("%1"), entry);
    prompt.user_name = bounded(params->user_name);
    prompt.password = bounded(params->password);
    prompt.phone_number = dial_text(DialStr::DefaultNumber);
    prompt.save_password = params->password_saved;
    prompt.ask = entry != dial_text(DialStr::AmericaOnline);
    prompt.params = std::move(*params);
    return prompt;
}

platform::DialParams Dialers::accept(const DialPrompt& prompt, const DialAnswer& answer) {
    auto params = prompt.params;
    const QString number = answer.phone_number.trimmed();
    if (!number.isEmpty() && number != dial_text(DialStr::DefaultNumber)) {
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
        return {dial_text(DialStr::Failed), DialProgress::Outcome::Failed};
    const auto state = dialup_->state(*handle_);
    if (!state || *state == DialState::Disconnected || *state == DialState::Disconnecting) {
        if (state)
            dialup_->hang_up(*handle_);
        handle_.reset();
        return {dial_text(DialStr::Failed), DialProgress::Outcome::Failed};
    }
    if (*state == DialState::Connected)
        return {dial_text(DialStr::SubEntryConnected), DialProgress::Outcome::Connected};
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

void Dialers::finish_log_off(bool now) {
    if (now)
        cancel();
    handle_.reset();
    dialup_.reset();
}

}  // namespace korvell::console
