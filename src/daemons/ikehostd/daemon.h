// The key-exchange daemon's process: settings, the policy and SA databases, and the requests
// that the other daemons and the API library send it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemons/ikehostd/kit.h"
#include "daemons/ikehostd/policy.h"
#include "daemons/ikehostd/policy_files.h"
#include "daemons/ikehostd/sadb.h"
#include "daemons/ikehostd/settings.h"
#include "lib/libvpnapi/channel.h"

namespace korvell::ikehostd {

inline constexpr std::uint32_t kOwnId = 2;
inline constexpr std::uint32_t kTunmgrd = 3;
inline constexpr int kReceiveTimeout = 20;
inline constexpr int kSendTimeout = 180;
inline constexpr std::uint32_t kClient = 9;  // the API library, for the console

// Answer statuses beside success and failure.
inline constexpr std::uint8_t kStatusNotStarted = 8;
inline constexpr std::uint8_t kStatusLoadFailed = 9;
inline constexpr std::uint8_t kStatusKitOff = 10;
inline constexpr std::uint8_t kStatusNoBody = 11;
inline constexpr std::size_t kNameField = 128;  // entity names and the password in request bodies

// Everything the daemon keeps, in one place so that a test can make a fresh one.
struct Daemon {
    explicit Daemon(TunnelSink sink, PolicyHost host = default_policy_host());

    std::recursive_mutex main;  // serialises reloads and the requests that change the databases
    PolicyDatabase policy;
    SaDatabase sa;
    PolicyLoader loader;
    Kit kit;
    Settings settings;
    SettingSource setting_source = config_settings();
    std::string config_dir;
    int debug = 0;
    bool started = false;

    // Reads the policy files: 0, or -1 when a line was rejected.
    int reload();
    void serve(vpnapi::ConnHandle conn);
    // Serves one received request; the answer's status, or nothing when none is sent.
    std::optional<std::uint8_t> handle(vpnapi::MessageType type, std::uint32_t from, std::uint32_t tunnel_id,
                                       wire::Bytes body,
                                       const std::function<void(std::uint8_t)>& answer_first);
    // Takes the tunnels of a pair of entities down to their templates: 0, or 1 when an entity is unknown.
    std::uint8_t disconnect(const std::string& local, const std::string& remote);
};

// Sends the templates and deletes of the SA database to the tunnel daemon.
TunnelSink tunnel_daemon_sink();

int run(int argc, const char* const* argv);

}  // namespace korvell::ikehostd
