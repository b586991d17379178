#include "mobile/vantaapi/daemon_link.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "lib/libuser/config.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/library.h"
#include "mobile/vantaapi/policy_files.h"
#include "mobile/vantaapi/trace.h"
#include "platform/peer_owner.h"

namespace korvell::vantaapi {

namespace {

using vpnapi::DaemonId;
using vpnapi::id_value;
using vpnapi::MessageType;

constexpr std::uint32_t kIkehostd = id_value(DaemonId::Isakmp);
constexpr std::uint32_t kTunmgrd = id_value(DaemonId::Tunmgrd);
constexpr std::uint32_t kVantaroute = id_value(DaemonId::VantaRoute);
constexpr std::uint32_t kOwnId = id_value(DaemonId::Client);

constexpr int kConfigTimeout = 30;
constexpr int kLongTimeout = vpnapi::kNegotiationAnswerTimeout;
constexpr int kStartupTimeout = 10;
constexpr int kShortTimeout = 8;
constexpr int kReplyTimeout = 8;
constexpr int kAdapterReplyTimeout = 60;
constexpr int kReadTimeout = 20;
constexpr int kAuthReadTimeout = 8;
constexpr auto kCancelPoll = std::chrono::milliseconds(200);
constexpr auto kWorkerGrace = std::chrono::seconds(2);

// Daemon statuses.
constexpr int kStatusResync = 8;
constexpr int kStatusCertificate = 10;
// The answer to a Disconnect naming a pair that the daemon does not know.
constexpr int kStatusNothingToDisconnect = 1;
constexpr std::size_t kCertPasswordSize = 128;
constexpr std::size_t kNameField = 128;

constexpr unsigned kLevelDetail = 1;

std::string entrust_file(const std::string& directory) {
    char value[util::kInstallDirSize] = {};
    // The direct reader answers the value's length and its NUL, or -1.
    if (user::inifile_get_value(directory + "entrust.cf", "Entrust_client_ini_file", value) < 0)
        return {};
    return value;
}

}  // namespace

DaemonLink::~DaemonLink() {
    if (listener_.joinable()) {
        stopping_ = true;
        listener_.detach();
    }
}

unsigned DaemonLink::map_status(int status) {
    switch (status) {
        case kStatusCancelled:
            return rc::UserCanceled;
        case 0:
            return rc::Success;
        case 1:
        case 5:
        case 6:
        case 9:
        case 11:
            return rc::Failed;
        case 2:
            return rc::NoMemory;
        case 3:
            return rc::TamperedData;
        case 4:
            return rc::NoIkehostd;
        case 7:
            return 98;
        case kStatusResync:
            return rc::ServiceNotStarted;
        case kStatusCertificate:
            return rc::CertLoginFailed;
        default:
            return static_cast<unsigned>(status);
    }
}

int DaemonLink::send(std::uint32_t destination, MessageType type, std::uint32_t tunnel_id,
                     std::span<const std::uint8_t> body, int timeout_s, bool* answered) {
    vpnapi::ConnHandle conn;
    int result = vpnapi::vpncomm_request(&conn, destination, type, tunnel_id, body, timeout_s, false, false);
    if (result != vpnapi::kOk)
        return result;
    // Waits for the answer a little at a time, so that a cancel can end the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cancel_requested_ && type != MessageType::Cancel)
            return kStatusCancelled;
        const int fd = conn->socket.get();
        const auto ready = platform::wait_any_readable(std::span(&fd, 1), kCancelPoll);
        if (!ready || !(*ready)[0])
            continue;
        int status = vpnapi::kReceiveFailed;
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        vpnapi::vpncomm_receive(conn.get(), std::max<int>(1, static_cast<int>(left.count())), status);
        if (status == vpnapi::kMessage) {
            if (answered != nullptr)
                *answered = true;
            return vpnapi::vpncomm_response_status(conn.get());
        }
        return vpnapi::kNoMemory;
    }
    return vpnapi::kNoMemory;
}

