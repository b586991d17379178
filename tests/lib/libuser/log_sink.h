// A stand-in for the log service: a loopback listener on a port of the system's choosing, to
// which the library's log port is pointed, and a reader of whole messages from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/libuser/event.h"
#include "platform/socket.h"

namespace korvell::user::testing {

inline std::atomic<int> g_sink_port{0};

inline int sink_port_source(const char* /*key*/, int /*fallback*/) {
    return g_sink_port;
}

class LogSink {
  public:
    LogSink() {
        listener_ = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 16);
        const auto local = platform::local_endpoint(listener_.get());
        g_sink_port = ntohs(local->port);
        msgIPC_set_port_source(sink_port_source);
        qovl_close();
    }
    ~LogSink() {
        qovl_close();
        msgIPC_set_port_source(nullptr);
    }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    int port() const { return g_sink_port; }
    // Stops listening, so that connections are refused.
    void stop() { listener_.reset(), peer_.reset(); }
    // Closes the accepted connection, as a log service that ends would.
    void drop_peer() { peer_.reset(); }

    // The next whole message, accepting the connection first when none is open.
    std::optional<std::vector<std::uint8_t>> next(
        std::chrono::milliseconds patience = std::chrono::seconds(5)) {
        if (!peer_) {
            if (platform::wait_readable(listener_.get(), patience) != platform::Readiness::Ready)
                return std::nullopt;
            peer_ = platform::accept_connection(listener_.get());
        }
        std::vector<std::uint8_t> message(4);
        if (!read_exactly(message, 0, patience))
            return std::nullopt;
        const std::uint32_t length = message[0] | message[1] << 8 | message[2] << 16 | message[3] << 24;
        if (length < 4)
            return std::nullopt;
        message.resize(length);
        if (!read_exactly(message, 4, patience))
            return std::nullopt;
        return message;
    }

    // True when nothing arrives within the patience.
    bool quiet(std::chrono::milliseconds patience) {
        if (peer_)
            return platform::wait_readable(peer_.get(), patience) != platform::Readiness::Ready;
        return platform::wait_readable(listener_.get(), patience) != platform::Readiness::Ready;
    }

  private:
    bool read_exactly(std::vector<std::uint8_t>& into, std::size_t from, std::chrono::milliseconds patience) {
        while (from < into.size()) {
            if (platform::wait_readable(peer_.get(), patience) != platform::Readiness::Ready)
                return false;
            const long got = platform::receive_some(peer_.get(), std::span(into).subspan(from));
            if (got <= 0)
                return false;
            from += static_cast<std::size_t>(got);
        }
        return true;
    }

    platform::UniqueFd listener_;
    platform::UniqueFd peer_;
};

}  // namespace korvell::user::testing
