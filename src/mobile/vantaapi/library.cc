#include "mobile/vantaapi/library.h"

#include <cstdarg>
#include <cstring>
#include <thread>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/errors.h"
#include "lib/libuser/paths.h"
#include "lib/libvpnapi/channel.h"
#include "mobile/util/util.h"
#include "mobile/vantaapi/policy_files.h"
#include "mobile/vantaapi/trace.h"
#include "platform/registry.h"

namespace korvell::vantaapi {

namespace {

constexpr std::string_view kInstanceMutex = "_tervane_mutex";
constexpr std::string_view kTunmgrdReady = "TUNMGRDaemonEvent";
constexpr std::string_view kIkehostdReady = "IKEHOSTDaemonEvent";
constexpr int kStartTries = 10;
constexpr auto kWriterPause = std::chrono::milliseconds(80);
constexpr std::uint32_t kVersionMajor = 8;
constexpr std::uint32_t kVersionBuild = 0x02A80000;
constexpr int kRouteTimeout = 30;
// The real length of the idle timer's 30-second tick, in milliseconds: a machine setting, so that
// a test can run the timer faster.
constexpr std::string_view kLibraryKey = "Software\\Korvell\\DudodaVIZ\\vantaapi";
constexpr std::string_view kIdleTickValue = "IdleTick";
constexpr std::uint32_t kIdleTickMs = 30000;

RoutingAccess with_route_sender(RoutingAccess access) {
    access.send = [](const std::uint8_t(&body)[vpnapi::kRouteBody]) {
        vpnapi::ConnHandle conn;
        return vpnapi::vpncomm_send_fixed(&conn, vpnapi::id_value(vpnapi::DaemonId::VantaRoute),
                                          vpnapi::MessageType::Route, body, kRouteTimeout, true);
    };
    return access;
}

}  // namespace

struct VantaUser::CancelEvent {
    std::mutex lock;
    std::condition_variable changed;
    bool set_ = false;
    void set() {
        std::lock_guard guard(lock);
        set_ = true;
        changed.notify_all();
    }
    void reset() {
        std::lock_guard guard(lock);
        set_ = false;
    }
    void wait() {
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return set_; });
    }
};

std::unique_lock<std::mutex> Gate::enter_writer() {
    std::unique_lock guard(mutex_);
    while (readers_ != 0)
        std::this_thread::sleep_for(kWriterPause);
    return guard;
}

Library::Library()
    : driver(device_access()),
      routing(with_route_sender(
          daemon_access([this](std::uint32_t address) { return driver.is_local(address); }))),
      daemons(*this),
      idle(*this) {
    database.is_local = [this](std::uint32_t address) { return driver.is_local(address); };
    database.holds_local = [this](std::uint32_t destination, std::uint32_t mask) {
        return driver.holds_local(destination, mask);
    };
}

Library::~Library() {
    shutdown();
}

Library& library() {
    static Library instance;
    return instance;
}

std::string Library::directory() const {
    return user::config_dir() + "/";
}

unsigned Library::save() {
    if (data_file == nullptr)
        return rc::NoDataFile;
    VantaStoreRecord record;
    record.version = kStoreVersion;
    unsigned result = rc::Success;
    {
        std::shared_lock guard(database.lock);
        result = database.build_blob(record.blob);
    }
    if (result != rc::Success)
        return result;
    trace_api(550);
    return data_file->VantaWrite(record);
}

unsigned Library::save_after_change() {
    const unsigned result = save();
    if (result == rc::NoDataFile)
        return rc::Success;
    if (result != rc::Success)
        database.dirty = true;  // saved again at the next chance, at the latest at the stop
    return result;
}

unsigned Library::load() {
    if (data_file == nullptr)
        return rc::NoDataFile;
    VantaStoreRecord record;
    trace_api(549);
    const unsigned result = data_file->VantaRead(record);
    if (result != rc::Success)
        return result;
    std::unique_lock guard(database.lock);
    return database.parse_blob(record.version, record.blob);
}

unsigned Library::start_daemons() {
    auto state_event = platform::NamedEvent::open(user::kStateEventName);
    auto toggle_event = platform::NamedEvent::open(user::kToggleEventName);
    if (!state_event || !toggle_event) {
        trace(level::Error, rc::NoService);
        return rc::NoService;
    }
    if (state_event->is_set())
        return rc::Success;
    toggle_event->set();
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        if (platform::NamedEvent::open(kTunmgrdReady) && platform::NamedEvent::open(kIkehostdReady))
            return rc::Success;
        std::this_thread::sleep_for(start_pause);
    }
    trace(level::Error, rc::ServiceNotStarted);
    return rc::ServiceNotStarted;
}

