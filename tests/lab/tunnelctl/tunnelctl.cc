// Speaks to tunmgrd for a lab test, with the install directory of VURIROZOD:
//
//   lab_tunnelctl add ID LINE [OPTION...]     Add a tunnel from a vpn.cf line (keys sealed by its store)
//   lab_tunnelctl update ID LINE [OPTION...]  Update it, the same way
//   lab_tunnelctl delete ID                   Delete it
//   lab_tunnelctl reconfig                    Reconfig, as the API library sends it
//   lab_tunnelctl owner                       stands in for statictund: prints "request TYPE ID" for
//                                             every request it is sent and answers each
//
// OPTIONs change what vpn.cf cannot say: compress=ALG (2 Deflate, 3 LZS) and cpi=N for IPComp on
// both directions, mode=2 for UDP encapsulation (tunmgrd sets the ports), flags=HEX to set
// record flags. The answer's status is printed ("status N") and is the exit code.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/libuser/daemon.h"
#include "lib/libvpn/tunnel_record.h"
#include "lib/libvpn/vpncf.h"
#include "lib/libvpnapi/channel.h"

namespace {

using namespace korvell;
using vpnapi::ConnHandle;
using vpnapi::MessageType;

constexpr std::uint32_t kTunmgrd = 3;
constexpr std::uint32_t kStatictund = 5;
constexpr std::uint32_t kApiLibrary = 9;
constexpr int kTimeout = 30;
constexpr std::uint16_t kCompressionFlag = 256;

int fail(const char* text) {
    std::fprintf(stderr, "lab_tunnelctl: %s\n", text);
    return 2;
}

bool apply(vpn::Tunnel& tunnel, std::string_view option) {
    const auto eq = option.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string key(option.substr(0, eq));
    const std::string value(option.substr(eq + 1));
    const unsigned long number = std::strtoul(value.c_str(), nullptr, 0);
    auto& r = tunnel.record;
    if (key == "compress" || key == "cpi") {
        for (auto& sa : r.sa) {
            if (key == "compress") {
                sa.compression = static_cast<std::uint16_t>(number);
                sa.tunnel_type = static_cast<std::uint16_t>(sa.tunnel_type | kCompressionFlag);
            } else {
                sa.cpi = static_cast<std::uint16_t>(number);
            }
        }
    } else if (key == "mode") {
        // 2 is UDP encapsulation; tunmgrd fills in both ports.
        r.mode = static_cast<std::uint16_t>(number);
    } else if (key == "flags") {
        r.flags = r.flags | static_cast<std::uint32_t>(number);
    } else {
        return false;
    }
    return true;
}

int send_tunnel(bool add, int argc, char** argv) {
    if (argc < 4)
        return fail("add and update need an id and a vpn.cf line");
    const auto id = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    auto tunnel = vpn::vpncf_parse_line(argv[3], 1, 0);
    if (!tunnel)
        return fail("the vpn.cf line makes no tunnel");
    tunnel->record.tunnel_id = id;
    tunnel->record.flags = tunnel->record.flags | vpn::flag::OwnedHere;
    for (int i = 4; i < argc; ++i)
        if (!apply(*tunnel, argv[i]))
            return fail("unknown option");
    vpnapi::vpncomm_reset(kStatictund);
    if (vpnapi::vpncomm_init_ports() != 1)
        return fail("no port table");
    ConnHandle conn;
    const int sent = add ? vpnapi::vpncomm_send_add(&conn, kTunmgrd, id, *tunnel, kTimeout, false)
                         : vpnapi::vpncomm_send_update(&conn, kTunmgrd, id, *tunnel, kTimeout, false);
    const int status = sent == vpnapi::kOk ? vpnapi::vpncomm_response_status(conn.get()) : 100 + sent;
    vpnapi::vpncomm_free(conn, true);
    std::printf("status %d\n", status);
    return status;
}

int send_simple(std::uint32_t own_id, int argc, char** argv) {
    vpnapi::vpncomm_reset(own_id);
    if (vpnapi::vpncomm_init_ports() != 1)
        return fail("no port table");
    ConnHandle conn;
    const std::string_view what = argv[1];
    int sent = vpnapi::kOk;
    if (what == "delete") {
        if (argc < 3)
            return fail("delete needs an id");
        const auto id = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
        sent = vpnapi::vpncomm_send_delete(&conn, kTunmgrd, id, kTimeout, false);
    } else if (what == "reconfig") {
        sent = vpnapi::vpncomm_send_reconfig(&conn, kTunmgrd, kTimeout, false);
    }
    const int status = sent == vpnapi::kOk ? vpnapi::vpncomm_response_status(conn.get()) : 100 + sent;
    vpnapi::vpncomm_free(conn, true);
    std::printf("status %d\n", status);
    return status;
}

void answer_requests(ConnHandle conn) {
    int status = vpnapi::kReceiveFailed;
    vpnapi::vpncomm_receive_first(conn.get(), kTimeout, status);
    while (status == vpnapi::kMessage && vpnapi::vpncomm_msg_has_header(conn.get())) {
        const std::uint32_t type = vpnapi::vpncomm_msg_type(conn.get());
        const std::uint32_t id = vpnapi::vpncomm_msg_tunnel_id(conn.get());
        std::printf("request %u 0x%08x\n", type, id);
        std::fflush(stdout);
        vpnapi::vpncomm_send_response(&conn, vpnapi::vpncomm_msg_sender(conn.get()),
                                      static_cast<MessageType>(type + 1), id, vpnapi::kStatusSuccess,
                                      kTimeout, false);
        vpnapi::vpncomm_receive(conn.get(), kTimeout, status);
    }
    vpnapi::vpncomm_free(conn, true);
}

int owner() {
    vpnapi::vpncomm_reset(kStatictund);
    vpnapi::ListenRow row;
    row.peer = kTunmgrd;
    row.handler = answer_requests;
    vpnapi::channel().listen.push_back(std::move(row));
    if (vpnapi::vpncomm_init() != 1)
        return fail("cannot listen on statictund's port");
    std::printf("listening\n");
    std::fflush(stdout);
    vpnapi::vpncomm_server_loop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return fail("no command");
    korvell::user::initlibuser();
    const std::string_view what = argv[1];
    if (what == "add" || what == "update")
        return send_tunnel(what == "add", argc, argv);
    if (what == "delete")
        return send_simple(kStatictund, argc, argv);
    if (what == "reconfig")
        return send_simple(kApiLibrary, argc, argv);
    if (what == "owner")
        return owner();
    return fail("unknown command");
}
