// DNS and WINS settings of the client's connection. DNS servers go to every link through
// systemd-resolved where it runs, else into the `nameserver` lines of the resolver file; WINS
// servers and the NetBIOS values are kept in the registry only. What was there before the first
// change is saved in the registry, so that a restore, also one at the next start after a crash,
// puts the links or the resolver file back exactly as they were.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/vantaroute/routes.h"
#include "platform/dns_settings.h"
#include "platform/wire.h"

namespace korvell::vantaroute {

using vpnapi::kAdapterNameSize;
using vpnapi::UpdateDnsBody;

namespace dns_flag {
inline constexpr std::uint32_t Dns = 2;
inline constexpr std::uint32_t WinsPrimary = 4;
inline constexpr std::uint32_t WinsSecondary = 8;
inline constexpr std::uint32_t Shutdown = 0x10;
inline constexpr std::uint32_t Restore = 0x80;
}  // namespace dns_flag

struct DnsRequest {
    std::uint32_t flags = 0;
    std::uint32_t dns1 = 0, dns2 = 0, wins1 = 0, wins2 = 0;  // network byte order
    std::string adapter;                                     // empty when not NUL-ended within 48 bytes
    bool adapter_ended = false;
};
std::optional<DnsRequest> parse_dns_body(wire::Bytes body);

// The resolver file's text, pure: its name servers, and the text with them replaced.
std::vector<std::string> nameservers_of(std::string_view text);
// Removes every `nameserver` line and puts one line per server where the first stood (at the
// end when there was none); every other line stays as it was.
std::string with_nameservers(std::string_view text, const std::vector<std::string>& servers);
// The server list of a text of addresses: split at blanks, tabs, CR and LF, strict dotted
// addresses that are neither 0.0.0.0 nor 255.255.255.255, joined by one blank.
std::string server_list(std::string_view text);
std::string join_list(const std::vector<std::string>& servers);

struct DnsLink {
    std::string name;
    int index = 0;
};

// What the keeper needs of the system; tests give a file, links and a bus of their own.
struct DnsSystem {
    std::function<std::string()> resolver_path;
    std::function<bool(std::string_view name)> adapter_exists;
    std::function<std::vector<DnsLink>()> links;  // every link but the loopback
    // resolved's bus; nothing when there is no bus.
    std::function<std::unique_ptr<platform::ResolvedBus>()> resolved;
};
DnsSystem system_dns();

class DnsKeeper {
  public:
    // A system without links or without a bus keeps to the resolver file.
    explicit DnsKeeper(DnsSystem system);
    // 0 when something was set or restored, 1 otherwise (no body, nothing to set, a failure).
    int apply(const std::optional<DnsRequest>& request);
    // Put back what the saved values say; false when the file could not be read or written
    // (the saved values then stay for the next try).
    bool restore_dns();
    bool restore_wins();

  private:
    bool restore_dns_locked();
    bool restore_file_locked();
    bool restore_links_locked();
    bool restore_wins_locked();
    bool set_dns(std::string_view text);
    bool set_file_servers(const std::string& list);
    bool set_link_servers(platform::ResolvedBus& bus, const std::string& list);
    bool set_wins(const std::string& adapter, std::uint32_t primary, std::uint32_t secondary);
    void netbios_step();

    DnsSystem system_;
    std::mutex lock_;  // requests, and the restore at the end of the process
};

// Registry places.
inline constexpr std::string_view kIpConfigKey = "Software\\Korvell\\DudodaVIZ\\IpConfig";
inline constexpr std::string_view kNetbtParameters = "System\\CurrentControlSet\\Services\\NetBT\\Parameters";
std::string netbt_interface_key(std::string_view adapter);
std::string saved_adapter_key(std::string_view adapter);

}  // namespace korvell::vantaroute
