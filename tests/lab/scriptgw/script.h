// What the scripted gateway plays: a small text file, one directive a line, '#' for comments.
//
//   psk TEXT                   pre-shared key of the client (aggressive mode)
//   profile PATH PASSWORD      the gateway's PKCS#12 profile (main mode with certificates)
//   address A                  the gateway's own address (default 192.0.2.1)
//   id KIND:VALUE              the gateway's identity (ip:, fqdn:, keyid:, dn:)
//   peer KIND:VALUE            the client's identity, under which its key is kept
//   vendor TEXT...             the vendor text sent in phase 1; "vendor none" sends none
//   protect NET/BITS           a network behind the gateway; quick modes for it, or for a pushed
//                              tunnel's network, are answered (with neither, every one is)
//   xauth accept|refuse|silent|check [USER PASSWORD...]
//                              after phase 1, ask for name and password in one request, then
//                              accept, refuse, say nothing, or accept only USER and PASSWORD (the
//                              rest of the line; USER is not compared when no name is asked)
//   xauth-type N               the XAUTH-TYPE of the request (default 1, generic)
//   xauth-ask ITEM...          what the request asks: name, password, passcode (default name password)
//   xauth-challenge TEXT...    the challenge the request carries (XAUTH-CHALLENGE), e.g. "S/Key 99 seed"
//   xauth-wait SECONDS         how long the request waits for the user's answer, resent meanwhile
//                              (default: four resends)
//   dns A [B]  wins A [B]  setting N  threshold N
//                              pushed settings, answered to the client's request
//   tunnel NET/BITS [esp=3des|des|aes|null] [hash=sha1|md5] [pfs=GROUP] [mode=tunnel|transport]
//          [filter=N] [life=MIN] [volume=KB] [idle=MIN]
//   filter allow|deny NUMBER PROTOCOL SRCLOW-SRCHIGH DSTLOW-DSTHIGH
//                              pushed tunnels and filters
//   per-reply N                entries of each list in one answer (default: what fits 1024 bytes)
//   nat none|translated        the view reported to the client's NAT request
//   nat-ask                    after phase 1, ask the client for its own view
//   probe answer|ignore        whether the client's probe is echoed (default answer)
//   probe-send                 after phase 1, probe the client
//   notify suspended|disconnected
//                              after phase 1 (or after the first quick mode with "notify-after quick"),
//                              send the private notify
//   notify-after phase1|quick
//   datapath                   hand each negotiated tunnel to the tunnel daemon of this namespace
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::scriptgw {

struct Network {
    std::uint32_t address = 0;  // host order
    std::uint32_t mask = 0;
    bool contains(std::uint32_t host) const { return (host & mask) == address; }
};

enum class XauthPlay { None, Accept, Refuse, Silent, Check };
enum class NatPlay { None, Translated };
enum class NotifyPlay : std::uint16_t { None = 0, Disconnected = 32769, Suspended = 32770 };

struct PushedTunnel {
    Network network;
    std::uint8_t mode = 1;  // 1 tunnel, 2 transport
    bool ah = false;
    bool esp = true;
    std::uint8_t cipher = 5;  // codes of the policy files: DES 1, 3DES 5, AES128 10, none 0
    std::uint8_t hash = 2;    // MD5 1, SHA1 2
    std::uint8_t pfs_group = 0;
    std::uint32_t filter = 0;
    std::uint32_t life = 60;
    std::uint32_t volume = 0;
    std::uint32_t idle = 0;
};

struct PushedFilter {
    std::uint16_t action = 1;  // 1 allow, 0 deny
    std::uint16_t number = 0;
    std::uint16_t source_low = 0, source_high = 0xFFFF;
    std::uint16_t destination_low = 0, destination_high = 0xFFFF;
    std::uint16_t protocol = 0;
    std::uint16_t protocol_flags = 0;
};

struct Script {
    std::string psk;
    std::string profile, profile_password;
    std::uint32_t address = 0xC0000201;  // 192.0.2.1
    std::string id = "ip:192.0.2.1";
    std::string peer = "fqdn:client.example";
    std::optional<std::string> vendor = "Tervane Velamax Server [V8.1]";
    std::vector<Network> protect;
    XauthPlay xauth = XauthPlay::None;
    std::string xauth_user, xauth_password;
    std::uint16_t xauth_type = 1;
    bool ask_name = true, ask_password = true, ask_passcode = false;
    std::string xauth_challenge;           // empty: none sent
    std::uint16_t xauth_wait_seconds = 0;  // 0: the usual resends
    std::vector<std::uint32_t> dns, wins;  // host order
    std::optional<std::uint32_t> setting, threshold;
    std::vector<PushedTunnel> tunnels;
    std::vector<PushedFilter> filters;
    std::size_t per_reply = 0;  // 0: as many as fit
    NatPlay nat = NatPlay::None;
    bool nat_ask = false;
    bool probe_answer = true;
    bool probe_send = false;
    NotifyPlay notify = NotifyPlay::None;
    bool notify_after_quick = false;
    bool datapath = false;
};

// The script of a text; nothing, with the line's number and text in `error`, for a bad line.
std::optional<Script> parse_script(std::string_view text, std::string& error);

std::optional<Network> parse_network(std::string_view text);
std::optional<std::uint32_t> parse_address(std::string_view text);
// Dotted text of a host-order address.
std::string dotted(std::uint32_t address_host_order);

}  // namespace korvell::scriptgw