unsigned Library::initialize(VantaUser* caller) {
    if (caller == nullptr)
        return rc::NullParameter;
    auto writer = gate.enter_writer();
    if (!platform::NamedEvent::open(user::kStateEventName) ||
        !platform::NamedEvent::open(user::kToggleEventName)) {
        state = kStateFailed;
        fail(0, rc::NotInitialized);
        return rc::NotInitialized;
    }
    // The instance check comes first: a refused second instance must not touch the first one's files.
    bool existed = false;
    if (!instance_) {
        instance_ = platform::NamedMutex::create(kInstanceMutex, &existed);
        if (!instance_) {
            fail(rc::ModuleServices, rc::MutexNotCreated);
            trace(level::Error, rc::MutexNotCreated, {static_cast<long>(errno), user::error_text(errno)});
            return rc::MutexNotCreated;
        }
        if (existed) {
            instance_.reset();
            second_instance = true;
            state = kStateFailed;
            fail(rc::ModuleVantaapi, rc::OneInstance);
            trace(level::Error, rc::OneInstance);
            return rc::OneInstance;
        }
        second_instance = false;
    } else if (state == kStateReady) {
        // Initialised already in this process: no second-instance mark, nothing torn down.
        fail(rc::ModuleVantaapi, rc::OneInstance);
        return rc::OneInstance;
    }
    if (const unsigned deleted = delete_policy_files(directory()); deleted != rc::Success)
        return deleted;
    log_mask() = static_cast<std::uint32_t>(user::config_get_number("vantaapi.log_mask", kDefaultLogMask));
    user = caller;
    trace_api(512);
    const auto undo = [&](int from) {
        if (from >= 12)
            daemons.stop();
        if (from >= 10)
            routing.stop();
        if (from >= 9)
            auth.stop();
        if (!driver_opened)
            driver.close();
    };
    if (!driver_opened)
        if (const unsigned result = driver.open(); result != rc::Success) {
            fail(rc::ModuleDriver, result);
            return result;
        }
    if (const unsigned result = auth.start(); result != rc::Success) {
        fail(rc::ModuleAuth, result);
        undo(9);
        return result;
    }
    if (const unsigned result = routing.start(); result != rc::Success) {
        fail(rc::ModuleVantaroute, result);
        undo(10);
        return result;
    }
    if (const unsigned result = start_daemons(); result != rc::Success) {
        state = kStateFailed;
        return result;
    }
    if (const unsigned result = daemons.start(); result != rc::Success) {
        fail(rc::ModuleIkehostd, result);
        undo(12);
        return result;
    }
    const auto burst =
        static_cast<std::uint32_t>(user::config_get_number("vpn.inactivity_burst_data_size", 0));
    const std::chrono::milliseconds tick(
        platform::registry_get_number(platform::Hive::Machine, kLibraryKey, kIdleTickValue)
            .value_or(kIdleTickMs));
    if (const unsigned result = idle.start(caller, burst, tick); result != rc::Success) {
        fail(rc::ModuleIdleTimer, result);
        undo(12);
        return result;
    }
    state = kStateReady;
    return rc::Success;
}

unsigned Library::shutdown() {
    auto writer = gate.enter_writer();
    trace_api(513);
    if (!second_instance && user != nullptr) {
        idle.stop();
        daemons.stop();
        if (const unsigned written = driver.write_port_file(directory()); written != rc::Success)
            trace(level::Error, written);
        routing.stop();
        auth.stop();
        if (!driver_opened)
            driver.close();
        instance_.reset();
    }
    user = nullptr;
    user::config_cache_flush();
    util::RmResetInstallDir();
    state = kStateNotInitialized;
    last_result = rc::Success;
    return rc::Success;
}

RunningOperation::RunningOperation() {
    auto& lib = library();
    std::lock_guard guard(lib.running_lock);
    ++lib.running;
}

RunningOperation::~RunningOperation() {
    auto& lib = library();
    std::lock_guard guard(lib.running_lock);
    if (--lib.running == 0) {
        lib.daemons.clear_cancel();
        if (lib.blocking_cancel && lib.user != nullptr) {
            lib.blocking_cancel = false;
            lib.user->cancel_event().set();
        }
    }
}

unsigned pass_reader_gate() {
    auto& lib = library();
    lib.gate.enter_reader();
    lib.gate.leave_reader();
    if (lib.state == kStateFailed) {
        trace(level::Error, rc::NotInitialized);
        return rc::NotInitialized;
    }
    return rc::Success;
}

unsigned pass_reader_gate(std::initializer_list<const void*> arguments) {
    for (const void* argument : arguments)
        if (argument == nullptr)
            return rc::NullParameter;
    return pass_reader_gate();
}

// ---- the user object ----------------------------------------------------------------------

VantaUser::VantaUser() : cancel_(std::make_unique<CancelEvent>()) {}
VantaUser::~VantaUser() = default;

char* VantaUser::VantaGetMessage(unsigned id, ...) {
    va_list arguments;
    va_start(arguments, id);
    char* text = VantaGetMessageV(id, arguments);
    va_end(arguments);
    return text;
}

