#include "daemons/ikehostd/kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/libuser/config.h"
#include "lib/libvpn/group_file.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/wipe.h"

namespace korvell::ikehostd {

using vpn::wipe;

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::uint32_t kLoginFlags = 1;
constexpr std::uint32_t kLoginMask = 0xEFFFFFFF;
constexpr std::string_view kNeverStarted = "no Startup has logged in yet";
constexpr std::string_view kNoContextList = "no list of peer contexts could be made";

bool ok(kmp::Result r) {
    return (static_cast<std::uint32_t>(r) & 0xffffu) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A kit buffer released on every way out.
struct KitBuffer {
    kmp::Buffer* buffer = nullptr;
    KitBuffer() { kmp::IKMPAllocateBuffer(&buffer); }
    ~KitBuffer() {
        if (buffer)
            kmp::IKMPReleaseBuffer(&buffer);
    }
};

}  // namespace

Kit::Kit() {
    kmp::IKMPSetRefusedFileCallback([](const char* path) { vpn::report_refused_file(path); });
}

Kit::~Kit() {
    if (session)
        kmp::IKMPLogout(&session);
    kmp::IKMPDestroyPeerCtxList(&contexts);
}

int Kit::login(std::optional<std::string_view> password) {
    {
        std::lock_guard guard(state_lock_);
        failure_.clear();
    }
    if (session)
        kmp::IKMPLogout(&session);
    session = nullptr;
    ::unlink(path("isakmp.ckl").c_str());
    const std::string entrust = path("entrust.cf");
    if (!exists(entrust))
        report(event::IkeEntrustCfMissing, {arg::text(param::Slot1, entrust)});
    auto value = [&](std::string_view key) {
        char buffer[261] = {};
        if (user::inifile_get_value(entrust, key, buffer) < 0 || !buffer[0])
            return std::string();
        return path(buffer);
    };
    const std::string default_profile = path("isakmp.epf");
    std::string ini = value("Entrust_client_ini_file");
    if (ini.empty())
        ini = path("isakmp.ini");
    std::string profile = value("Entrust_client_profile_file");
    if (profile.empty())
        profile = default_profile;
    kmp::Result last = kmp::result::Ok;
    auto fail = [&] {
        std::string text = "ini_file=" + ini + ", epf_file=" + profile + ". " +
                           (last ? std::string(kmp::IKMPGetErrString(last)) : std::string());
        report(event::IkeKitLoginFailed, {arg::text(param::Slot1, text)});
        std::lock_guard guard(state_lock_);
        failure_ = std::move(text);
        return -1;
    };
    if (!exists(ini)) {
        report(event::IkeKitIniMissing, {arg::text(param::Slot1, ini)});
        return fail();
    }
    if (!exists(profile)) {
        report(event::IkeKitProfileMissing, {arg::text(param::Slot1, profile)});
        return fail();
    }
    std::string secret =
        password && !password->empty() ? std::string(password->substr(0, kPasswordMax)) : default_password;
    const bool default_secret = secret == default_password;
    if (profile != default_profile && default_secret) {
        report(event::IkeOwnProfileNeedsPassword, {arg::text(param::Slot1, profile)});
        return fail();
    }
    login_mode = profile == default_profile && default_secret ? kLoginDefault : kLoginOwn;
    last = kmp::IKMPLogin(&session, profile, secret, ini, kLoginFlags, kLoginMask, 0);
    wipe(secret);
    if (!ok(last)) {
        if (!kmp::IKMPQueryLogWarning(last))
            return fail();
        std::string text = kmp::IKMPGetErrString(last);
        report(event::IkeKitLoginWarning, {arg::text(param::Slot1, text)});
    }
    // Revocation lists are never required.
    report(event::IkeKitNoRevocationLists);
    last = kmp::IKMPRequireCRL(session, 0);
    if (!ok(last)) {
        std::string text = kmp::IKMPGetErrString(last);
        report(event::IkeKitRevocationSetFailed, {arg::text(param::Slot1, text)});
        return fail();
    }
    report(login_mode == kLoginDefault ? event::IkeKitLoginDefault : event::IkeKitLoginOwn);
    return 0;
}

void Kit::set_state(KitState s) {
    {
        std::lock_guard guard(state_lock_);
        state = s;
    }
    state_changed_.notify_all();
}

void Kit::start(std::optional<std::string_view> password) {
    std::lock_guard start_guard(lock);
    set_state(KitState::Starting);
    if (login(password) != 0) {
        set_state(KitState::Off);
        return;
    }
    // A Startup after another one makes the list anew.
    kmp::IKMPDestroyPeerCtxList(&contexts);
    if (!ok(kmp::IKMPCreatePeerCtxList(&contexts))) {
        report(event::IkeKitNoContextList);
        {
            std::lock_guard failure_guard(state_lock_);
            failure_ = kNoContextList;
        }
        set_state(KitState::Off);
        return;
    }
    if (debug_level())
        kmp::IKMPEnableLogging(1, tmp_dir + "/entrust.log");
    set_state(KitState::On);
}

int Kit::check(AuthMethod method) {
    std::unique_lock guard(state_lock_);
    while (state == KitState::Starting) {
        report(event::IkeKitStarting);
        state_changed_.wait_for(guard, kStartingWait, [this] { return state != KitState::Starting; });
    }
    if (state != KitState::On) {
        const std::string why = failure_.empty() ? std::string(kNeverStarted) : failure_;
        guard.unlock();
        report(event::IkeKitLoginFailed, {arg::text(param::Slot1, why)});
        report(event::IkeKitOff, {arg::text(param::Slot1, path("entrust.cf"))});
        return 1;
    }
    if (method == AuthMethod::RsaSig && login_mode == kLoginDefault) {
        report(event::IkeCertWithDefaultProfile);
        return 1;
    }
    return 0;
}

int Kit::set_preshared_key(std::string_view key, const Identity& identity) {
    if (key.empty()) {
        report(event::IkeSharedKeyMissing, {arg::text(param::Slot1, "com_set_entrust_preshared_key()")});
        return -1;
    }
    KitBuffer buffer;
    if (!buffer.buffer) {
        report(event::IkeSharedKeyNoBuffer);
        return -1;
    }
    std::string with_nul(key);
    with_nul.push_back('\0');
    kmp::Result r =
        kmp::IKMPCopyBuffer(buffer.buffer, with_nul.data(), static_cast<std::uint32_t>(with_nul.size()));
    wipe(with_nul);
    if (!ok(r)) {
        report(event::IkeSharedKeyNotCopied);
        return -1;
    }
    if (identity.empty())
        return 0;
    std::string text;
    if (identity.type == kIdIpv4Addr && identity.data.size() == 4)
        text = std::to_string(identity.data[0]) + "." + std::to_string(identity.data[1]) + "." +
               std::to_string(identity.data[2]) + "." + std::to_string(identity.data[3]);
    else
        text.assign(identity.data.begin(), identity.data.end());
    if (!ok(kmp::IKMPPutProtectedKey(shared_key_file(), text, default_password, 0, buffer.buffer))) {
        std::string what = text + " in " + shared_key_file();
        report(event::IkeSharedKeyStoreFailed, {arg::text(param::Slot1, what)});
        return -1;
    }
    return 0;
}

std::optional<std::vector<std::uint8_t>> dn_to_der(const std::string& text) {
    KitBuffer buffer;
    if (!buffer.buffer || !ok(kmp::IKMPDNStringToASN(text, buffer.buffer)))
        return std::nullopt;
    const std::uint8_t* data = kmp::IKMPBufferData(buffer.buffer);
    return std::vector<std::uint8_t>(data, data + kmp::IKMPBufferLength(buffer.buffer));
}

}  // namespace korvell::ikehostd
