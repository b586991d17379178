// A log file as the reader finds it on disk, damaged or not: the first input byte splits the
// rest into the log file and its companion index. The reader opens, counts, seeks, reads runs
// and rebuilds the index.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/libuser/logreader.h"
#include "scratch.h"

namespace user = korvell::user;

namespace {

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korvell::fuzz::ScratchFolder scratch("korvell-fuzz-log");
    static const std::string path = (scratch.path / "log").string();
    if (size < 1)
        return 0;
    const std::size_t split = std::min<std::size_t>(size - 1, std::size_t{data[0]} * 16);
    write_file(path, data + 1, size - 1 - split);
    write_file(path + user::kIndexSuffix, data + size - split, split);
    auto handle = user::logfile_open(path.c_str(), (data[0] & 1) != 0 ? user::kOpenRebuildIndex : 0);
    if (!handle)
        return 0;
    const std::uint32_t last = user::logfile_count_records(*handle);
    for (int i = 0; i < 64 && !user::logfile_read_next(*handle).empty(); ++i) {
    }
    user::logfile_seek_record(*handle, last / 2 + 1);
    std::uint32_t count = 100;
    user::logfile_read_records(*handle, count);
    user::logfile_record_offset(*handle, last);
    user::logfile_index_build(path + ".rebuilt", *handle);
    user::logfile_close(handle);
    return 0;
}
