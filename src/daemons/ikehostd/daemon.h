// The key-exchange daemon's process: settings, the policy and SA databases, and the requests
// that the other daemons and the API library send it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "daemons/ikehostd/policy.h"
#include "daemons/ikehostd/policy_files.h"
#include "daemons/ikehostd/sadb.h"
#include "lib/libvpnapi/channel.h"

namespace korvell::ikehostd {

inline constexpr std::uint32_t kOwnId = 2;
inline constexpr std::uint32_t kTunmgrd = 3;
inline constexpr int kReceiveTimeout = 20;
inline constexpr int kSendTimeout = 180;

// Everything the daemon keeps, in one place so that a test can make a fresh one.
struct Daemon {
    explicit Daemon(TunnelSink sink, PolicyHost host = default_policy_host());

    std::recursive_mutex main;  // serialises reloads and the requests that change the databases
    PolicyDatabase policy;
    SaDatabase sa;
    PolicyLoader loader;
    std::string config_dir;
    int debug = 0;

    // Reads the policy files: 0, or -1 when a line was rejected.
    int reload();
    void serve(vpnapi::ConnHandle conn);
};

// Sends the templates and deletes of the SA database to the tunnel daemon.
TunnelSink tunnel_daemon_sink();

int run(int argc, const char* const* argv);

}  // namespace korvell::ikehostd
