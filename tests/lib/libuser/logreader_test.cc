#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/libuser/logreader.h"
#include "lib/libuser/qovl_msg.h"
#include "test_install.h"

namespace korvell::user {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

template <typename Word>
void put(Bytes& out, std::uint32_t value) {
    const Word word(value);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&word);
    out.insert(out.end(), raw, raw + sizeof word);
}

// A stored record written by hand in either byte order: record number n, an integer parameter
// holding n * 3, and a text "rec<n>"; the host address is 10.0.0.1 as stored, in either order.
template <typename Word>
Bytes record(std::uint32_t n) {
    std::string text = "rec" + std::to_string(n);
    const std::size_t padded = (text.size() + 3) & ~std::size_t{3};
    Bytes out;
    put<Word>(out, static_cast<std::uint32_t>(44 + 16 + 12 + padded));
    put<Word>(out, 1700000000 + n);
    put<Word>(out, 0);
    put<Word>(out, n);
    put<Word>(out, 3016);
    put<Word>(out, 30160202);
    out.insert(out.end(), {10, 0, 0, 1});
    put<Word>(out, 4600027);
    put<Word>(out, 77);
    put<Word>(out, 4610001);
    put<Word>(out, 2);
    put<Word>(out, 4);
    put<Word>(out, 4606011);
    put<Word>(out, 4608001);
    put<Word>(out, n * 3);
    put<Word>(out, static_cast<std::uint32_t>(padded));
    put<Word>(out, 4606101);
    put<Word>(out, 4608002);
    out.insert(out.end(), text.begin(), text.end());
    out.resize(out.size() + padded - text.size(), 0);
    return out;
}

struct LogBuilder {
    std::string path;
    Bytes bytes;
    std::vector<std::uint64_t> offsets;  // of record n at [n - 1]

    template <typename Word = wire::le32>
    static LogBuilder with(const std::string& name, std::uint32_t records, std::uint32_t order_word = 0) {
        LogBuilder log;
        log.path = (fs::path(test::install_root()) / name).string();
        for (std::uint32_t word : {order_word, 1u, 24u, 0u, 0u, 0u})
            put<Word>(log.bytes, word);
        for (std::uint32_t n = 1; n <= records; ++n) {
            log.offsets.push_back(log.bytes.size());
            const auto one = record<Word>(n);
            log.bytes.insert(log.bytes.end(), one.begin(), one.end());
        }
        return log;
    }

    void write() const {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fs::remove(path + "Index");
    }

    void write_index(const std::vector<std::array<std::uint32_t, 3>>& entries, bool appended = false) {
        Bytes index;
        for (const auto& entry : entries)
            for (std::uint32_t word : entry)
                put<wire::le32>(index, word);
        if (appended) {
            const auto at = static_cast<std::uint32_t>(bytes.size());
            bytes.insert(bytes.end(), index.begin(), index.end());
            wire::store(std::span(bytes), 12, wire::le32(kIndexAppended));
            wire::store(std::span(bytes), 16, wire::le32(at));
            wire::store(std::span(bytes), 20, wire::le32(static_cast<std::uint32_t>(index.size())));
            write();
            return;
        }
        write();
        std::ofstream(path + "Index", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
    }
};

std::uint32_t number_of(std::span<const std::uint8_t> record) {
    return wire::load<wire::le32>(record, kRecordNumberOffset)->get();
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(LogReader, TheRebuiltIndexHasOneEntryForEveryWholeBlock) {
    auto log = LogBuilder::with("l250", 250);
    log.write();
    EXPECT_FALSE(logfile_open(log.path.c_str(), 0));  // no index, and no leave to build one
    auto handle = logfile_open(log.path.c_str(), kOpenRebuildIndex);
    ASSERT_TRUE(handle);
    Bytes expected;
    for (std::uint32_t word :
         {1u, 1u, 24u, 1u, 100u, 24u, 101u, 100u, static_cast<std::uint32_t>(log.offsets[100])})
        put<wire::le32>(expected, word);
    EXPECT_EQ(read_file(log.path + "Index"), expected);
    EXPECT_EQ(logfile_count_records(*handle), 250u);
    EXPECT_TRUE(logfile_read_next(*handle).empty());  // opened at the end

    ASSERT_TRUE(logfile_seek_record(*handle, 150));
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 150u);
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 151u);
    EXPECT_EQ(logfile_record_offset(*handle, 150), log.offsets[149]);
    EXPECT_EQ(logfile_record_offset(*handle, 0), log.offsets[151]);
    EXPECT_EQ(logfile_record_offset(*handle, 251), 0u);
    EXPECT_FALSE(logfile_seek_record(*handle, 0));
}

