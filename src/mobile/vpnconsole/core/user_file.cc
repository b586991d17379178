#include "mobile/vpnconsole/core/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/descriptor.h"
#include "platform/wire.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
constexpr unsigned kFileRename = 244;  // "File error": the new file could not replace the old
#pragma pack(push, 1)
struct FileHeader {
    wire::le16 version;
    wire::le32 length;  // of the encrypted blob that follows
};
#pragma pack(pop)
static_assert(sizeof(FileHeader) == 6);
constexpr std::size_t kTextField = 64;  // names and pass phrases keep at most 63 characters
constexpr mode_t kFileMode = 0660;      // the user's, and the group's where the folder gives one

std::string bounded(const std::string& text) {
    return text.substr(0, std::min(text.size(), kTextField - 1));
}

// Moves all `count` bytes with `io` (::read or ::write), over interruptions and short transfers.
template <typename Io, typename Byte>
bool transfer_all(Io io, int fd, Byte* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = io(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t count) {
    return transfer_all(::write, fd, bytes, count);
}

bool read_all(int fd, std::uint8_t* bytes, std::size_t count) {
    return transfer_all(::read, fd, bytes, count);
}

}  // namespace

bool safe_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

UserFile::UserFile(const std::filesystem::path& folder, const std::string& name, const std::string& password)
    : name_(bounded(name)), password_(bounded(password)) {
    if (folder.empty() || !safe_file_name(name_))
        return;
    data_path_ = folder / (name_ + ".dat");
    new_path_ = folder / (name_ + ".new");
}

unsigned UserFile::VantaRead(vantaapi::VantaStoreRecord& record) {
    const std::lock_guard lock(mutex_);
    if (!usable())
        return rc::NoMoreData;
    std::error_code error;
    if (!std::filesystem::exists(data_path_, error) && std::filesystem::exists(new_path_, error)) {
        // A save was cut off between removing the old file and the rename.
        if (::rename(new_path_.c_str(), data_path_.c_str()) != 0)
            return kFileRename;
    }
    platform::UniqueFd fd(::open(data_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return errno == ENOENT ? rc::NoMoreData : rc::FileOpen;
    std::uint8_t bytes_of_header[sizeof(FileHeader)];
    if (!read_all(fd.get(), bytes_of_header, sizeof(bytes_of_header)))
        return rc::FileRead;
    const FileHeader header = *wire::ByteReader(bytes_of_header).read<FileHeader>();
    const std::uint32_t length = header.length;
    // The length is outside data: it may not claim more than the file holds.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 ||
        static_cast<std::uint64_t>(status.st_size) < sizeof(FileHeader) + std::uint64_t{length})
        return rc::FileRead;
    vantaapi::VantaData blob;
    if (length > 0) {
        std::vector<std::uint8_t> bytes(length);
        if (!read_all(fd.get(), bytes.data(), bytes.size()))
            return rc::FileRead;
        if (!blob.SetData(bytes.data(), length))
            return rc::NoMemory;
    }
    if (const unsigned result = blob.VantaDecrypt(password_.c_str()); result != rc::Success) {
        vantaapi::VantaLog(vantaapi::level::Error, result, data_path_.c_str());
        return result;
    }
    record.version = header.version;
    record.blob = blob;
    return rc::Success;
}

unsigned UserFile::VantaWrite(const vantaapi::VantaStoreRecord& record) {
    const std::lock_guard lock(mutex_);
    if (!usable())
        return rc::FileOpen;
    std::error_code error;
    if (record.blob.length() == 0) {
        std::filesystem::remove(data_path_, error);
        std::filesystem::remove(new_path_, error);
        return rc::Success;
    }
    vantaapi::VantaData blob = record.blob;
    if (const unsigned result = blob.VantaEncrypt(password_.c_str()); result != rc::Success)
        return result;
    platform::UniqueFd fd(
        ::open(new_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd)
        return rc::FileOpen;
    // The file keeps the low 16 bits of the version.
    const FileHeader header{static_cast<std::uint16_t>(record.version), blob.length()};
    const bool written =
        write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(&header), sizeof(header)) &&
        write_all(fd.get(), blob.data(), blob.length()) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written) {
        // A half-written file must never be taken for a save that was cut off.
        std::filesystem::remove(new_path_, error);
        return rc::FileWrite;
    }
    if (::rename(new_path_.c_str(), data_path_.c_str()) != 0) {
        std::filesystem::remove(new_path_, error);
        return kFileRename;
    }
    return rc::Success;
}

unsigned UserFile::change_password(const std::string& old_password, const std::string& new_password) {
    const std::lock_guard lock(mutex_);
    if (bounded(old_password) != password_)
        return rc::BadKey;
    password_ = bounded(new_password);
    return rc::Success;
}

bool UserFile::password_is(const std::string& password) const {
    const std::lock_guard lock(mutex_);
    return bounded(password) == password_;
}

}  // namespace korvell::console
