#include "daemons/ikehostd/dispatcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using namespace std::chrono_literals;
using vpn::report;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr int kFailedPassesMax = 5;
// How often a worker waiting for a datagram looks at the abort flag.
constexpr auto kAbortPoll = 50ms;
constexpr int kSelectSocketsMax = 64;

bool set_reuse(int fd, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0;
}

int bind_to(int fd, std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

platform::UniqueFd udp() {
    return platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

}  // namespace

void Dispatcher::note(msg::Id id, std::initializer_list<user::qovl_param> params) const {
    if (debug)
        report(id, params);
}

Dispatcher::Dispatcher(std::size_t slots, DispatcherHost host) : host_(std::move(host)), slots_(slots) {
    if (!host_.sleep)
        host_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!host_.thread)
        host_.thread = [](std::function<void()> f) { return std::thread(std::move(f)); };
}

Dispatcher::~Dispatcher() {
    stop();
}

void Dispatcher::begin_rebuild() {
    rebuilding_ = true;
    rebuild_wake_.signal();
    // Taken once, so that a thread between its look at the flag and its wait is not missed.
    { std::lock_guard consumer(consumer_); }
    consumer_changed_.notify_all();
}

void Dispatcher::stop() {
    begin_rebuild();
    if (receiver_.joinable())
        receiver_.join();
    if (sender_thread_.joinable())
        sender_thread_.join();
    close_sockets();
}

void Dispatcher::close_sockets() {
    std::lock_guard guard(producer_);
    sockets_.clear();
}

int Dispatcher::open_sockets(bool rescan, std::uint16_t& client_port) {
    bool automatic = false;
    if (client_port == 0) {
        client_port = kAutoPortFirst;
        automatic = true;
    }
    report(first_call_ ? event::IkeSocketsOpening : event::IkeSocketsRescan);
    first_call_ = false;

    auto read = [&]() -> std::optional<std::vector<std::uint32_t>> { return host_.addresses(); };
    auto list = read();
    if (!list) {
        report(event::IkeNoAddressList);
        return -1;
    }
    auto changed = [&](const std::vector<std::uint32_t>& now) {
        if (now.size() != addresses_.size())
            return true;
        return std::ranges::any_of(
            now, [&](std::uint32_t a) { return std::ranges::find(addresses_, a) == addresses_.end(); });
    };
    bool change = changed(*list);
    if (!change && rescan) {
        host_.sleep(1s);
        if (auto again = read()) {
            list = std::move(again);
            change = changed(*list);
        }
    }
    // An unchanged list is set up again while no socket is open: the last set-up failed, or
    // found the loopback address alone. Only a new list is reported as a change.
    if (!change && !sockets_.empty()) {
        if (rescan)
            report(event::IkeAddressesUnchanged);
        return 0;
    }
    if (change && !addresses_.empty())
        report(event::IkeAddressesChanged);
    {
        // What the policy sweep drops; the sockets of these addresses close with the others below.
        std::lock_guard guard(producer_);
        disappeared_.clear();
        for (std::uint32_t old : addresses_)
            if (std::ranges::find(*list, old) == list->end())
                disappeared_.push_back(old);
    }
    if (list->size() > kAddressesMax) {
        report(event::IkeTooManyAddresses);
        list->resize(kAddressesMax);
    }
    addresses_ = *list;

    // The old threads end when they see the flag.
    begin_rebuild();
    if (receiver_.joinable())
        receiver_.join();
    if (sender_thread_.joinable())
        sender_thread_.join();

    for (int failed_passes = 0;;) {
        close_sockets();
        host_.sleep(1s);
        if (addresses_.size() == 1 && addresses_[0] == kLoopback)
            return 0;  // no IKE traffic until the next set-up
        std::vector<Socket> opened;
        bool restart = false;
        for (std::uint32_t address : addresses_) {
            if (address == kLoopback)
                continue;
            auto fd = udp();
            if (!fd) {
                report(event::IkeSocketFailed, {arg::error_number(param::Slot1, errno)});
                continue;
            }
            if (!set_reuse(fd.get(), false)) {
                report(event::IkeSocketOptionFailed, {arg::error_number(param::Slot1, errno)});
                continue;
            }
            if (bind_to(fd.get(), address, client_port) != 0) {
                const int error = errno;
                if (automatic && client_port < kAutoPortLast) {
                    ++client_port;
                    restart = true;
                    break;
                }
                report(event::IkeBindFailed,
                       {arg::integer(param::Slot1, fd.get()), arg::error_number(param::Slot2, error)});
                continue;
            }
            opened.push_back({std::move(fd), address});
        }
        if (restart)
            continue;
        if (opened.empty()) {
            report(event::IkeNoAddressSocket);
            if (++failed_passes >= kFailedPassesMax) {
                report(event::IkeNoSockets);
                return -1;
            }
            host_.sleep(2s);
            continue;
        }
        // Linux refuses the any-address bind beside the per-address ones unless every socket
        // of the port carries SO_REUSEADDR while it is bound; it is turned off again after.
        for (auto& s : opened)
            set_reuse(s.fd.get(), true);
        auto any = udp();
        if (!any || !set_reuse(any.get(), true)) {
            report(event::IkeSocketOptionFailed, {arg::error_number(param::Slot1, errno)});
            return -1;
        }
        if (bind_to(any.get(), INADDR_ANY, client_port) != 0) {
            const int error = errno;
            if (automatic && client_port < kAutoPortLast) {
                ++client_port;
                continue;
            }
            report(event::IkeBindFailed,
                   {arg::integer(param::Slot1, any.get()), arg::error_number(param::Slot2, error)});
            return -1;
        }
        {
            std::lock_guard guard(producer_);
            sockets_.push_back({std::move(any), 0});
            for (auto& s : opened)
                sockets_.push_back(std::move(s));
            for (auto& s : sockets_)
                set_reuse(s.fd.get(), false);
            std::lock_guard consumer(consumer_);
            for (auto& slot : slots_) {
                slot.state = SlotState::Free;
                slot.received[0].length = slot.received[1].length = slot.send.length = 0;
                slot.cancel = 0;
            }
            last_slot_ = -1;
        }
        // Senders and releases of the freed slots look again.
        consumer_changed_.notify_all();
        break;
    }
    port_ = client_port;
    rebuild_wake_.clear();
    rebuilding_ = false;
    return start_threads() ? 0 : -1;
}

