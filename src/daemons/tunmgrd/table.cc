// The tunnel table and the messages that change it.
#include <cstring>
#include <string>
#include <vector>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/iflist.h"
#include "lib/libvpn/report.h"
#include "lib/libvpnapi/gorvak.h"

namespace korvell::tunmgrd {

using vpn::report;
using vpnapi::ConnHandle;
using vpnapi::MessageType;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

namespace {

std::string name_of(std::uint32_t daemon) {
    switch (daemon) {
        case kIkehostd:
            return "ikehostd";
        case kStatictund:
            return "statictund";
        case kApiLibrary:
            return "the API library";
        case kGatewayControl:
            return "the gateway control daemon";
        default:
            return "daemon " + std::to_string(daemon);
    }
}

}  // namespace

Notifier::Notifier() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

Notifier::~Notifier() {
    thread_.request_stop();
    wake_.notify_all();
}

void Notifier::post(Job job) {
    {
        std::lock_guard hold(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Notifier::drain() {
    std::unique_lock hold(mutex_);
    idle_.wait(hold, [this] { return jobs_.empty() && !running_; });
}

void Notifier::run(const std::stop_token& stop) {
    std::unique_lock hold(mutex_);
    while (!stop.stop_requested()) {
        if (!wake_.wait(hold, stop, [this] { return !jobs_.empty(); }))
            break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        hold.unlock();
        job();
        hold.lock();
        running_ = false;
        idle_.notify_all();
    }
}

Daemon::Daemon(const Settings& s)
    : settings(s),
      is_local([](std::uint32_t) { return false; }),
      send_request([](std::uint32_t, MessageType, std::uint32_t) { return 1; }),
      send_keepalive([](std::uint32_t, std::uint16_t) {}),
      refresh_interfaces([] { user::iflist_invalidate(); }),
      clock_s([] { return static_cast<std::uint32_t>(std::time(nullptr)); }),
      transforms(std::make_unique<vpn::Transforms>(s.xform)) {}

Entry* Daemon::find(std::uint32_t tunnel_id) {
    const auto it = table.find(tunnel_id >> 1);
    return it == table.end() ? nullptr : &it->second;
}

// Each direction is keyed by which end is ours: the one whose sending gateway is local encrypts.
bool Daemon::prepare(Entry& entry) {
    auto& t = *entry.tunnel;
    const bool second_sends =
        !is_local(raw_of(t.direction(0).local_gateway)) && is_local(raw_of(t.direction(1).local_gateway));
    // Above this debug level the set-up is reported as it starts and ends.
    constexpr int kSetupDebugLevel = 8;
    const bool traced = settings.debug > kSetupDebugLevel;
    if (traced)
        report(event::TunCipherSetupStarted, {arg::text(param::Slot1, vpn::handle_text(t.record))});
    for (std::size_t d = 0; d < 2; ++d) {
        const bool encrypt = (d == 0) != second_sends;
        if (!vpn::xform_prepare(t, d, encrypt ? bsafe::Direction::Encrypt : bsafe::Direction::Decrypt,
                                entry.ciphers[d])) {
            report(event::TunCipherSetupFailed, {arg::text(param::Slot1, vpn::handle_text(t.record))});
            return false;
        }
    }
    if (traced)
        report(event::TunCipherSetupEnded, {arg::text(param::Slot1, vpn::handle_text(t.record))});
    return true;
}

std::uint8_t Daemon::add(std::unique_ptr<vpn::Tunnel> tunnel) {
    if (!tunnel)
        return vpnapi::kStatusFailure;
    auto& r = tunnel->record;
    const std::string handle = vpn::handle_text(r);
    auto fail = [&](const char* why) {
        if (settings.debug > 0)
            vpnapi::vpncomm_trace("Tunnel Add failed: %s", why);
        report(event::TunnelNotAdded, {arg::text(param::TunTunnel, handle)});
        return vpnapi::kStatusFailure;
    };
    r.bytes_received = 0;
    r.bytes_sent = 0;
    r.minute_stamp = 0;
    r.creation_minute = minute.load();
    r.last_inbound_minute = minute.load();
    vpn::set_remote_udp_port(r, settings.encap_port);
    vpn::set_local_udp_port(r, keepalive_port);
    if ((r.flags & flag::NoLocalCheck) == 0) {
        const auto& first = r.sa[0];
        if (is_local(raw_of(first.local_gateway))) {
            r.peer = first.remote_gateway;
        } else if (is_local(raw_of(first.remote_gateway))) {
            r.peer = first.local_gateway;
        } else {
            report(event::TunNoLocalGateway,
                   {arg::text(param::Slot1, "src=" + dotted(raw_of(first.local_gateway)) +
                                                ", dst=" + dotted(raw_of(first.remote_gateway)))});
            return fail("no local gateway");
        }
    }
    Entry entry;
    entry.tunnel = std::move(tunnel);
    if ((r.flags & flag::Unkeyed) == 0 && !prepare(entry))
        return fail("keys");
    if (vpnapi::gorvak_local_node() != -1)
        nat.apply(r);

    const std::uint32_t id = entry.tunnel->record.tunnel_id;
    auto write = lock_for_writing();
    std::lock_guard hold(stripe(id));
    if (find(id) != nullptr && !remove_locked(id))
        return fail("the old tunnel stays");
    // A tunnel that may be keyed into the driver allows its kernel crypto path, and then takes
    // its counters from there.
    if (kernel_keyable(*entry.tunnel))
        entry.tunnel->record.flags = entry.tunnel->record.flags | flag::KernelRefresh;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry.tunnel->record);
    const std::uint32_t status = driver->control(ioctl::TunnelAdd, std::span(bytes, vpn::kRecordSize));
    if (status != 0) {
        report(event::TunDriverAddFailed, {arg::text(param::Slot1, handle), arg::hex(param::Slot2, status)});
        return fail("refused by the driver");
    }
    if ((entry.tunnel->record.flags & flag::Dynamic) == 0)
        template_register(raw_of(entry.tunnel->direction(0).remote_gateway));
    table.emplace(id >> 1, std::move(entry));
    return vpnapi::kStatusSuccess;
}

std::uint8_t Daemon::update(std::unique_ptr<vpn::Tunnel> tunnel) {
    if (!tunnel)
        return vpnapi::kStatusFailure;
    auto& r = tunnel->record;
    const std::string handle = vpn::handle_text(r);
    auto fail = [&] {
        report(event::TunUpdateFailed, {arg::text(param::Slot1, handle)});
        return vpnapi::kStatusFailure;
    };
    const std::uint32_t id = r.tunnel_id;
    auto write = lock_for_writing();
    std::lock_guard hold(stripe(id));
    Entry* old = find(id);
    if (old == nullptr) {
        report(event::TunNotFound, {arg::text(param::Slot1, handle)});
        return fail();
    }
    const auto& before = old->tunnel->record;
    if ((r.flags & flag::Restart) == 0) {
        r.bytes_received = before.bytes_received;
        r.bytes_sent = before.bytes_sent;
        r.minute_stamp = before.minute_stamp;
        r.creation_minute = before.creation_minute;
    } else {
        r.bytes_received = 0;
        r.bytes_sent = 0;
        r.minute_stamp = 0;
        r.flags = r.flags & ~flag::Restart;
        r.creation_minute = minute.load();
    }
    r.udp_port_client = before.udp_port_client;
    r.udp_port_gateway = before.udp_port_gateway;
    r.peer = before.peer;
    r.last_inbound_minute = before.last_inbound_minute;
    r.last_outbound_sequence = before.last_outbound_sequence;
    if (!remove_locked(id))
        return fail();
    Entry entry;
    entry.tunnel = std::move(tunnel);
    if ((r.flags & flag::Unkeyed) == 0 && !prepare(entry))
        return fail();
    if ((r.flags & (flag::Owned | flag::Unkeyed | flag::Dynamic)) == 0)
        return fail();
    // A tunnel that may be keyed into the driver allows its kernel crypto path, and then takes
    // its counters from there.
    if (kernel_keyable(*entry.tunnel))
        entry.tunnel->record.flags = entry.tunnel->record.flags | flag::KernelRefresh;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry.tunnel->record);
    const std::uint32_t status = driver->control(ioctl::TunnelAdd, std::span(bytes, vpn::kRecordSize));
    if (status != 0) {
        report(event::TunDriverAddFailed, {arg::text(param::Slot1, handle), arg::hex(param::Slot2, status)});
        return fail();
    }
    table.emplace(id >> 1, std::move(entry));
    return vpnapi::kStatusSuccess;
}

bool Daemon::remove_locked(std::uint32_t tunnel_id) {
    const auto it = table.find(tunnel_id >> 1);
    if (it == table.end()) {
        report(event::TunNotFound, {arg::hex(param::Slot1, tunnel_id)});
        return true;
    }
    std::array<std::uint8_t, 4> id{};
    const std::uint32_t stored = it->second.tunnel->record.tunnel_id;
    std::memcpy(id.data(), &stored, id.size());
    const std::uint32_t status = driver->control(ioctl::TunnelDelete, id);
    if (status != 0) {
        report(event::TunDriverDeleteFailed,
               {arg::text(param::Slot1, vpn::handle_text(it->second.tunnel->record)),
                arg::hex(param::Slot2, status)});
        return false;
    }
    table.erase(it);
    return true;
}

std::uint8_t Daemon::remove(std::uint32_t tunnel_id) {
    auto write = lock_for_writing();
    std::lock_guard hold(stripe(tunnel_id));
    return remove_locked(tunnel_id) ? vpnapi::kStatusSuccess : vpnapi::kStatusFailure;
}

void Daemon::delete_all(std::uint32_t owner) {
    auto write = lock_for_writing();
    for (auto& s : stripes)
        s.lock();
    for (;;) {
        std::vector<std::uint32_t> ids;
        for (const auto& [key, entry] : table) {
            if (ids.size() == kDeleteAllPass)
                break;
            if ((entry.tunnel->record.tunnel_id >> 24) == owner)
                ids.push_back(entry.tunnel->record.tunnel_id);
        }
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            remove_locked(*it);
        if (ids.size() < kDeleteAllPass)
            break;
    }
    for (auto it = stripes.rbegin(); it != stripes.rend(); ++it)
        it->unlock();
}

void Daemon::serve(ConnHandle conn) {
    using namespace vpnapi;
    int status = kReceiveFailed;
    vpncomm_receive_first(conn.get(), kReceiveTimeout, status);
    while (status == kMessage) {
        if (!vpncomm_msg_has_header(conn.get())) {
            start_command(std::move(conn));
            return;
        }
        message_busy = true;
        const std::uint32_t sender = vpncomm_msg_sender(conn.get());
        const std::uint32_t tunnel_id = vpncomm_msg_tunnel_id(conn.get());
        const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
        if (settings.debug > 0)
            vpncomm_trace("Received command %u from %s", vpncomm_msg_type(conn.get()),
                          name_of(sender).c_str());
        // A console account's connection may ask for a Reconfig and nothing else.
        if (conn->peer == kApiLibrary && (type != MessageType::Reconfig || sender != kApiLibrary)) {
            report(event::TunConsoleRequestRefused, {arg::text(param::Slot1, name_of(sender))});
            break;
        }
        switch (type) {
            case MessageType::Add:
                vpncomm_send_response(&conn, sender, MessageType::AddResponse, tunnel_id,
                                      add(vpncomm_unpack_tunnel(*conn)), kSendTimeout, false);
                break;
            case MessageType::Update:
                vpncomm_send_response(&conn, sender, MessageType::UpdateResponse, tunnel_id,
                                      update(vpncomm_unpack_tunnel(*conn)), kUpdateTimeout, false);
                break;
            case MessageType::Delete:
                vpncomm_send_response(&conn, sender, MessageType::DeleteResponse, tunnel_id,
                                      remove(tunnel_id), kSendTimeout, false);
                break;
            case MessageType::DeleteAll:
                if (sender == kIkehostd)
                    partner_answered[0] = true;
                else if (sender == kStatictund)
                    partner_answered[1] = true;
                delete_all(sender);
                vpncomm_send_response(&conn, sender, MessageType::DeleteAllResponse, 0, kStatusSuccess,
                                      kSendTimeout, false);
                break;
            case MessageType::Reconfig:
                if (sender != kApiLibrary) {
                    report(event::TunReconfigRefused, {arg::text(param::Slot1, name_of(sender))});
                    break;
                }
                // The partners hear of it before the library's answer, so that the library's next
                // request finds them reconfigured. Each partner answers a Reconfig from here before
                // it reloads, so its tunnels reach this loop only after that.
                notify_partners(MessageType::Reconfig);
                if (vpncomm_send_response(&conn, sender, MessageType::ReconfigResponse, 0, kStatusSuccess,
                                          kSendTimeout, false) != 0)
                    report(event::ReconfigResponseFailed, {arg::text(param::Slot1, name_of(sender))});
                break;
            default:
                if (settings.debug > 0)
                    vpncomm_trace("Vpn command %u is not support by tunmgrd", vpncomm_msg_type(conn.get()));
                break;
        }
        message_busy = false;
        vpncomm_receive(conn.get(), kReceiveTimeout, status);
    }
    message_busy = false;
    vpncomm_free(conn, true);
}

}  // namespace korvell::tunmgrd