unsigned DaemonLink::command(MessageType type, std::uint32_t destination, std::uint32_t tunnel_id,
                             std::span<const std::uint8_t> body, int timeout_s, bool resync) {
    bool answered = false;
    int status = send(destination, type, tunnel_id, body, timeout_s, &answered);
    if (status == kStatusResync && resync) {
        // The daemons restarted: have the service start them unless they run, bring them back
        // in step, then try once more.
        const bool recovered = library_.start_daemons() == rc::Success &&
                               send(kTunmgrd, MessageType::Reconfig, 0, {}, kConfigTimeout) == 0 &&
                               startup() == rc::Success &&
                               (type == MessageType::Reconfig || reconfig(true) == rc::Success);
        if (recovered) {
            const int again = send(destination, type, tunnel_id, body, timeout_s);
            if (again == 0)
                status = 0;
        }
    }
    // A Disconnect that the daemon answers 1 found nothing to disconnect, which is no failure of
    // the daemon; the channel's own 1 (no answer in time) still is one.
    const bool nothing_to_do =
        answered && type == MessageType::Disconnect && status == kStatusNothingToDisconnect;
    if (status != 0 && status != kStatusCancelled && !nothing_to_do) {
        switch (status) {
            case 2:
                trace(level::Error, rc::NoMemory);
                break;
            case 4:
                trace(level::Error, rc::NoIkehostd);
                break;
            case kStatusResync:
                trace(kLevelDetail, rc::Resynchronizing);
                break;
            case kStatusCertificate:
                break;
            default:
                trace(level::Error, rc::IsakmpFailed);
                break;
        }
    }
    return map_status(status);
}

unsigned DaemonLink::reconfig(bool to_ikehostd) {
    const unsigned result = command(MessageType::Reconfig, to_ikehostd ? kIkehostd : kTunmgrd, 0, {},
                                    kConfigTimeout, to_ikehostd);
    if (result == rc::Success && to_ikehostd) {
        std::unique_lock guard(library_.database.lock);
        library_.database.enabled_tunnels = 0;
    }
    return result;
}

unsigned DaemonLink::reload() {
    return command(MessageType::Reload, kIkehostd, 0, {}, kConfigTimeout, false);
}

unsigned DaemonLink::rekey(std::uint32_t id) {
    return command(MessageType::Rekey, kIkehostd, id, {}, kLongTimeout, true);
}

unsigned DaemonLink::resume(std::uint32_t id) {
    return command(MessageType::Resume, kIkehostd, id, {}, kShortTimeout, true);
}

unsigned DaemonLink::suspend(std::uint32_t id) {
    return command(MessageType::Suspend, kIkehostd, id, {}, kShortTimeout, true);
}

unsigned DaemonLink::cancel() {
    return command(MessageType::Cancel, kIkehostd, 0, {}, kShortTimeout, false);
}

unsigned DaemonLink::names_command(MessageType type, const char* address) {
    std::uint8_t body[vpnapi::kNameBody] = {};
    const std::string local = std::string("LSg_") + address;
    const std::string remote = std::string("RSg_") + address;
    util::RmStrCopy(reinterpret_cast<char*>(body), local.c_str(), kNameField);
    util::RmStrCopy(reinterpret_cast<char*>(body + kNameField), remote.c_str(), kNameField);
    return command(type, kIkehostd, 0, body, kLongTimeout, true);
}

unsigned DaemonLink::download_tunnels(const char* address) {
    return names_command(MessageType::DownloadTunnels, address);
}

unsigned DaemonLink::disconnect(const char* address) {
    return names_command(MessageType::Disconnect, address);
}

void DaemonLink::update_dns(const DnsRequest& request) {
    vpnapi::UpdateDnsBody layout{};
    layout.flags = request.flags;
    layout.dns1 = vpnapi::stored_address(request.dns1);
    layout.dns2 = vpnapi::stored_address(request.dns2);
    layout.wins1 = vpnapi::stored_address(request.wins1);
    layout.wins2 = vpnapi::stored_address(request.wins2);
    std::memcpy(layout.adapter.data(), request.adapter, sizeof(request.adapter));
    std::uint8_t body[vpnapi::kUpdateDnsBody] = {};
    wire::store(body, 0, layout);
    send(kVantaroute, MessageType::UpdateDns, 0, body, kConfigTimeout);
}