bool Dispatcher::start_threads() {
    msg::Id failed = event::IkeReceiveThreadFailed;
    try {
        receiver_ = host_.thread([this] { receive_loop(); });
        failed = event::IkeSendThreadFailed;
        sender_thread_ = host_.thread([this] { send_loop(); });
        return true;
    } catch (const std::system_error&) {
        report(failed);
    }
    // Without either thread no exchange could run: the sockets go until the next set-up.
    begin_rebuild();
    if (receiver_.joinable())
        receiver_.join();
    close_sockets();
    return false;
}

bool Dispatcher::address_disappeared(std::uint32_t address) const {
    std::lock_guard guard(producer_);
    return std::ranges::find(disappeared_, address) != disappeared_.end();
}

void Dispatcher::receive_loop() {
    while (!rebuilding_ && !host_.running())
        host_.sleep(1s);
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    while (!rebuilding_) {
        fd_set readable;
        FD_ZERO(&readable);
        // A wake-up that could not be made (no descriptor left) leaves the select a time limit,
        // so that it still looks at the rebuild flag every second.
        const bool wakeable = rebuild_wake_.valid();
        int highest = -1;
        if (wakeable) {
            FD_SET(rebuild_wake_.fd(), &readable);
            highest = rebuild_wake_.fd();
        }
        std::vector<std::pair<int, std::uint32_t>> watched;
        {
            std::lock_guard guard(producer_);
            for (auto& s : sockets_) {
                if (static_cast<int>(watched.size()) >= kSelectSocketsMax)
                    break;
                watched.emplace_back(s.fd.get(), s.local);
                FD_SET(s.fd.get(), &readable);
                highest = std::max(highest, s.fd.get());
            }
        }
        // No time limit otherwise: a rebuild wakes the select through its descriptor.
        timeval second{1, 0};
        const int n = ::select(highest + 1, &readable, nullptr, nullptr, wakeable ? nullptr : &second);
        if (rebuilding_)
            return;
        if (n < 0) {
            if (errno != EINTR)
                report(event::IkeSelectFailed, {arg::error_number(param::Slot1, errno)});
            continue;
        }
        for (auto [fd, local] : watched) {
            if (!FD_ISSET(fd, &readable))
                continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof(from);
            const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got < 0) {
                if (rebuilding_)
                    return;
                report(event::IkeReceiveFailed, {arg::error_number(param::Slot1, errno)});
                continue;
            }
            if (got == 1 && buffer[0] == kNatKeepAlive)
                continue;
            bool fresh = false;
            const int slot = producer(std::span(buffer.data(), static_cast<std::size_t>(got)), fd, local,
                                      ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), fresh);
            if (slot < 0 || !fresh)
                continue;
            if (host_.serving_request()) {
                release(slot, true);
                continue;
            }
            if (!host_.start_worker(slot)) {
                note(event::IkeWorkerStartFailed);
                release(slot, true);  // a slot without a worker would stay taken
            }
        }
    }
}

