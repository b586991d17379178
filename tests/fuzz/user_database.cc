// The user database as the console and the API library read it back: a data file of the console
// (USERS/NAME.dat) or of the library, its decryption under the pass phrase, and the database blob
// loaded into a fresh database, as the library's load does with what the file answers.
//
// The first input byte chooses the reader (bit 0: the library's own data file, else the
// console's) and the form of the rest:
// - file (bit 1 clear): the rest is the file as it lies on disk;
// - sealed (bit 1 set): one byte of store version, then the plain blob, which the same reader's
//   writer encrypts and saves first, so that the blob's parser is reached behind the decryption.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/scratch.h"
#include "mobile/vantaapi/database.h"
#include "mobile/vantaapi/vantaapi.h"
#include "mobile/vpnconsole/core/user_file.h"

namespace api = korvell::vantaapi;
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kLibraryFile = 0x01, kSealedForm = 0x02;
constexpr const char* kPassphrase = "fuzz pass phrase";
constexpr const char* kUserName = "alice";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // In memory: a save syncs its file.
    static const korvell::fuzz::Scratch scratch("korvell-fuzz-users", korvell::fuzz::memory_folder());
    if (size < 1)
        return 0;
    const std::uint8_t form = data[0];
    const fs::path library_path = scratch.path / "library.dat";
    std::unique_ptr<api::VantaDataFile> file;
    fs::path on_disk;
    if ((form & kLibraryFile) != 0) {
        file = std::make_unique<api::VantaUserFile>(library_path.c_str(), kPassphrase);
        on_disk = library_path;
    } else {
        auto console = std::make_unique<korvell::console::UserFile>(scratch.path, kUserName, kPassphrase);
        on_disk = console->data_path();
        file = std::move(console);
    }
    std::error_code ignored;
    fs::remove(on_disk, ignored);
    fs::remove(fs::path(on_disk).replace_extension(".new"), ignored);  // the console's save
    fs::remove(on_disk.string() + ".new", ignored);                    // the library's
    if ((form & kSealedForm) != 0) {
        if (size < 2)
            return 0;
        api::VantaStoreRecord record;
        record.version = data[1];
        if (size > 2 && !record.blob.SetData(data + 2, static_cast<std::uint32_t>(size - 2)))
            return 0;
        if (file->VantaWrite(record) != api::rc::Success)
            return 0;
    } else {
        std::ofstream(on_disk, std::ios::binary)
            .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    api::VantaStoreRecord record;
    if (file->VantaRead(record) != api::rc::Success)
        return 0;
    api::Database database;
    database.parse_blob(record.version, record.blob);
    return 0;
}
