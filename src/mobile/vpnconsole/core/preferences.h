// The console's settings for each user of the machine (the logon's user list, saved
// passwords, the inactivity timeout, the auto-dial entry), kept in vpnconsole.dat of the
// install folder: the data-file format with version 2, under the pass phrase of the setting
// console.preferences_password. Only users who have logged on are written.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "mobile/vpnconsole/core/user_file.h"

namespace korvell::console {

inline constexpr std::uint16_t kPreferencesVersion = 2;
inline constexpr std::uint32_t kDefaultInactivityMinutes = 30;

// One record as stored, 268 bytes. Texts fill at most 64 bytes and need no terminator.
struct PreferencesRecord {
    std::uint32_t link = 0;  // written as zero, ignored when read
    char user[64] = {};
    char password[64] = {};
    char dial_entry[64] = {};
    std::uint32_t inactivity_minutes = kDefaultInactivityMinutes;
    std::uint8_t save_password = 0;
    std::uint8_t save_credentials = 0;
    std::uint8_t disable_on_hangup = 1;  // second argument of the inactivity monitor when 1
    std::uint8_t keep = 0;               // the user has logged on: the record is written
    char cert_password[64] = {};
};
static_assert(sizeof(PreferencesRecord) == 268);
static_assert(offsetof(PreferencesRecord, inactivity_minutes) == 196);
static_assert(offsetof(PreferencesRecord, cert_password) == 204);

// A bounded field as text (up to its first NUL or its end) and back.
std::string field_text(const char (&field)[64]);
void set_field(char (&field)[64], const std::string& text);

class Preferences {
  public:
    explicit Preferences(std::string install_dir);

    // 0; 3 no file (or an older version, which is deleted); 246 a newer version; or the data
    // file's code (a wrong pass phrase or damage gives the library's decrypt code).
    unsigned read(const std::string& passphrase);
    unsigned write();

    const std::list<PreferencesRecord>& records() const { return records_; }
    // The user's record, created with defaults at the head when missing; becomes current.
    PreferencesRecord& select_user(const std::string& name, bool save_credentials_default);
    PreferencesRecord* current() { return current_; }
    const PreferencesRecord* find(const std::string& name) const;
    // Drops the current record; the caller writes afterwards.
    void remove_current();

  private:
    std::string install_dir_;
    std::unique_ptr<UserFile> file_;
    std::list<PreferencesRecord> records_;
    PreferencesRecord* current_ = nullptr;
};

}  // namespace korvell::console
