// Starts the update program of the maker's update service, which lies outside the system:
// its folder is the machine's registry value Software\Korvell\SharedUsage\FreshFeed.
#pragma once

namespace korvell::console {

// Starts FFALL in that folder and does not wait for it. Nothing happens, and nothing is
// reported, when the value is missing or the program cannot be started.
void launch_update();

}  // namespace korvell::console
