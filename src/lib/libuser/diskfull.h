// What the log service does when its disk is full: delete the oldest old log, or, with none
// left, stop the daemon list (or run the configured command).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace korvell::user {

// Waits of the full-disk action; a test replaces them.
struct DiskFullActions {
    std::function<void(std::chrono::milliseconds)> pause;
};
DiskFullActions& disk_full_actions();

// 0 when an old log was deleted (the caller retries its write), 1 when the disk-full action was
// taken instead.
int disk_space_exhausted();

// Deletes the file of the directory whose name begins with `prefix` (any case) and whose
// modification time is the oldest of those earlier than now (the library clock). 1 when one
// was deleted, else 0.
int delete_oldest_file(const std::string& directory, std::string_view prefix);

// The full-disk command: from config.cf, unless this process is root and others than root may
// write config.cf; then from machine.cf.
std::string disk_space_exhausted_command();

}  // namespace korvell::user
