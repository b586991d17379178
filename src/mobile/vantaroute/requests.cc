#include "mobile/vantaroute/requests.h"

#include "mobile/vantaroute/texts.h"

namespace korvell::vantaroute {

using vpnapi::MessageType;

Served serve_request(Daemon& daemon, std::uint32_t type, wire::Bytes body, bool has_body) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::AdapterChanges:
            return {MessageType::AdapterChangesResponse, vpnapi::kStatusSuccess};
        case MessageType::UpdateDns: {
            const auto request = has_body ? parse_dns_body(body) : std::nullopt;
            return {MessageType::UpdateDnsResponse, static_cast<std::uint8_t>(daemon.dns.apply(request))};
        }
        case MessageType::Route: {
            const auto request = has_body ? parse_route_body(body) : std::nullopt;
            if (!request) {
                log_text(Text::MissingRoute);
                return {MessageType::RouteResponse, vpnapi::kStatusFailure};
            }
            if (daemon.debug)
                log_insert(Text::ExecutingCommand, route_command_text(*request));
            const int result = daemon.routes.run(*request);
            return {MessageType::RouteResponse,
                    result == 0 ? vpnapi::kStatusSuccess : vpnapi::kStatusFailure};
        }
        default:
            log_number(Text::InvalidCommand, static_cast<long>(type));
            return {};
    }
}

void DispatchApiRequest(Daemon& daemon, vpnapi::ConnHandle conn) {
    int status = vpnapi::kReceiveFailed;
    vpnapi::vpncomm_receive_first(conn.get(), kReceiveTimeout, status);
    while (status == vpnapi::kMessage && vpnapi::vpncomm_msg_has_header(conn.get())) {
        const auto body = vpnapi::vpncomm_msg_body(conn.get());
        const auto served = serve_request(daemon, vpnapi::vpncomm_msg_type(conn.get()), body, !body.empty());
        if (served.response)
            vpnapi::vpncomm_send_response(&conn, vpnapi::vpncomm_msg_sender(conn.get()), *served.response, 0,
                                          served.status, kReplyTimeout, false);
        status = vpnapi::kReceiveFailed;
        vpnapi::vpncomm_receive(conn.get(), kReceiveTimeout, status);
    }
    vpnapi::vpncomm_free(conn, true);
}

}  // namespace korvell::vantaroute