TEST(LogReader, RecordsAreReadOneByOneAndInRunsOfAtMostAHundred) {
    auto log = LogBuilder::with("l1000", 1000);
    log.write_index({{1, 1, 24}, {1, 137, 24}, {138, 260, static_cast<std::uint32_t>(log.offsets[137])}});
    auto handle = logfile_open(log.path.c_str(), 0);
    ASSERT_TRUE(handle);
    const auto first = logfile_read_next(*handle);
    EXPECT_EQ(Bytes(first.begin(), first.end()),
              Bytes(log.bytes.begin() + 24, log.bytes.begin() + 24 + first.size()));

    // As the log viewer starts: the last 200 records.
    const std::uint32_t count = logfile_count_records(*handle);
    ASSERT_EQ(count, 1000u);
    ASSERT_TRUE(logfile_seek_record(*handle, count - 199));
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 801u);

    std::uint32_t wanted = 500;
    const auto run = logfile_read_records(*handle, wanted);
    EXPECT_EQ(wanted, 100u);
    EXPECT_EQ(run.size(), log.offsets[901] - log.offsets[801]);
    EXPECT_EQ(number_of(run.subspan(run.size() - (log.offsets[901] - log.offsets[900]))), 901u);
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 902u);
}

TEST(LogReader, ATornLastRecordIsReadOnceItIsWhole) {
    auto log = LogBuilder::with("torn", 3);
    const Bytes whole = log.bytes;
    log.bytes.resize(whole.size() - 5);
    log.write_index({{1, 3, 24}});
    auto handle = logfile_open(log.path.c_str(), 0);
    ASSERT_TRUE(handle);
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 1u);
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 2u);
    EXPECT_TRUE(logfile_read_next(*handle).empty());
    EXPECT_EQ(logfile_count_records(*handle), 2u);

    std::ofstream(log.path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(whole.data() + whole.size() - 5), 5);
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 3u);
    EXPECT_EQ(logfile_count_records(*handle), 3u);
}

TEST(LogReader, ADamagedLengthEndsTheRecords) {
    for (std::uint32_t bad : {0u, 43u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(bad);
        auto log = LogBuilder::with("damaged", 5);
        wire::store(std::span(log.bytes), log.offsets[2], wire::le32(bad));
        log.write_index({{1, 1, 24}});
        auto handle = logfile_open(log.path.c_str(), 0);
        ASSERT_TRUE(handle);
        EXPECT_EQ(logfile_count_records(*handle), 2u);
        EXPECT_FALSE(logfile_seek_record(*handle, 4));
        ASSERT_TRUE(logfile_seek_record(*handle, 2));
        EXPECT_EQ(number_of(logfile_read_next(*handle)), 2u);
        EXPECT_TRUE(logfile_read_next(*handle).empty());
        std::uint32_t wanted = 10;
        ASSERT_TRUE(logfile_seek_record(*handle, 1));
        logfile_read_records(*handle, wanted);
        EXPECT_EQ(wanted, 2u);
    }
}

TEST(LogReader, ARolledFileIsReadUpToItsAppendedIndexWithUnevenBlocks) {
    auto log = LogBuilder::with("rolled", 130);
    log.write_index({{1, 3, 24}, {4, 120, static_cast<std::uint32_t>(log.offsets[3])}}, true);
    auto handle = logfile_open(log.path.c_str(), 0);
    ASSERT_TRUE(handle);
    EXPECT_EQ(logfile_count_records(*handle), 130u);
    ASSERT_TRUE(logfile_seek_record(*handle, 130));
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 130u);
    EXPECT_TRUE(logfile_read_next(*handle).empty());  // the index is no record
    ASSERT_TRUE(logfile_seek_record(*handle, 60));
    EXPECT_EQ(number_of(logfile_read_next(*handle)), 60u);
}

TEST(LogReader, AFileOfTheOtherByteOrderReadsTheSame) {
    auto ours = LogBuilder::with("ours", 120);
    ours.write_index({{1, 1, 24}});
    auto theirs = LogBuilder::with<wire::be32>("theirs", 120, 1);
    Bytes index;
    for (std::uint32_t word : {1u, 1u, 24u, 101u, 20u, static_cast<std::uint32_t>(theirs.offsets[100])})
        put<wire::be32>(index, word);
    theirs.write();
    std::ofstream(theirs.path + "Index", std::ios::binary)
        .write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));

    auto a = logfile_open(ours.path.c_str(), 0);
    auto b = logfile_open(theirs.path.c_str(), 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(logfile_count_records(*b), 120u);
    ASSERT_TRUE(logfile_seek_record(*a, 110) && logfile_seek_record(*b, 110));
    const auto mine = logfile_read_next(*a);
    const Bytes copy(mine.begin(), mine.end());
    const auto other = logfile_read_next(*b);
    EXPECT_EQ(Bytes(other.begin(), other.end()), copy);
}

TEST(LogReader, AFileThatIsNoLogIsNotOpened) {
    auto log = LogBuilder::with("header", 1);
    wire::store(std::span(log.bytes), 8, wire::le32(28));
    log.write_index({{1, 1, 24}});
    EXPECT_FALSE(logfile_open(log.path.c_str(), 0));
    EXPECT_FALSE(logfile_open((fs::path(test::install_root()) / "absent").c_str(), kOpenRebuildIndex));
    std::ofstream(fs::path(test::install_root()) / "short") << "abc";
    EXPECT_FALSE(logfile_open((fs::path(test::install_root()) / "short").c_str(), kOpenRebuildIndex));
}

}  // namespace
}  // namespace korvell::user
