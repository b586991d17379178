// A database blob of the API library kept in one file, encrypted under a pass phrase:
// u16 version, u32 length L, L bytes of the encrypted blob (little-endian). A save writes
// NAME.new beside NAME.dat and renames it over; a read finishes a save that was cut off
// after the old file had gone. Serves the user databases in USERS and the preferences file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "mobile/vantaapi/vantaapi.h"

namespace korvell::console {

// A name that may become a file name in a folder: not empty, no separator, not "." or "..".
bool safe_file_name(const std::string& name);

class UserFile final : public vantaapi::VantaDataFile {
  public:
    // Unusable (every call answers 240, or 3 for a read) when the folder is empty or the name
    // is not a safe file name.
    UserFile(const std::filesystem::path& folder, const std::string& name, const std::string& password);

    bool usable() const { return !data_path_.empty(); }
    const std::filesystem::path& data_path() const { return data_path_; }
    const std::string& name() const { return name_; }

    // 0, 3 no file yet, 240 it exists but cannot be opened, 242 short, 244 rename failed,
    // 272, or the library's decrypt code (248 wrong pass phrase or damaged).
    unsigned VantaRead(vantaapi::VantaStoreRecord& record) override;
    // 0; 240 cannot create NAME.new, 241 short write, 244 rename failed, or the encrypt code.
    // An empty blob removes the file. A failed save leaves the previous file whole.
    unsigned VantaWrite(const vantaapi::VantaStoreRecord& record) override;

    // 0, or 248 when `old_password` is not the current one.
    unsigned change_password(const std::string& old_password, const std::string& new_password);
    bool password_is(const std::string& password) const;

  private:
    std::filesystem::path data_path_;
    std::filesystem::path new_path_;
    std::string name_;
    std::string password_;  // at most 63 characters
    mutable std::mutex mutex_;
};

}  // namespace korvell::console
