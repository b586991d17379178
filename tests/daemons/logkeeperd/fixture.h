// Event messages written out word by word, and a scratch directory, for the log service's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvell::logkeeper::test {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint32_t get32(const Bytes& in, std::size_t at) {
    return static_cast<std::uint32_t>(in.at(at)) | static_cast<std::uint32_t>(in.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(in.at(at + 2)) << 16 | static_cast<std::uint32_t>(in.at(at + 3)) << 24;
}

struct IntParam {
    std::uint32_t name;
    std::uint32_t value;
};

// A message as a program sends it: record number and host address 0, integer parameters.
inline Bytes message(std::uint32_t msgid, std::initializer_list<IntParam> params = {},
                     std::uint32_t seconds = 1000) {
    Bytes out;
    put32(out, static_cast<std::uint32_t>(44 + 16 * params.size()));
    put32(out, seconds);
    put32(out, 0);     // microseconds
    put32(out, 0);     // record number
    put32(out, 3016);  // identity
    put32(out, 30160202);
    put32(out, 0);        // host address
    put32(out, 4600027);  // facility
    put32(out, 1234);     // process id
    put32(out, msgid);
    put32(out, static_cast<std::uint32_t>(params.size()));
    for (const auto& param : params) {
        put32(out, 4);
        put32(out, param.name);
        put32(out, 4608001);
        put32(out, param.value);
    }
    return out;
}

// A message padded with one string parameter to the given total length (a multiple of 4, >= 56).
inline Bytes sized_message(std::uint32_t msgid, std::size_t total) {
    Bytes out = message(msgid);
    const auto payload = total - 44 - 12;
    out[0] = static_cast<std::uint8_t>(total);
    out[1] = static_cast<std::uint8_t>(total >> 8);
    out[40] = 1;
    put32(out, static_cast<std::uint32_t>(payload));
    put32(out, 4606101);
    put32(out, 4608002);
    out.insert(out.end(), payload, 'x');
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under the system's temporary directory, removed afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "logkeeper-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace korvell::logkeeper::test
