#include "platform/machine.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace korvell::platform {
namespace {

constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> machine_id() {
    for (const char* file : kMachineIdFiles) {
        std::ifstream in(file);
        std::string line;
        if (in && std::getline(in, line)) {
            line = trimmed(line);
            if (!line.empty())
                return line;
        }
    }
    return std::nullopt;
}

bool random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::unique_ptr<ScratchFile> ScratchFile::create() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    int descriptor = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        // A file system without anonymous files: a named one, removed at once.
        std::string name = std::string(dir) + "/korvell-XXXXXX";
        descriptor = ::mkostemp(name.data(), O_CLOEXEC);
        if (descriptor < 0)
            return nullptr;
        ::unlink(name.c_str());
    }
    return std::unique_ptr<ScratchFile>(new ScratchFile(descriptor));
}

ScratchFile::~ScratchFile() {
    ::close(descriptor_);
}

void ScratchFile::rewind() {
    ::lseek(descriptor_, 0, SEEK_SET);
}

bool ScratchFile::write_synced(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::fdatasync(descriptor_) == 0;
}

}  // namespace korvell::platform
