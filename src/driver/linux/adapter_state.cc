#include "driver/linux/adapter_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string_view>

#include "driver/linux/fd.h"
#include "platform/dirs.h"
#include "platform/regular_file.h"

namespace korvell::linuxdrv {

namespace {

constexpr std::string_view kStateFile = "plmxvpn.adapters";
constexpr mode_t kRunDirectoryMode = 0755;
constexpr mode_t kStateFileMode = 0644;
constexpr std::size_t kReadBlock = 4096;

}  // namespace

std::string AdapterStateFile() {
    const std::string run = platform::directory(platform::Dir::Run);
    ::mkdir(run.c_str(), kRunDirectoryMode);
    return run + "/" + std::string(kStateFile);
}

std::vector<AdapterChanges> ReadAdapterState(const std::string& path) {
    std::vector<AdapterChanges> changes;
    // The run directory may be the group's to write, and what this file says is applied to the
    // host's links: only a regular file of this account that no one else may write is believed.
    struct stat info {};
    const platform::UniqueFd file = platform::open_regular(path, info);
    if (!file || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return changes;
    std::string text;
    std::array<char, kReadBlock> block{};
    for (ssize_t got; (got = ::read(file.get(), block.data(), block.size())) > 0;)
        text.append(block.data(), static_cast<std::size_t>(got));
    // Each entry names a link by index and name; only a link that has both is mended.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        AdapterChanges entry;
        if (fields >> entry.index >> entry.name >> entry.original_mtu >> entry.original_accept_local >>
            entry.original_arp_announce)
            changes.push_back(entry);
    }
    return changes;
}

bool WriteAdapterState(const std::string& path, const std::vector<AdapterChanges>& changes) {
    std::ostringstream text;
    for (const auto& entry : changes)
        text << entry.index << ' ' << entry.name << ' ' << entry.original_mtu << ' '
             << entry.original_accept_local << ' ' << entry.original_arp_announce << '\n';
    // A fresh file that is no link, renamed over the old one: the run directory may be the
    // group's to write.
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    const Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStateFileMode));
    const std::string bytes = text.str();
    if (!out.valid() || ::write(out.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return false;
    return std::rename(fresh.c_str(), path.c_str()) == 0;
}

}  // namespace korvell::linuxdrv