void Dispatcher::empty(DispatchSlot& s) {
    std::lock_guard consumer(consumer_);
    s.received[0].length = s.received[1].length = s.send.length = 0;
    s.next = 0;
}

void Dispatcher::hand_over(DispatchSlot& s, SlotState state, int socket, std::uint32_t local,
                           std::uint32_t peer_address, std::uint16_t peer_port) {
    std::lock_guard consumer(consumer_);
    s.socket = socket;
    s.local = local;
    s.peer_address = peer_address;
    s.peer_port = peer_port;
    s.state = state;
}

int Dispatcher::producer(std::span<const std::uint8_t> datagram, int socket, std::uint32_t local,
                         std::uint32_t peer_address, std::uint16_t peer_port, bool& fresh) {
    std::lock_guard guard(producer_);
    fresh = false;
    int index = -1;
    auto same_peer = [&](const DispatchSlot& s) {
        return s.state != SlotState::Free && s.peer_address == peer_address && s.peer_port == peer_port;
    };
    if (last_slot_ >= 0 && same_peer(slots_[last_slot_]) && slots_[last_slot_].local == local)
        index = last_slot_;
    if (index < 0)
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (same_peer(slots_[i])) {
                index = static_cast<int>(i);
                break;
            }
    if (index < 0) {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].state == SlotState::Free) {
                index = static_cast<int>(i);
                fresh = true;
                break;
            }
    }
    if (index < 0) {
        note(event::IkeNoFreeSlot, {arg::address(param::Slot1, htonl(peer_address))});
        return -1;
    }
    last_slot_ = index;
    if (datagram.size() > kDatagramMax) {
        report(event::IkeDatagramTooLong, {arg::integer(param::Slot1, static_cast<int>(datagram.size()))});
        if (fresh)
            fresh = false;  // nothing to work on: the slot stays free
        return -1;
    }
    auto& s = slots_[index];
    if (fresh)
        empty(s);
    if (s.received[0].length && s.received[1].length) {
        note(event::IkeSlotFull, {arg::address(param::Slot1, htonl(peer_address))});
        return index;
    }
    const std::uint32_t free = s.received[0].length ? 1 : 0;
    std::memcpy(s.received[free].data.data(), datagram.data(), datagram.size());
    s.received[free].length = static_cast<std::uint32_t>(datagram.size());
    if (!s.received[1 - free].length)
        s.next = free;
    if (s.state != SlotState::Carrying)
        hand_over(s, SlotState::Carrying, socket, local, peer_address, peer_port);
    s.cancel = 0;
    received_.notify_all();
    return index;
}

int Dispatcher::open_slot(std::uint32_t address, std::uint16_t port, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt)
            host_.sleep(1s);
        std::lock_guard guard(producer_);
        if (sockets_.empty())
            continue;
        bool busy = std::ranges::any_of(slots_, [&](const DispatchSlot& s) {
            return s.state != SlotState::Free && s.peer_address == address && s.peer_port == port;
        });
        if (busy)
            continue;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            auto& s = slots_[i];
            if (s.state != SlotState::Free)
                continue;
            empty(s);
            hand_over(s, SlotState::Opened, sockets_[0].fd.get(), 0, address, port);
            s.cancel = 0;
            return static_cast<int>(i);
        }
    }
    note(event::IkeNoSlotForPeer, {arg::address(param::Slot1, htonl(address))});
    return -1;
}

void Dispatcher::cancel_peer(std::uint32_t address) {
    std::lock_guard guard(producer_);
    std::lock_guard send_guard(sender_);
    for (auto& s : slots_)
        if (s.state != SlotState::Free && s.peer_address == address)
            s.cancel = 1;
}

int Dispatcher::release(int slot, bool force) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size())
        return 1;
    std::lock_guard guard(producer_);
    auto& s = slots_[slot];
    // The consumer mutex stays held from the last look to the release, so that the send thread
    // never sees the slot half freed.
    std::unique_lock consumer(consumer_);
    consumer_changed_.wait(consumer,
                           [&] { return !s.send.length || s.state == SlotState::Free || rebuilding_; });
    if (!force && has_data(s))
        return 0;
    if (has_data(s))
        note(event::IkeSlotReleasedWithData);
    s.state = SlotState::Free;
    s.received[0].length = s.received[1].length = s.send.length = 0;
    consumer.unlock();
    consumer_changed_.notify_all();
    if (last_slot_ == slot)
        last_slot_ = -1;
    return 1;
}

