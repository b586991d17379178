// A stand-in for a cluster's control daemon: answers registrations, node-state queries and
// polls as the command channel's datagrams give them, and sends node notifications.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/libvpnapi/gorvak.h"
#include "platform/descriptor.h"
#include "platform/socket.h"

namespace korvell::vpnapi::testing {

class GorvakStandIn {
  public:
    // What a reply to a request should be; nothing: no reply at all.
    using Replies = std::vector<std::vector<std::uint8_t>>;
    using Answer = std::function<Replies(const GorvakMessage& request)>;

    // Bound to 127.0.0.1 on `port` (0: a port the system chooses).
    explicit GorvakStandIn(std::uint16_t port = 0)
        : socket_(platform::udp_bind({htonl(INADDR_LOOPBACK), htons(port)})) {
        bound_ = static_cast<bool>(socket_);
        if (const auto self = platform::local_endpoint(socket_.get()))
            port_ = ntohs(self->port);
        thread_ = std::thread([this] { run(); });
    }
    ~GorvakStandIn() {
        stop_ = true;
        thread_.join();
    }

    bool bound() const { return bound_; }
    // The channel's configured port: one below the one it sends to.
    std::uint16_t channel_port() const { return static_cast<std::uint16_t>(port_ - 1); }

    void set_state(std::uint32_t node, std::int32_t state) {
        std::lock_guard hold(lock_);
        states_[node] = state;
    }
    void set_instance(std::uint32_t instance) {
        std::lock_guard hold(lock_);
        instance_ = instance;
    }
    // Replaces the standard answers.
    void set_answer(Answer answer) {
        std::lock_guard hold(lock_);
        answer_ = std::move(answer);
    }
    std::vector<GorvakMessage> requests() {
        std::lock_guard hold(lock_);
        return requests_;
    }
    // Sends a notification to every registration that asked for notifications.
    void notify(std::uint32_t node, std::int32_t state) {
        std::vector<std::pair<std::uint32_t, std::uint16_t>> to;
        {
            std::lock_guard hold(lock_);
            states_[node] = state;
            to = registrations_;
        }
        for (const auto& [handle, port] : to) {
            GorvakMessage m;
            m.target = handle;
            m.command = kNodeNotify;
            m.data = pair(node, state);
            send(*gorvak_encode(m), port);
        }
    }

    static std::vector<std::uint8_t> pair(std::uint32_t node, std::int32_t state) {
        std::vector<std::uint8_t> bytes(8);
        wire::store(bytes, 0, wire::le32(node));
        wire::store(bytes, 4, wire::le32(static_cast<std::uint32_t>(state)));
        return bytes;
    }

    // The standard reply to a request.
    std::vector<std::uint8_t> standard(const GorvakMessage& request) {
        GorvakMessage reply;
        reply.sequence = request.sequence;
        std::lock_guard hold(lock_);
        switch (request.command & 0xFFFF) {
            case gorvak_cmd::Register:
                reply.target = ++handles_;
                if ((request.command & kNotifyFlags) != 0)
                    registrations_.push_back({reply.target, static_cast<std::uint16_t>(request.status)});
                break;
            case gorvak_cmd::NodeState: {
                const auto node = wire::load<wire::le32>(request.data, 0);
                const auto it = node ? states_.find(*node) : states_.end();
                reply.status = it != states_.end() ? static_cast<std::uint32_t>(it->second) : 0;
                break;
            }
            case gorvak_cmd::Poll:
                reply.target = instance_;
                for (const auto& [node, state] : states_) {
                    const auto bytes = pair(node, state);
                    reply.data.insert(reply.data.end(), bytes.begin(), bytes.end());
                }
                break;
            default:
                reply.status = 0;
                break;
        }
        return *gorvak_encode(reply);
    }

  private:
    void send(const std::vector<std::uint8_t>& bytes, std::uint16_t port) {
        platform::send_to(socket_.get(), bytes, {htonl(INADDR_LOOPBACK), htons(port)});
    }

    void run() {
        // Short waits, so that the destructor's stop is seen soon.
        constexpr std::chrono::milliseconds kStopCheck{20};
        std::vector<std::uint8_t> buffer(kGorvakDatagram);
        while (!stop_) {
            if (platform::wait_readable(socket_.get(), kStopCheck) != platform::Readiness::Ready)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            const auto request = gorvak_decode(wire::Bytes(buffer.data(), static_cast<std::size_t>(n)));
            if (!request)
                continue;
            Answer answer;
            {
                std::lock_guard hold(lock_);
                requests_.push_back(*request);
                answer = answer_;
            }
            const auto replies = answer ? answer(*request) : Replies{standard(*request)};
            for (const auto& reply : replies)
                send(reply, ntohs(from.sin_port));
        }
    }

    platform::UniqueFd socket_;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<std::uint32_t, std::int32_t> states_;
    std::uint32_t instance_ = 1;
    std::uint32_t handles_ = 100;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> registrations_;
    std::vector<GorvakMessage> requests_;
    Answer answer_;
    std::thread thread_;
};

}  // namespace korvell::vpnapi::testing
