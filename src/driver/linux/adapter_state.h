// The record of what a driver binding changed on each adapter, kept in the run directory while
// it runs, so that the next start or `plmxvpn --detach` can put back what a killed run left.
// Both bindings keep the same file: only one of them runs in an install directory at a time.
#pragma once

#include <string>
#include <vector>

#include "driver/linux/port.h"

namespace korvell::linuxdrv {

// The file in this install directory's run directory, which is made when missing.
std::string AdapterStateFile();

// Each entry of the file that names a link by index and name; none when there is no file.
std::vector<AdapterChanges> ReadAdapterState(const std::string& path);

// Replaces the file with these entries; false (and the old file left) when it cannot be written.
bool WriteAdapterState(const std::string& path, const std::vector<AdapterChanges>& changes);

}  // namespace korvell::linuxdrv
