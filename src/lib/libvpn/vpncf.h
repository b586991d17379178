// The static tunnel file vpn.cf: tunnels whose keys an administrator writes down, one line a
// tunnel, keys encrypted under the key store's master key. Each line becomes one tunnel record
// with its key blocks; a refused line is reported with its number and reading goes on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/libuser/cfgfile.h"
#include "lib/libvpn/tunnel_record.h"

namespace korvell::vpn {

// Transform codes of the file.
enum class AhCode : int { None = 0, HmacMd5 = 1, EmacMd5 = 2, Md5 = 3, Sha1 = 4 };
enum class EspCode : int {
    None = 5,
    Des32Iv,
    Des64Iv,
    TripleDes32Iv,
    TripleDes64Iv,
    Des,
    TripleDes,
    DesMd5,
    DesSha1,
    TripleDesMd5,
    TripleDesSha1,
    Md5,
    Sha1,
    NullSha1,
    NullMd5,
    Aes,
    AesMd5,
    AesSha1,
};

// Record forms: the low 31 bits of the second field; bit 31 says expiration settings follow.
inline constexpr std::uint32_t kFormSwipe = 1;
inline constexpr std::uint32_t kFormIpsec = 2;
inline constexpr std::uint32_t kFormExpiration = 0x80000000;

// One line on its own; null when it is refused (and reported with `line_number`).
std::unique_ptr<Tunnel> vpncf_parse_line(std::string_view line, int line_number, int debug);

// One pass over the file, holding the reader's lock from the first record to the last.
class VpnCfReader {
  public:
    explicit VpnCfReader(const std::string& path, int debug = 0);
    bool opened() const { return static_cast<bool>(file_); }
    // The next line's tunnel: nothing when the file is done, a null tunnel for a refused line.
    std::optional<std::unique_ptr<Tunnel>> next();
    int line() const;

  private:
    std::unique_lock<std::mutex> hold_;
    user::cfg_file_ptr file_;
    int debug_;
};

}  // namespace korvell::vpn
