// Who owns the other end of a loopback TCP connection, so that both ends of a message-channel
// connection can refuse an account that may not steer the daemons.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvell::platform {

// The account owning the peer socket of a connected loopback TCP socket, asked of the kernel's
// socket diagnostics; nothing when it cannot be found.
std::optional<uid_t> loopback_peer_owner(int socket);

// The account this process acts as.
uid_t effective_account();

// The group whose members may use the console and the API library.
inline constexpr std::string_view kProductGroup = "korvell";

// The id of the named group; nothing when the system has no such group. Safe across threads.
std::optional<gid_t> group_id(std::string_view name);

// True when the account is a member of the named group, as its primary or a supplementary group.
bool account_in_group(uid_t account, std::string_view group);

// Waits until one of the descriptors can be read, at most the timeout (none: without limit).
// Which ones are readable; nothing when the wait failed for another reason than a signal.
std::optional<std::vector<bool>> wait_any_readable(std::span<const int> fds,
                                                   std::optional<std::chrono::milliseconds> timeout);

}  // namespace korvell::platform
