#include "driver/linux/devices.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/common/vpndevice.h"
#include "driver/common/vpnlog.h"
#include "driver/linux/tunnel_glue.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/edge.h"
#include "lib/libvpn/event_handles.h"
#include "platform/address_text.h"
#include "platform/device.h"
#include "platform/named_event.h"
#include "platform/peer_owner.h"

namespace korvell::linuxdrv {

namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kOwnerAndGroup = 0660;
constexpr time_t kSendLimitSeconds = 1;
constexpr std::array kDevices = {engine::DeviceKind::Vpn, engine::DeviceKind::VpnPacket,
                                 engine::DeviceKind::VpnLog, engine::DeviceKind::VpnIoctl};

// The named events and the shared log area, for the host services.
struct DeviceHostState {
    std::mutex lock;
    std::map<std::string, platform::NamedEvent> events;
    int log_area = -1;  // the memfd of the log buffer while the server runs
};
DeviceHostState& host_state() {
    static DeviceHostState state;
    return state;
}

engine::Caller caller_of(const platform::DevicePeer& peer, const DeviceSettings& settings) {
    if (peer.uid == 0 || peer.uid == settings.owner)
        return engine::Caller::Owner;
    if (settings.group != static_cast<gid_t>(-1) && peer.in_group(settings.group))
        return engine::Caller::Group;
    return engine::Caller::Other;
}

std::u16string widen(std::string_view text) {
    return {text.begin(), text.end()};
}

ndis::Adapter* adapter_of(const engine::Interface& interface) {
    return ndis::AdapterOfInterface(&interface);
}

}  // namespace

struct DeviceServer::Sessions {
    struct Open {
        platform::DeviceSession session;
        engine::DeviceOpen device;
    };
    std::array<std::optional<platform::DeviceListener>, engine::kDeviceCount> listeners;
    std::vector<std::unique_ptr<Open>> opens;
    std::vector<std::uint8_t> buffer;
};

gid_t ProductGroup() {
    return platform::group_id(platform::kProductGroup).value_or(static_cast<gid_t>(-1));
}

std::string DevicePath(const std::string& directory, engine::DeviceKind device) {
    return directory + "/" + std::string(engine::VpnDeviceName(device));
}

void InstallAdapterLink() {
    auto& link = engine::VpnDriverLink();
    link.adapter_interface = [](std::uint32_t index) -> engine::Interface* {
        if (index >= ndis::kAdapterSlots)
            return nullptr;
        std::lock_guard guard(ndis::Edge().table_lock);
        ndis::Adapter* adapter = ndis::Edge().table[index];
        return adapter != nullptr ? &adapter->interface : nullptr;
    };
    link.set_adapter_address = [](engine::Interface& interface, std::uint32_t address) {
        ndis::Adapter* adapter = adapter_of(interface);
        if (adapter == nullptr)
            return;
        adapter->address = address;
        ndis::SetText(adapter->address_text, platform::dotted_host_order(address).c_str());
    };
    link.miniport_name = [](const engine::Interface& interface) {
        const ndis::Adapter* adapter = adapter_of(interface);
        return adapter != nullptr ? widen(adapter->upper_name) : std::u16string();
    };
    link.adapter_name = [](const engine::Interface& interface) {
        const ndis::Adapter* adapter = adapter_of(interface);
        return adapter != nullptr ? widen(adapter->lower_name) : std::u16string();
    };
    link.note_windows_path = [](std::uint8_t bit) { ndis::Edge().windows_paths.set({0, bit}); };
    link.packet_control = [] { return ndis::Edge().packet_control.get(); };
}

DeviceServer::DeviceServer(DeviceSettings settings) : settings_(std::move(settings)) {
    if (settings_.directory.empty())
        settings_.directory = platform::run_directory();
    if (settings_.owner == static_cast<uid_t>(-1))
        settings_.owner = ::geteuid();
}

DeviceServer::~DeviceServer() {
    stop();
}

