#include "mobile/vpnconsole/core/preferences.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
constexpr const char* kPreferencesName = "vpnconsole";

}  // namespace

std::string field_text(const char (&field)[64]) {
    return std::string(field, strnlen(field, sizeof(field)));
}

void set_field(char (&field)[64], const std::string& text) {
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min(text.size(), sizeof(field)));
}

Preferences::Preferences(std::string install_dir) : install_dir_(std::move(install_dir)) {}

unsigned Preferences::read(const std::string& passphrase) {
    file_ = std::make_unique<UserFile>(install_dir_, kPreferencesName, passphrase);
    vantaapi::VantaStoreRecord record;
    if (const unsigned result = file_->VantaRead(record); result != rc::Success)
        return result;
    const auto version = static_cast<std::uint16_t>(record.version);
    if (version != kPreferencesVersion) {
        vantaapi::VantaLog(vantaapi::level::Error, rc::BadFileVersion, static_cast<int>(version),
                           static_cast<int>(kPreferencesVersion));
        if (version > kPreferencesVersion)
            return rc::BadFileVersion;
        std::error_code error;
        std::filesystem::remove(file_->data_path(), error);
        return rc::NoMoreData;
    }
    records_.clear();
    current_ = nullptr;
    // A partial record at the end is ignored: nothing is read past the blob.
    const std::size_t count = record.blob.length() / sizeof(PreferencesRecord);
    for (std::size_t i = 0; i < count; ++i) {
        PreferencesRecord& r = records_.emplace_back();
        std::memcpy(&r, record.blob.data() + i * sizeof(PreferencesRecord), sizeof(r));
        r.link = 0;
    }
    return rc::Success;
}

unsigned Preferences::write() {
    if (!file_)
        return rc::FileOpen;
    std::vector<std::uint8_t> bytes;
    for (const auto& r : records_) {
        if (r.keep == 0)
            continue;
        PreferencesRecord copy = r;
        copy.link = 0;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&copy);
        bytes.insert(bytes.end(), raw, raw + sizeof(copy));
    }
    vantaapi::VantaStoreRecord record;
    record.version = kPreferencesVersion;
    if (!bytes.empty() && !record.blob.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size())))
        return rc::NoMemory;
    return file_->VantaWrite(record);
}

const PreferencesRecord* Preferences::find(const std::string& name) const {
    char key[64];
    set_field(key, name);
    for (const auto& r : records_)
        if (std::memcmp(r.user, key, sizeof(key)) == 0)
            return &r;
    return nullptr;
}

PreferencesRecord& Preferences::select_user(const std::string& name, bool save_credentials_default) {
    if (const PreferencesRecord* found = find(name)) {
        current_ = const_cast<PreferencesRecord*>(found);
        return *current_;
    }
    PreferencesRecord& r = records_.emplace_front();
    set_field(r.user, name);
    r.save_credentials = save_credentials_default ? 1 : 0;
    current_ = &r;
    return r;
}

void Preferences::remove_current() {
    if (current_ == nullptr)
        return;
    records_.remove_if([this](const PreferencesRecord& r) { return &r == current_; });
    current_ = nullptr;
}

}  // namespace korvell::console
