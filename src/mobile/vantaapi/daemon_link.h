// The library's side of the daemons' message channel: commands to the key-exchange daemon and
// the routing daemon, and the listener that serves what the key-exchange daemon reports
// (tunnels added, updated and deleted, pushed parameters, authentication questions, adapter
// changes). Connections are served on worker threads, so that a callback into the caller never
// holds up the listener.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/libvpnapi/channel.h"
#include "mobile/vantaapi/database.h"

namespace korvell::vantaapi {

class Library;

// Channel statuses that the library maps.
inline constexpr int kStatusCancelled = -1;

class DaemonLink {
  public:
    explicit DaemonLink(Library& library) : library_(library) {}
    ~DaemonLink();

    unsigned start();
    unsigned stop();
    bool started() const { return started_; }

    // Commands: a result code of the library.
    unsigned reconfig(bool to_ikehostd);
    unsigned reload();
    unsigned rekey(std::uint32_t tunnel_id);
    unsigned resume(std::uint32_t tunnel_id);
    unsigned suspend(std::uint32_t tunnel_id);
    unsigned cancel();
    unsigned startup();
    unsigned download_tunnels(const char* address);
    unsigned disconnect(const char* address);
    void update_dns(const DnsRequest& request);

    void set_cert_password(const char* password);
    void set_certificate(bool on) { certificate_ = on; }
    // Asks the running command to answer 8.
    void request_cancel() { cancel_requested_ = true; }
    void clear_cancel() { cancel_requested_ = false; }

    // A status of the daemon as a result code of the library.
    static unsigned map_status(int status);

  private:
    // The daemon's status, or the channel's result when no answer came; `answered` tells which.
    int send(std::uint32_t destination, vpnapi::MessageType type, std::uint32_t tunnel_id,
             std::span<const std::uint8_t> body, int timeout_s, bool* answered = nullptr);
    unsigned command(vpnapi::MessageType type, std::uint32_t destination, std::uint32_t tunnel_id,
                     std::span<const std::uint8_t> body, int timeout_s, bool resync);
    unsigned names_command(vpnapi::MessageType type, const char* address);
    void serve(vpnapi::ConnHandle conn);
    void handle(vpnapi::vpncomm_conn& conn, std::uint32_t type);
    void user_auth(vpnapi::ConnHandle conn);
    void listen();
    void stop_listening_only();

    Library& library_;
    bool started_ = false;
    bool certificate_ = false;
    std::string cert_password_;
    std::atomic<bool> cancel_requested_{false};
    std::thread listener_;
    std::atomic<bool> stopping_{false};
    std::mutex workers_lock_;
    std::condition_variable workers_done_;
    int workers_ = 0;
};

}  // namespace korvell::vantaapi