bool DeviceServer::start() {
    if (running_)
        return true;
    engine::VpnDevicesStart();
    if (settings_.adapter_link)
        InstallAdapterLink();
    auto sessions = std::make_unique<Sessions>();

    // The log buffer lives in a memfd so that the log device's opener can map the same bytes.
    log_area_.reset(::memfd_create("VpnLog", MFD_CLOEXEC));
    if (!log_area_ || ::ftruncate(log_area_.get(), engine::kLogBufferSize) < 0)
        return false;
    void* mapped =
        ::mmap(nullptr, engine::kLogBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, log_area_.get(), 0);
    if (mapped == MAP_FAILED) {
        log_area_.reset();
        return false;
    }
    log_buffer_ = {static_cast<std::uint8_t*>(mapped), engine::kLogBufferSize};

    for (std::size_t i = 0; i < kDevices.size(); ++i) {
        const bool shared_with_group =
            kDevices[i] == engine::DeviceKind::VpnIoctl && settings_.group != static_cast<gid_t>(-1);
        sessions->listeners[i] = platform::DeviceListener::listen(
            DevicePath(settings_.directory, kDevices[i]), shared_with_group ? kOwnerAndGroup : kOwnerOnly,
            shared_with_group ? settings_.group : static_cast<gid_t>(-1));
        if (!sessions->listeners[i]) {
            const int saved = errno;
            sessions.reset();
            ::munmap(log_buffer_.data(), log_buffer_.size());
            log_buffer_ = {};
            log_area_.reset();
            errno = saved;
            return false;
        }
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_)
        return false;
    engine::SysLogSetBuffer(log_buffer_);
    {
        std::lock_guard guard(host_state().lock);
        host_state().log_area = log_area_.get();
    }
    sessions_ = std::move(sessions);
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
}

bool DeviceServer::make_ready(const std::function<bool()>& hook) {
    if (engine::VpnDeviceReady())
        return true;
    if (engine::SysCreateNamedEvents() != engine::NtStatus::Success)
        return false;
    if (hook && !hook())
        return false;
    engine::VpnDeviceSetReady(true);
    return true;
}

void DeviceServer::stop() {
    if (!running_)
        return;
    running_ = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    for (auto& open : sessions_->opens)
        engine::VpnDeviceClose(open->device);
    sessions_.reset();
    engine::VpnDevicesStop();
    if (settings_.adapter_link)
        engine::VpnDriverLink() = {};
    DeviceEventsClose();
    {
        std::lock_guard guard(host_state().lock);
        host_state().log_area = -1;
    }
    engine::SysLogUnmap();
    engine::SysLogSetBuffer({});
    ::munmap(log_buffer_.data(), log_buffer_.size());
    log_buffer_ = {};
    log_area_.reset();
    wake_.reset();
}

