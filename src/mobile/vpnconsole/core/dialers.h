// What the dialers decide: whether dial-up is there, the entries for the Options page, the
// auto-dial run after logon (which entry, whether it is dialled already, which parameters the
// Auto Dialer dialog shows and what its answer changes), the progress of a call, and the
// hang-up at log-off. The windows ask the user; this class holds the call.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/dialup.h"

namespace korvell::console {

// The result of auto-dial: connected, or not.
enum class AutoDialResult : unsigned { Connected = 0, NotConnected = 8 };

// The parameters the Auto Dialer dialog shows, and the entry's own.
struct DialPrompt {
    platform::DialParams params;  // as the service gave them
    QString caption;              // "Logon Information for ENTRY"
    QString user_name;
    QString password;
    QString phone_number;  // "<default>"
    bool save_password = false;
    bool ask = true;  // false for the America Online entry, which dials without the dialog
};

// What the user typed into the Auto Dialer dialog.
struct DialAnswer {
    QString user_name;
    QString password;
    QString phone_number;
    bool save_password = false;
};

// What the progress dialog does on a state of the call.
struct DialProgress {
    QString status;
    enum class Outcome { Waiting, Connected, Failed } outcome = Outcome::Waiting;
};

enum class HangUpStep { Nothing, Ask, HangUp };

// After a hang-up at log-off, so that the line is down before the console goes on.
inline constexpr std::chrono::milliseconds kHangUpPause{3000};

class Dialers {
  public:
    // The service's dial-up, or null when there is none: dial-up is then unavailable.
    explicit Dialers(std::unique_ptr<platform::DialUp> dialup);
    // NetworkManager on the system bus.
    static std::unique_ptr<Dialers> open_system();

    bool available() const { return dialup_ != nullptr; }
    // "None", then every entry when dial-up is available.
    QStringList options_entries();

    // Steps 1 to 4 of auto-dial: nothing when the run ends with NotConnected here (no entry,
    // "None", an unknown entry, or a call of it that is up already).
    std::optional<DialPrompt> prepare(const QString& entry);
    // Step 5 after OK: the parameters to dial; typed credentials are stored with the entry when
    // Save password is ticked and they differ from the entry's.
    platform::DialParams accept(const DialPrompt& prompt, const DialAnswer& answer);

    // The America Online entry, whose own program dials.
    static bool is_america_online(const platform::DialParams& params);
    // For an entry without a number of its own, starts the America Online program, which lies
    // outside the system, from the folder that the machine's registry value
    // Software\America Online\AOL\CurrentVersion\AppPath names, and does not wait for it.
    // True once it was started or tried: the dial is then the program's. False, nothing done,
    // when the entry has a number or the value is missing.
    static bool start_america_online(const platform::DialParams& params);
    // Starts the call. False when the service refused it: the dialog then shows Failed.
    bool dial(const platform::DialParams& params);
    // Where the call stands; a call that is gone or disconnected has failed, and is forgotten.
    DialProgress progress();
    // Cancel of the progress dialog: hangs the call up and forgets it.
    void cancel();
    bool has_call() const { return handle_.has_value(); }

    // Log-off: ask first unless forced, when the call of auto-dial is still connected.
    HangUpStep hang_up_step(bool force);
    // Ends the log-off's part: the call is hung up when `now`, then forgotten either way, and
    // dial-up is let go. The pause the caller then waits: kHangUpPause after a hang-up.
    std::chrono::milliseconds finish_log_off(bool now);

  private:
    std::unique_ptr<platform::DialUp> dialup_;
    std::optional<std::string> handle_;
};

// The status line of a state of the call.
QString state_text(platform::DialState state);

}  // namespace korvell::console
