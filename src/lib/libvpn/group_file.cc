#include "lib/libvpn/group_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "lib/libvpn/report.h"
#include "platform/host.h"
#include "platform/regular_file.h"

namespace korvell::vpn {
namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

void report_refused_file(const std::string& path) {
    report(msg::event::GroupFileRefused, {user::arg::text(msg::param::Slot1, path)});
}

std::istringstream read_group_file(const std::string& path) {
    std::istringstream in;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::open_regular_file(path),
                                                               std::fclose);
    if (!file) {
        if (platform::refused_as_irregular(errno))
            report_refused_file(path);
        in.setstate(std::ios::failbit);
        return in;
    }
    std::string text;
    char chunk[kReadChunk];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        text.append(chunk, got);
    const bool failed = std::ferror(file.get()) != 0;
    in.str(std::move(text));
    if (failed)
        in.setstate(std::ios::badbit);
    return in;
}

}  // namespace korvell::vpn
