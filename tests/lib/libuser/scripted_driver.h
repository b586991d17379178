// A driver on the device sockets of the test's install directory that answers every request
// by the test's script and keeps what it saw, for the tests of what goes to the driver.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/libuser/drvdev.h"
#include "platform/device.h"

namespace korvell::user::test {

// One request as the driver received it.
struct Seen {
    std::string device;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t output_length;
    platform::DeviceOp op = platform::DeviceOp::Control;
};

// The driver's status and output for a request.
struct Answer {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> output;
};

// A driver that answers every control request by the test's script and keeps what it saw.
class ScriptedDriver {
  public:
    using Script = std::function<Answer(const Seen&)>;

    explicit ScriptedDriver(Script script) : script_(std::move(script)) {
        for (const char* name : {"VpnIoctl", "VpnPacket"}) {
            auto listener = platform::DeviceListener::listen(driver_device_path(name), 0600);
            if (listener)
                listeners_.emplace_back(name, std::move(*listener));
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDriver() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
    }

    std::vector<Seen> seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    int opens() const { return opens_.load(); }

  private:
    void serve() {
        std::vector<std::pair<std::string, platform::DeviceSession>> sessions;
        for (;;) {
            std::vector<pollfd> polled{{wake_, POLLIN, 0}};
            for (auto& [name, listener] : listeners_)
                polled.push_back({listener.fd(), POLLIN, 0});
            for (auto& [name, session] : sessions)
                polled.push_back({session.fd(), POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) < 0 || polled[0].revents != 0)
                return;
            for (std::size_t i = 0; i < listeners_.size(); ++i) {
                if (polled[1 + i].revents == 0)
                    continue;
                if (auto session = listeners_[i].second.accept(); session && session->answer_open(0)) {
                    ++opens_;
                    sessions.emplace_back(listeners_[i].first, std::move(*session));
                }
            }
            const std::size_t first = 1 + listeners_.size();
            for (std::size_t i = first; i < polled.size(); ++i) {
                if (polled[i].revents == 0)
                    continue;
                auto& [name, session] = sessions[i - first];
                const auto request = session.receive();
                if (!request) {
                    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i - first));
                    break;  // the indices moved; poll again
                }
                Seen what{name,
                          request->code,
                          {request->input.begin(), request->input.end()},
                          request->output_length,
                          request->op};
                {
                    std::lock_guard guard(lock_);
                    seen_.push_back(what);
                }
                const Answer answer = script_(what);
                session.reply(answer.status, answer.output, request->output_length);
            }
        }
    }

    Script script_;
    std::vector<std::pair<std::string, platform::DeviceListener>> listeners_;
    int wake_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::vector<Seen> seen_;
    std::atomic<int> opens_{0};
};

}  // namespace korvell::user::test