void DeviceServer::serve() {
    auto& s = *sessions_;
    std::vector<pollfd> polled;
    while (running_) {
        polled.clear();
        polled.push_back({wake_.get(), POLLIN, 0});
        for (const auto& listener : s.listeners)
            polled.push_back({listener->fd(), POLLIN, 0});
        for (const auto& open : s.opens)
            polled.push_back({open->session.fd(), POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (polled[0].revents != 0)
            break;

        // New opens: the caller's class, then the device's own open rule.
        for (std::size_t i = 0; i < kDevices.size(); ++i) {
            if (polled[1 + i].revents == 0)
                continue;
            auto session = s.listeners[i]->accept();
            if (!session)
                continue;
            // An opener that stops reading its answers holds the device thread for a second at most.
            const timeval send_limit{kSendLimitSeconds, 0};
            ::setsockopt(session->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            const engine::Caller caller = caller_of(session->peer(), settings_);
            auto open = std::make_unique<Sessions::Open>(
                Sessions::Open{std::move(*session), {kDevices[i], caller, 0}});
            const engine::NtStatus status = engine::VpnDeviceOpen(open->device);
            const bool opened = status == engine::NtStatus::Success;
            int area_fd = -1;
            if (opened && kDevices[i] == engine::DeviceKind::VpnLog)
                area_fd = log_area_.get();
            else if (opened && kDevices[i] == engine::DeviceKind::Vpn)
                area_fd = TunnelAreaFd();  // the crypto rings
            if (!open->session.answer_open(static_cast<std::uint32_t>(status), area_fd) ||
                status != engine::NtStatus::Success) {
                if (status == engine::NtStatus::Success)
                    engine::VpnDeviceClose(open->device);
                continue;
            }
            s.opens.push_back(std::move(open));
        }

        // Requests of the opens that were polled (new ones wait for the next round).
        const std::size_t first = 1 + kDevices.size();
        std::vector<std::size_t> closed;
        for (std::size_t i = 0; i + first < polled.size(); ++i) {
            if (polled[first + i].revents == 0)
                continue;
            auto& open = *s.opens[i];
            const auto request = open.session.receive();
            if (!request) {
                engine::VpnDeviceClose(open.device);
                closed.push_back(i);
                continue;
            }
            engine::ControlAnswer answer{};
            switch (request->op) {
                case platform::DeviceOp::Control: {
                    const auto input_length = static_cast<std::uint32_t>(request->input.size());
                    s.buffer.assign(std::max<std::size_t>(input_length, request->output_length), 0);
                    std::copy(request->input.begin(), request->input.end(), s.buffer.begin());
                    engine::ControlRequest control{request->code, s.buffer, input_length,
                                                   request->output_length, &open.device};
                    answer = settings_.dispatch(control);
                    break;
                }
                case platform::DeviceOp::Read:
                    s.buffer.assign(request->output_length, 0);
                    answer = engine::VpnDeviceRead(open.device, s.buffer);
                    break;
                case platform::DeviceOp::Write:
                    answer = engine::VpnDeviceWrite(open.device, request->input);
                    answer.transferred = 0;
                    break;
            }
            open.session.reply(
                static_cast<std::uint32_t>(answer.status),
                std::span(s.buffer).first(std::min<std::size_t>(answer.transferred, s.buffer.size())),
                request->output_length);
        }
        for (auto at = closed.rbegin(); at != closed.rend(); ++at)
            s.opens.erase(s.opens.begin() + static_cast<std::ptrdiff_t>(*at));
    }
}

std::string DeviceEventName(engine::EventId event) {
    switch (event.kind) {
        case engine::NamedEvent::Logging:
            return std::string(vpn::kLoggingEvent);
        case engine::NamedEvent::PacketQueue:
            return vpn::capture_queue_event(event.index);
        case engine::NamedEvent::Signal:
            return std::string(vpn::kSignalEvent);
        case engine::NamedEvent::TunnelChange:
            return std::string(vpn::kTunnelChangeEvent);
        case engine::NamedEvent::SyncTunmgrd:
            return std::string(vpn::kSyncTunmgrdEvent);
        case engine::NamedEvent::SyncDriver:
            return std::string(vpn::kSyncDriverEvent);
    }
    return {};
}

engine::NtStatus DeviceEventCreate(engine::EventId event) {
    auto& state = host_state();
    const std::string name = DeviceEventName(event);
    std::lock_guard guard(state.lock);
    if (state.events.contains(name))
        return engine::NtStatus::Success;
    // The two synchronization events let one wait through for each set; a manual-reset one
    // would stay set after the first packet, and the tunnel daemon's ring thread, which never
    // resets it, would find it set on every wait.
    const bool synchronization =
        event.kind == engine::NamedEvent::SyncTunmgrd || event.kind == engine::NamedEvent::SyncDriver;
    auto created = platform::NamedEvent::create(
        name, synchronization ? platform::EventReset::Auto : platform::EventReset::Manual, false);
    if (!created)
        return engine::NtStatus::Unsuccessful;
    state.events.emplace(name, std::move(*created));
    return engine::NtStatus::Success;
}

void DeviceEventSet(engine::EventId event) {
    auto& state = host_state();
    std::lock_guard guard(state.lock);
    if (const auto found = state.events.find(DeviceEventName(event)); found != state.events.end())
        found->second.set();
}

void DeviceEventReset(engine::EventId event) {
    auto& state = host_state();
    std::lock_guard guard(state.lock);
    if (const auto found = state.events.find(DeviceEventName(event)); found != state.events.end())
        found->second.reset();
}

// The opener maps the memfd it received at open, so its view starts at offset 0.
std::optional<std::uint32_t> DeviceAreaMap(engine::SharedArea area, std::span<std::uint8_t>) {
    auto& state = host_state();
    std::lock_guard guard(state.lock);
    if (area == engine::SharedArea::LogBuffer && state.log_area >= 0)
        return 0;
    return TunnelAreaMap(area);
}

void DeviceAreaUnmap(engine::SharedArea) {}

void DeviceEventsClose() {
    auto& state = host_state();
    std::lock_guard guard(state.lock);
    state.events.clear();
}

}  // namespace korvell::linuxdrv