void DaemonLink::set_cert_password(const char* password) {
    cert_password_ =
        password != nullptr ? std::string(password).substr(0, kCertPasswordSize - 1) : std::string();
}

unsigned DaemonLink::startup() {
    certificate_ = !entrust_file(library_.directory()).empty();
    const auto ask = [&]() -> unsigned {
        if (library_.user == nullptr)
            return rc::NotInitialized;
        char reply[kPromptReplySize] = {};
        const unsigned answer =
            library_.user->VantaPrompt(VantaText(rc::CertPasswordPrompt), kPromptHidden, reply);
        reply[kPromptReplySize - 1] = '\0';
        if (answer != rc::Success) {
            certificate_ = false;
            cert_password_.clear();
            return answer;
        }
        cert_password_ = reply;
        std::memset(reply, 0, sizeof(reply));
        return rc::Success;
    };
    if (certificate_ && cert_password_.empty())
        if (const unsigned result = ask(); result != rc::Success && result != rc::UserCanceled)
            return result;
    const auto body = [&] {
        std::vector<std::uint8_t> out(vpnapi::kStartupBody, 0);
        if (certificate_)
            std::memcpy(out.data(), cert_password_.data(),
                        std::min(cert_password_.size(), kCertPasswordSize - 1));
        return out;
    };
    auto first = body();
    int status = send(kIkehostd, MessageType::Startup, 0, first, kStartupTimeout);
    std::fill(first.begin(), first.end(), 0);
    if (status == kStatusCertificate && ask() == rc::Success) {
        auto second = body();
        status = send(kIkehostd, MessageType::Startup, 0, second, kStartupTimeout);
        std::fill(second.begin(), second.end(), 0);
    }
    if (status == kStatusCertificate)
        cert_password_.clear();
    return map_status(status);
}

// ---- the listener -------------------------------------------------------------------------

void DaemonLink::listen() {
    vpnapi::vpncomm_server_loop();
}

unsigned DaemonLink::start() {
    vpnapi::vpncomm_reset(kOwnId);
    auto& channel = vpnapi::channel();
    channel.config_number = vpnapi::configured_number;
    channel.round_hook = [this](bool& run) {
        if (stopping_)
            run = false;
    };
    vpnapi::ListenRow row;
    row.peer = kIkehostd;
    row.handler = [this](vpnapi::ConnHandle conn) {
        if (stopping_)
            return;
        {
            std::lock_guard guard(workers_lock_);
            ++workers_;
        }
        std::thread([this, c = std::move(conn)]() mutable {
            serve(std::move(c));
            std::lock_guard guard(workers_lock_);
            --workers_;
            workers_done_.notify_all();
        }).detach();
    };
    channel.listen.push_back(std::move(row));
    stopping_ = false;
    if (vpnapi::vpncomm_init() != 1) {
        vpnapi::vpncomm_shutdown();
        trace(level::Error, rc::NoServerEnd);
        return rc::NoServerEnd;
    }
    {
        std::unique_lock guard(library_.database.lock);
        library_.database.reset();
    }
    const unsigned loaded = library_.load();
    if (loaded != rc::Success && loaded != rc::NoMoreData) {
        stop_listening_only();
        return loaded;
    }
    started_ = true;
    update_dns(DnsRequest{dns_flag::Start});
    if (const unsigned deleted = delete_policy_files(library_.directory()); deleted != rc::Success)
        return deleted;
    listener_ = std::thread([this] { listen(); });
    // No wait for the thread: the socket listens since vpncomm_init, so a daemon that connects
    // as soon as Startup reaches it is queued until the loop takes it.
    trace(kLevelDetail, rc::InitialWait);
    if (const unsigned result = startup(); result != rc::Success) {
        if (result == rc::CertLoginFailed) {
            cert_password_.clear();
            stop_listening_only();
            started_ = false;
        } else {
            trace(level::Validation, rc::StartupFailed);
        }
        return result;
    }
    if (const unsigned result = command(MessageType::Reconfig, kTunmgrd, 0, {}, kConfigTimeout, false);
        result != rc::Success) {
        trace(level::Validation, rc::NoTunmgrd);
        return result;
    }
    trace(kLevelDetail, rc::Continue);
    if (reload() != rc::Success)
        trace(level::Validation, rc::ReloadFailed);
    return rc::Success;
}