int Dispatcher::send(int slot, int wait_seconds, std::span<const std::uint8_t> data) {
    auto& s = slots_[slot];
    if (s.cancel)
        return -1;
    if (data.size() > kDatagramMax) {
        report(event::IkeDatagramTooLong, {arg::integer(param::Slot1, static_cast<int>(data.size()))});
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    std::unique_lock consumer(consumer_);
    const bool empty_buffer = consumer_changed_.wait_until(
        consumer, deadline, [&] { return !s.send.length || s.state == SlotState::Free; });
    // A slot that a socket rebuild or its release freed meanwhile is no one's: the send thread
    // would never empty it.
    if (s.state == SlotState::Free)
        return -1;
    if (!empty_buffer) {
        note(event::IkeSendBusy);
        return 0;
    }
    std::memcpy(s.send.data.data(), data.data(), data.size());
    s.send.length = static_cast<std::uint32_t>(data.size());
    consumer.unlock();
    consumer_changed_.notify_all();
    return static_cast<int>(data.size());
}

bool Dispatcher::send_waiting() const {
    return std::ranges::any_of(
        slots_, [](const DispatchSlot& s) { return s.state != SlotState::Free && s.send.length; });
}

void Dispatcher::send_loop() {
    std::unique_lock consumer(consumer_);
    while (!rebuilding_) {
        for (auto& s : slots_) {
            if (s.state == SlotState::Free || !s.send.length)
                continue;
            std::lock_guard send_guard(sender_);
            if (!s.cancel) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(s.peer_address);
                to.sin_port = htons(s.peer_port);
                const ssize_t sent = ::sendto(s.socket, s.send.data.data(), s.send.length, MSG_NOSIGNAL,
                                              reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                if (sent != static_cast<ssize_t>(s.send.length))
                    report(event::IkeShortSend, {arg::address(param::Slot1, to.sin_addr.s_addr),
                                                 arg::integer(param::Slot2, static_cast<int>(sent))});
            }
            s.send.length = 0;
        }
        // Senders and releases that wait for an empty buffer look again.
        consumer_changed_.notify_all();
        consumer_changed_.wait(consumer, [this] { return rebuilding_ || send_waiting(); });
    }
}

int Dispatcher::select_read(int slot, int wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    auto& s = slots_[slot];
    for (;;) {
        if (host_.aborted && host_.aborted()) {
            std::uint32_t peer = 0;
            {
                std::lock_guard guard(producer_);
                peer = s.peer_address;
            }
            report(event::IkeExchangeAborted, {arg::address(param::Slot1, htonl(peer))});
            return -1;
        }
        {
            std::unique_lock guard(producer_);
            if (has_data(s))
                return 1;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                note(event::IkeReadTimeout, {arg::integer(param::Slot1, wait_seconds)});
                return 0;
            }
            // A datagram ends the wait at once; the abort flag is looked at in steps, and first.
            received_.wait_until(guard, std::min(deadline, now + kAbortPoll), [&] { return has_data(s); });
        }
    }
}

int Dispatcher::read(int slot, int wait_seconds, std::span<std::uint8_t> buffer) {
    const int ready = select_read(slot, wait_seconds);
    if (ready <= 0)
        return ready;
    std::lock_guard guard(producer_);
    auto& s = slots_[slot];
    std::uint32_t take = s.next;
    if (!s.received[take].length)
        take = 1 - take;
    auto& b = s.received[take];
    if (b.length > buffer.size()) {
        report(event::IkeDatagramTooLong, {arg::integer(param::Slot1, static_cast<int>(b.length))});
        return -1;
    }
    const int length = static_cast<int>(b.length);
    std::memcpy(buffer.data(), b.data.data(), b.length);
    b.length = 0;
    if (s.received[1 - take].length)
        s.next = 1 - take;
    return length;
}

int Dispatcher::slot_addresses(int slot, std::uint32_t& local, std::uint32_t& peer,
                               std::uint16_t& peer_port) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size())
        return -1;
    std::lock_guard guard(producer_);
    const auto& s = slots_[slot];
    if (s.state == SlotState::Free)
        return -1;
    local = s.local;
    peer = s.peer_address;
    peer_port = s.peer_port;
    return 0;
}

}  // namespace korvell::ikehostd
