// The registry as key=value files. A value is named by its key path and value name, written
// "Path\To\Key\Name=value" on one line. The machine's values are root's, in the machine
// directory; the two that the console sets (MinOnConnect, MTUAdj) lie beside config.cf so that
// the group can write them; the user's lie under the user's configuration directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvell::platform {

enum class Hive { Machine, User };

// The file that holds this value: chosen by the hive and, for the machine, by the value name.
std::string registry_file(Hive hive, std::string_view value_name);

std::optional<std::string> registry_get_string(Hive hive, std::string_view key, std::string_view name);
std::optional<std::uint32_t> registry_get_number(Hive hive, std::string_view key, std::string_view name);

// Writes one value, replacing the file whole (a new file renamed over the old one, under a lock
// so that two writers do not lose each other's values). False when the file cannot be written.
bool registry_set_string(Hive hive, std::string_view key, std::string_view name, std::string_view value);
bool registry_set_number(Hive hive, std::string_view key, std::string_view name, std::uint32_t value);
bool registry_delete(Hive hive, std::string_view key, std::string_view name);

}  // namespace korvell::platform
