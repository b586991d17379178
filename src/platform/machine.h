// What identifies this machine and feeds its randomness: the machine id, the system's random
// bytes, and a scratch file whose forced writes take a measurable, unpredictable time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace korvell::platform {

// The machine id of the host (the same for every account), or nullopt when none is recorded.
std::optional<std::string> machine_id();

// Fills the bytes from the system's random source; false when it cannot.
bool random_bytes(std::span<std::uint8_t> out);

// An anonymous file that is gone once closed; writes are forced to the disk.
class ScratchFile {
  public:
    // nullptr when no file can be made.
    static std::unique_ptr<ScratchFile> create();
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void rewind();
    // Writes the bytes at the current position and waits until they are on the disk.
    bool write_synced(std::span<const std::uint8_t> bytes);

  private:
    explicit ScratchFile(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

}  // namespace korvell::platform
