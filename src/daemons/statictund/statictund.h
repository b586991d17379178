// The static-tunnel daemon: keeps the tunnel daemon's copy of the static tunnels equal to
// vpn.cf. At start-up and on request it reads the file, compares every record with the one it
// holds under the same handle, and sends Add for new tunnels, Update for changed ones and
// Delete for those that left the file. Its tunnel ids carry daemon id 5 in the top byte.
#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "lib/libvpn/tundb.h"
#include "lib/libvpnapi/channel.h"

namespace korvell::statictund {

inline constexpr std::uint32_t kOwnId = 5;
inline constexpr std::uint32_t kTunmgrd = 3;
inline constexpr int kReceiveTimeout = 20;  // seconds a connection may stay silent
inline constexpr int kSendTimeout = 180;

// How the file check was asked for: its reports differ.
enum class Pass { Reload, Reconfig };

// Everything the daemon keeps, in one place so that a test can make a fresh one.
struct Daemon {
    std::recursive_mutex main;  // serialises the loader, the dump and the reloads
    vpn::TunnelDb db;
    vpn::TunnelIdCounter ids;
    std::string vpn_cf;                   // the path of vpn.cf
    std::string dump_path;                // statictund_tunnel.log
    std::optional<std::timespec> loaded;  // modification time last loaded; empty: never
    int debug = 0;
    int send_timeout = kSendTimeout;

    // Serves one accepted connection until the peer goes quiet or closes.
    void serve(vpnapi::ConnHandle conn);
    // Reload: answers the request first when there is one, empties the database, asks the
    // tunnel daemon to drop every static tunnel and loads the file whole.
    void reload(vpnapi::ConnHandle* request);
    // Reconfig: answers first, then sends only what changed when the file's time moved.
    void reconfig(vpnapi::ConnHandle* request);
    // Loads the file over the connection: 1 (a file that cannot be read deletes every tunnel).
    int load(vpnapi::ConnHandle& conn);
    void dump(vpnapi::ConnHandle* request);

  private:
    void file_check(vpnapi::ConnHandle& conn, Pass pass);
    void send_new(vpnapi::ConnHandle& conn, std::unique_ptr<vpn::Tunnel> tunnel);
    void send_changed(vpnapi::ConnHandle& conn, vpn::Tunnel& held, std::unique_ptr<vpn::Tunnel> fresh);
    void sweep(vpnapi::ConnHandle& conn);
};

// Sets the tunnel's owned-here flag and owner from the cluster's node map, if there is one.
void decide_ownership(vpn::TunnelRecord& record);

// The daemon's set-up and server loop; the process exit code.
int run(int argc, const char* const* argv);

}  // namespace korvell::statictund