void DaemonLink::stop_listening_only() {
    stopping_ = true;
    if (listener_.joinable()) {
        // The server loop waits for a connection: one of our own wakes it to see the stop.
        if (const auto port = vpnapi::vpncomm_port(kOwnId)) {
            vpnapi::vpncomm_conn poke;
            vpnapi::vpncomm_connect(poke, vpnapi::kProtocolTcp, *port, 1);
        }
        listener_.join();
    }
    vpnapi::vpncomm_shutdown();
    std::unique_lock guard(workers_lock_);
    workers_done_.wait_for(guard, kWorkerGrace, [this] { return workers_ == 0; });
}

unsigned DaemonLink::stop() {
    if (!started_) {
        stop_listening_only();
        return rc::Success;
    }
    delete_policy_files(library_.directory());
    if (library_.database.dirty)
        if (library_.save() == rc::Success)
            library_.database.dirty = false;
    {
        std::unique_lock guard(library_.database.lock);
        library_.database.clear();
    }
    started_ = false;
    certificate_ = false;
    cert_password_.clear();
    stop_listening_only();
    return rc::Success;
}

void DaemonLink::serve(vpnapi::ConnHandle conn) {
    int status = vpnapi::kReceiveFailed;
    vpnapi::vpncomm_receive(conn.get(), kReadTimeout, status);
    std::uint32_t last_type = 0;
    bool handled = false;
    while (status == vpnapi::kMessage) {
        if (vpnapi::vpncomm_msg_data(conn.get()) != vpnapi::kMarker)
            return;
        const std::uint32_t type = vpnapi::vpncomm_msg_type(conn.get());
        if (type == vpnapi::type_value(MessageType::UserAuth)) {
            user_auth(std::move(conn));
            return;
        }
        handle(*conn, type);
        last_type = type;
        handled = true;
        vpnapi::vpncomm_receive(conn.get(), kReadTimeout, status);
    }
    // On a worker thread, never the listener's: the caller may call back into the library.
    if (handled && last_type != 0 && library_.user != nullptr)
        library_.user->VantaNotify(rc::DatabaseChanged, &last_type);
}

void DaemonLink::handle(vpnapi::vpncomm_conn& conn, std::uint32_t type) {
    auto reply = [&](MessageType response, std::uint32_t tunnel_id, int timeout) {
        vpnapi::ConnHandle borrowed(&conn);
        vpnapi::vpncomm_send_response(&borrowed, kIkehostd, response, tunnel_id, vpnapi::kStatusSuccess,
                                      timeout, false);
        static_cast<void>(borrowed.release());
    };
    auto& db = library_.database;
    const std::uint32_t id = vpnapi::vpncomm_msg_tunnel_id(&conn);
    switch (static_cast<MessageType>(type)) {
        case MessageType::Delete: {
            bool notify = false;
            {
                std::unique_lock guard(db.lock);
                notify = db.tunnel_deleted(id);
            }
            reply(MessageType::DeleteResponse, id, kReplyTimeout);
            if (notify && library_.user != nullptr) {
                std::uint32_t zero = 0;
                library_.user->VantaNotify(rc::DatabaseChanged, &zero);
            }
            return;
        }
        case MessageType::Add:
        case MessageType::Update: {
            if (auto tunnel = vpnapi::vpncomm_unpack_tunnel(conn)) {
                const auto& r = tunnel->record;
                const auto& sa = r.sa[0];
                ReportedTunnel reported;
                reported.flags = r.flags;
                reported.tunnel_id = r.tunnel_id;
                reported.volume_timeout = r.hard_volume_kb;
                reported.inactivity_timeout = r.hard_idle_minutes;
                reported.life_timeout = r.hard_lifetime_minutes;
                reported.mode = r.mode;
                reported.gateway = htonl(sa.remote_gateway);
                reported.destination = htonl(sa.network);
                reported.mask = htonl(sa.mask);
                reported.tunnel_type = sa.tunnel_type;
                reported.auth_code = sa.ah_type;
                reported.transform_code = sa.esp_type;
                reported.compression_code = sa.compression;
                // The AES key length stands in each AES block after its SPI, method and context.
                constexpr std::size_t kAesKeyLength = 12;
                const auto& esp = tunnel->blocks[0].esp;
                if (esp.size() >= kAesKeyLength + 2)
                    reported.cipher_key_length =
                        static_cast<std::uint32_t>(esp[kAesKeyLength] | (esp[kAesKeyLength + 1] << 8));
                std::unique_lock guard(db.lock);
                db.tunnel_reported(reported);
            }
            reply(type == vpnapi::type_value(MessageType::Add) ? MessageType::AddResponse
                                                               : MessageType::UpdateResponse,
                  id, kReplyTimeout);
            return;
        }
        case MessageType::DeleteAll: {
            {
                std::unique_lock guard(db.lock);
                db.all_deleted();
            }
            reply(MessageType::DeleteAllResponse, 0, kReplyTimeout);
            return;
        }
        case MessageType::DownloadParams: {
            reply(MessageType::DownloadParamsResponse, 0, kReplyTimeout);
            const auto body = vpnapi::vpncomm_msg_body(&conn);
            wire::ByteReader in(body);
            std::uint32_t words[8] = {};
            for (auto& w : words)
                w = in.le_u32().value_or(0);
            const std::uint32_t servers[4] = {htonl(words[0]), htonl(words[1]), htonl(words[2]),
                                              htonl(words[3])};
            std::unique_lock guard(db.lock);
            db.parameters_downloaded(htonl(words[7]), words[5], servers);
            return;
        }
        case MessageType::AdapterChanges: {
            reply(MessageType::AdapterChangesResponse, 0, kAdapterReplyTimeout);
            // The adapters first: the re-read table marks the routes over them.
            library_.driver.rebuild_adapters();
            library_.routing.read_table();
            return;
        }
        default:
            trace(level::Progress, rc::UnhandledIpc, {static_cast<long>(type)});
            return;
    }
}

