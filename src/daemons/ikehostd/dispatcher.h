// The IKE sockets and the dispatcher between them and the exchange workers: one socket per local
// address and one on the any-address, a receive thread that files each datagram in the slot of
// its peer, a send thread that sends what workers queue, and the fixed slots themselves. Every
// wait sleeps until what it waits for changes (or its time is up): an idle daemon wakes for
// nothing here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "lib/libuser/qovl_msg.h"
#include "messages/catalogue.h"
#include "platform/descriptor.h"
#include "platform/wait_set.h"

namespace korvell::ikehostd {

inline constexpr std::size_t kDatagramMax = 1600;
inline constexpr std::size_t kReceiveBufferSize = 8192;
inline constexpr std::uint16_t kAutoPortFirst = 49152;
inline constexpr std::uint16_t kAutoPortLast = 50150;
inline constexpr std::size_t kAddressesMax = 256;
inline constexpr std::uint8_t kNatKeepAlive = 0xFF;

enum class SlotState : std::uint32_t { Free = 0, Opened = 1, Carrying = 2 };

struct DatagramBuffer {
    std::uint32_t length = 0;  // 0: empty
    std::array<std::uint8_t, kDatagramMax> data{};
};

struct DispatchSlot {
    SlotState state = SlotState::Free;
    std::uint32_t peer_address = 0;  // host order
    std::uint16_t peer_port = 0;     // host order
    int socket = -1;
    std::uint32_t next = 0;
    std::array<DatagramBuffer, 2> received;
    DatagramBuffer send;
    std::atomic<std::uint32_t> cancel{0};
    std::uint32_t local = 0;  // host order; 0 for the any-address socket
};

// What the dispatcher needs of the rest of the daemon.
struct DispatcherHost {
    std::function<bool()> running;          // the daemon state is 2
    std::function<bool()> serving_request;  // peer-started exchanges are refused meanwhile
    std::function<bool()> aborted;          // Exit or Cancel: waits end at once
    // Starts a worker for a slot that a datagram opened; false when it cannot start.
    std::function<bool(int slot)> start_worker;
    // This system's IPv4 addresses, host order; nothing when they cannot be read.
    std::function<std::optional<std::vector<std::uint32_t>>()> addresses;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Starts the receive or the send thread; throws std::system_error when none can be had.
    std::function<std::thread(std::function<void()>)> thread;
};

class Dispatcher {
  public:
    Dispatcher(std::size_t slots, DispatcherHost host);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The port comes from `client_port` (0: automatic, the chosen port is written back).
    int open_sockets(bool rescan, std::uint16_t& client_port);
    int producer(std::span<const std::uint8_t> datagram, int socket, std::uint32_t local,
                 std::uint32_t peer_address, std::uint16_t peer_port, bool& fresh);
    int open_slot(std::uint32_t address, std::uint16_t port, int attempts = kOpenAttempts);
    void cancel_peer(std::uint32_t address);
    int release(int slot, bool force);
    int send(int slot, int wait_seconds, std::span<const std::uint8_t> data);
    int read(int slot, int wait_seconds, std::span<std::uint8_t> buffer);
    int select_read(int slot, int wait_seconds);
    int slot_addresses(int slot, std::uint32_t& local, std::uint32_t& peer, std::uint16_t& peer_port);
    bool address_disappeared(std::uint32_t address) const;
    std::uint16_t port() const { return port_; }
    std::size_t size() const { return slots_.size(); }
    // Ends the threads and closes the sockets.
    void stop();

    static constexpr int kOpenAttempts = 24;
    // For a message that is sent only when the peer's slot is free now, never waited for.
    static constexpr int kOneAttempt = 1;
    std::atomic<int> debug{0};

  private:
    // Events only a debug level shows.
    void note(msg::Id id, std::initializer_list<user::qovl_param> params = {}) const;
    void receive_loop();
    void send_loop();
    void close_sockets();
    // Sets the rebuilding flag and wakes the threads and waits that look at it.
    void begin_rebuild();
    bool send_waiting() const;
    // The receive and send threads over the new sockets: false, with the sockets closed, when
    // either cannot start.
    bool start_threads();
    bool has_data(const DispatchSlot& s) const { return s.received[0].length || s.received[1].length; }
    // Slot ownership changes under the producer mutex; the fields that the send thread reads
    // (state, socket, peer, send buffer) change under the consumer mutex as well, taken second.
    void empty(DispatchSlot& s);
    void hand_over(DispatchSlot& s, SlotState state, int socket, std::uint32_t local,
                   std::uint32_t peer_address, std::uint16_t peer_port);

    DispatcherHost host_;
    std::vector<DispatchSlot> slots_;
    mutable std::mutex producer_, consumer_, sender_;
    // A datagram filed (under the producer mutex); a send buffer filled or emptied, or the
    // rebuilding flag set (under the consumer mutex).
    std::condition_variable received_, consumer_changed_;
    // Readable once the rebuilding flag is set: the receive thread's select ends at once.
    platform::Wakeup rebuild_wake_;
    struct Socket {
        platform::UniqueFd fd;
        std::uint32_t local = 0;
    };
    std::vector<Socket> sockets_;
    std::vector<std::uint32_t> addresses_, disappeared_;
    std::atomic<bool> rebuilding_{true};
    int last_slot_ = -1;
    bool first_call_ = true;
    std::uint16_t port_ = 0;
    std::thread receiver_, sender_thread_;
};

}  // namespace korvell::ikehostd