char* VantaUser::VantaGetMessageV(unsigned id, va_list arguments) {
    const char* insert = va_arg(arguments, const char*);
    const std::string text = format_text(id, {std::string(insert != nullptr ? insert : "")});
    auto* out = static_cast<char*>(VantaAllocate(static_cast<unsigned>(text.size() + 1)));
    if (out != nullptr)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

void VantaUser::VantaFreeMessage(char* text) {
    VantaDeallocate(text);
}

unsigned VantaUser::VantaCancel() {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    auto& lib = library();
    std::lock_guard guard(lib.running_lock);
    if (lib.running > 0) {
        lib.daemons.request_cancel();
        lib.blocking_cancel = true;
        std::thread([] { library().daemons.cancel(); }).detach();
    }
    return rc::Success;
}

unsigned VantaUser::VantaBlockingCancel() {
    cancel_->reset();
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    auto& lib = library();
    bool running = false;
    {
        std::lock_guard guard(lib.running_lock);
        running = lib.running > 0;
        if (running) {
            lib.daemons.request_cancel();
            lib.blocking_cancel = true;
            std::thread([] { library().daemons.cancel(); }).detach();
        }
    }
    if (running)
        cancel_->wait();
    return rc::Success;
}

unsigned VantaUser::VantaReset() {
    cancel_->reset();
    return rc::Success;
}

// ---- life-cycle exports -------------------------------------------------------------------

unsigned VantaInitialize(VantaUser* user) {
    return library().initialize(user);
}

unsigned VantaShutdown() {
    return library().shutdown();
}

unsigned VantaOpenDriver() {
    auto& lib = library();
    auto writer = lib.gate.enter_writer();
    const unsigned result = lib.driver.open();
    if (result != rc::Success) {
        lib.fail(rc::ModuleDriver, result);
        return result;
    }
    lib.driver_opened = true;
    return rc::Success;
}

unsigned VantaCloseDriver() {
    auto& lib = library();
    auto writer = lib.gate.enter_writer();
    lib.driver_opened = false;
    lib.driver.write_port_file(lib.directory());
    const unsigned result = lib.driver.close();
    if (result != rc::Success)
        lib.fail(rc::ModuleDriver, result);
    return result;
}

unsigned VantaGetVersion(VantaVersion* version) {
    if (version == nullptr) {
        trace(level::Error, rc::NullParameter);
        return rc::NullParameter;
    }
    trace_api(515);
    *version = {kVersionMajor, kVersionBuild, 0};
    return rc::Success;
}

unsigned VantaGetVANTAAPIRC(int& code) {
    code = static_cast<int>(library().last_result.load());
    return rc::Success;
}

unsigned VantaSetVANTAAPIRC(int code) {
    library().last_result = static_cast<unsigned>(code);
    return rc::Success;
}

unsigned VantaGetVANTAAPIMODULE(int& module) {
    module = static_cast<int>(library().last_module.load());
    return rc::Success;
}

unsigned VantaSetVANTAAPIMODULE(int module) {
    library().last_module = static_cast<unsigned>(module);
    return rc::Success;
}

unsigned VantaGetVANTAAPISTATE(int& state) {
    state = library().state;
    return rc::Success;
}

unsigned VantaSetInactivityMonitor(unsigned minutes, bool disableOnHangup) {
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    trace_api(514, {static_cast<long>(minutes), static_cast<long>(disableOnHangup)});
    library().idle.set(minutes, disableOnHangup);
    return rc::Success;
}

unsigned VantaResetTimerCount() {
    return library().idle.reset();
}

unsigned VantaSetCertPassword(const char* password) {
    library().daemons.set_cert_password(password);
    return rc::Success;
}

bool Vantagetinifilevar(const char* file, const char* key, char* value) {
    if (file == nullptr || key == nullptr || value == nullptr)
        return false;
    constexpr std::size_t kValueSize = 261;
    char buffer[kValueSize] = {};
    if (user::inifile_get_value(library().directory() + file, key, buffer) < 0 || buffer[0] == '\0')
        return false;
    util::RmStrCopy(value, buffer, kValueSize);
    return true;
}

unsigned VantaDataFile::VantaRegister(VantaDataFile* file) {
    auto& lib = library();
    lib.gate.enter_reader();
    lib.gate.leave_reader();
    trace_api(548);
    if (lib.state == kStateReady)
        lib.save();
    lib.data_file = file;
    if (file == nullptr)
        return rc::Success;
    if (lib.state != kStateReady)
        return rc::Success;  // loaded when the library starts
    const unsigned result = lib.load();
    if (result == rc::Success || result == rc::NoMoreData || result == rc::NoDataFile)
        return rc::Success;
    lib.data_file = nullptr;
    return result;
}

unsigned VantaAuthentication::VantaRegister(VantaAuthentication* method) {
    if (method == nullptr)
        return rc::NullParameter;
    if (const unsigned gate = pass_reader_gate(); gate != rc::Success)
        return gate;
    return library().auth.register_method(method, false);
}

}  // namespace korvell::vantaapi