void DaemonLink::user_auth(vpnapi::ConnHandle conn) {
    auto& db = library_.database;
    bool first = true;
    std::uint32_t gateway = 0;
    VantaSaveAuth saved;
    bool keep = false;
    for (;;) {
        const auto body = vpnapi::vpncomm_msg_body(conn.get());
        if (vpnapi::vpncomm_msg_data(conn.get()) != vpnapi::kMarker ||
            vpnapi::vpncomm_msg_sender(conn.get()) != kIkehostd ||
            vpnapi::vpncomm_msg_type(conn.get()) != vpnapi::type_value(MessageType::UserAuth) ||
            body.size() < user_auth::kData) {
            trace(level::Error, rc::InvalidMessage);
            return;
        }
        if (first) {
            wire::ByteReader in(body);
            in.seek(user_auth::kAddress);
            gateway = htonl(in.le_u32().value_or(0));
            std::shared_lock guard(db.lock);
            if (const auto* g = db.find_gateway_by_resolved(gateway)) {
                keep = g->record.saveCredentials != 0;
                if (keep)
                    saved = g->saved;
            }
            first = false;
        }
        std::vector<std::uint8_t> reply;
        const unsigned result =
            library_.auth.dispatch(library_.user, gateway, keep ? &saved : nullptr, body, reply);
        if (result == rc::Continue) {
            vpnapi::vpncomm_send_user_auth(&conn, kIkehostd, reply, 0, false);
            int status = vpnapi::kReceiveFailed;
            vpnapi::vpncomm_receive(conn.get(), kAuthReadTimeout, status);
            if (status != vpnapi::kMessage)
                return;
            continue;
        }
        if (result == rc::Success || result == rc::NoMoreData || result == rc::Failed) {
            if (result == rc::Failed)
                saved.Clear();
            // Without saveCredentials nothing is kept: what was stored before is erased too.
            std::unique_lock guard(db.lock);
            if (auto* g = db.find_gateway_by_resolved(gateway); g != nullptr) {
                if (std::memcmp(&g->saved, &saved, sizeof(saved)) != 0)
                    db.dirty = true;
                g->saved = saved;
            }
        }
        saved.Clear();
        return;
    }
}

}  // namespace korvell::vantaapi
