// The data file of the user database kept in one file: u16 version, u32 length and the blob
// encrypted under the user's pass phrase. A save writes a fresh file and renames it over the
// old one, so that a failed or interrupted save leaves the previous database whole.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/libuser/errors.h"
#include "mobile/vantaapi/trace.h"
#include "mobile/vantaapi/vantaapi.h"
#include "platform/dirs.h"
#include "platform/wire.h"

namespace korvell::vantaapi {

namespace {
struct FileHeader {
    wire::le16 version;
    wire::le32 length;
};
static_assert(sizeof(FileHeader) == 6);
}  // namespace

struct VantaUserFile::Impl {
    std::string path;
    std::string passphrase;
};

VantaUserFile::VantaUserFile(const char* path, const char* passphrase)
    : impl_(std::make_unique<Impl>(
          Impl{path != nullptr ? path : "", passphrase != nullptr ? passphrase : ""})) {}

VantaUserFile::~VantaUserFile() {
    std::fill(impl_->passphrase.begin(), impl_->passphrase.end(), '\0');
}

unsigned VantaUserFile::VantaRead(VantaStoreRecord& record) {
    std::ifstream in(impl_->path, std::ios::binary);
    if (!in)
        return errno == ENOENT ? rc::NoMoreData : rc::FileRead;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    wire::ByteReader reader(bytes);
    const auto header = reader.read<FileHeader>();
    if (!header)
        return rc::CorruptDatabase;
    const auto blob = reader.take(header->length);
    if (!blob || !reader.empty())
        return rc::CorruptDatabase;
    record.version = header->version;
    if (!record.blob.SetData(blob->data(), static_cast<std::uint32_t>(blob->size())))
        return rc::NoMemory;
    return record.blob.VantaDecrypt(impl_->passphrase.c_str());
}

unsigned VantaUserFile::VantaWrite(const VantaStoreRecord& record) {
    VantaData sealed = record.blob;
    if (const unsigned result = sealed.VantaEncrypt(impl_->passphrase.c_str()); result != rc::Success)
        return result;
    FileHeader header;
    header.version = static_cast<std::uint16_t>(record.version);
    header.length = sealed.length();
    const std::string fresh = impl_->path + ".new";
    std::FILE* file = platform::create_fresh_file(fresh);
    if (file == nullptr) {
        trace(level::Error, rc::FileOpen, {static_cast<long>(errno), user::error_text(errno), fresh});
        return rc::FileOpen;
    }
    const bool written = std::fwrite(&header, sizeof(header), 1, file) == 1 &&
                         std::fwrite(sealed.data(), 1, sealed.length(), file) == sealed.length() &&
                         std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
    if (std::fclose(file) != 0 || !written) {
        trace(level::Error, rc::FileWrite, {static_cast<long>(errno), user::error_text(errno), fresh});
        std::remove(fresh.c_str());
        return rc::FileWrite;
    }
    if (std::rename(fresh.c_str(), impl_->path.c_str()) != 0) {
        trace(level::Error, rc::FileWrite, {static_cast<long>(errno), user::error_text(errno), impl_->path});
        std::remove(fresh.c_str());
        return rc::FileWrite;
    }
    return rc::Success;
}

}  // namespace korvell::vantaapi
