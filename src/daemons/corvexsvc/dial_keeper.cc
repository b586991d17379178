#include "daemons/corvexsvc/dial_keeper.h"

#include <algorithm>

#include "lib/libuser/qovl_msg.h"
#include "platform/no_case.h"

namespace korvell::corvexsvc {

namespace {

namespace arg = user::arg;
using platform::DialState;

// The entry's own address when the server assigns one.
constexpr const char* kNoEntryAddress = "0.0.0.0";

// A refusal of the dial-up service as the service reports it: "RAS: text (code)".
std::string service_failure(const platform::DialError& error) {
    std::string text = "RAS: " + error.text;
    if (!error.code.empty())
        text += " (" + error.code + ")";
    return text;
}

}  // namespace

std::vector<std::string> dial_entries(std::string_view setting) {
    std::vector<std::string> names;
    while (!setting.empty() && names.size() < kMaxDialEntries) {
        const auto comma = setting.find(',');
        names.emplace_back(setting.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        setting.remove_prefix(comma + 1);
    }
    return names;
}

DialKeeper::DialKeeper(Reporter& reporter, KeeperSetup setup)
    : reporter_(reporter), setup_(std::move(setup)) {}

DialKeeper::~DialKeeper() {
    {
        const std::lock_guard hold(lock_);
        stop_.raise();
    }
    wake_.notify_all();
    for (auto& thread : watchers_)
        thread.join();
}

bool DialKeeper::pause(std::chrono::milliseconds time) {
    std::unique_lock hold(lock_);
    return !wake_.wait_for(hold, time, [this] { return ending(); });
}

void DialKeeper::start() {
    if (setup_.entries.empty())
        return;
    auto dialup = setup_.open();
    if (!dialup) {
        reporter_.tell(Kind::Always, msg::event::DialUpUnavailable, "Dial-up is not available.");
        return;
    }
    for (const auto& entry : setup_.entries) {
        if (ending())
            continue;
        // Found before the watcher runs, so that a line that drops at once is still redialled.
        auto outcome = dial_entry(*dialup, entry);
        if (!outcome.call)
            continue;
        // The watcher's own connection listens for the drop before the start step goes on.
        auto own = setup_.open();
        if (own)
            own->await_end(outcome.call->handle, std::chrono::milliseconds::zero(), stop_);
        ++watching_;
        watchers_.emplace_back(
            [this, entry, call = std::move(*outcome.call), own = std::move(own)]() mutable {
                watch(entry, std::move(call), std::move(own));
                --watching_;
            });
    }
}

void DialKeeper::hang_up(platform::DialUp& dialup, const std::string& handle) {
    dialup.hang_up(handle);
    while (dialup.state(handle) && pause(setup_.state_poll)) {
    }
}

void DialKeeper::report_dialling(const platform::DialParams& params) {
    reporter_.tell(
        Kind::Always, msg::event::DialDialling,
        "Dialling " + params.entry + " on " + params.device + ", number " + params.phone_number + ".",
        {arg::text(msg::param::DialEntry, params.entry), arg::text(msg::param::DialDevice, params.device),
         arg::text(msg::param::DialNumber, params.phone_number)});
}

void DialKeeper::report_addresses(platform::DialUp& dialup, const platform::DialCall& call,
                                  const platform::DialParams& params) {
    if (const auto addresses = dialup.addresses(call.handle))
        reporter_.tell(Kind::Always, msg::event::DialAddresses,
                       "Dial-up connection " + call.entry + " is up.",
                       {arg::text(msg::param::DialEntry, call.entry),
                        arg::text(msg::param::ClientAddress, addresses->client),
                        arg::text(msg::param::ServerAddress, addresses->server)});
    const std::string own = params.configured_address.empty() ? kNoEntryAddress : params.configured_address;
    reporter_.tell(Kind::Always, msg::event::DialEntryAddress,
                   "Entry " + call.entry + " has the address " + own + ".",
                   {arg::text(msg::param::DialEntry, call.entry), arg::text(msg::param::EntryAddress, own)});
}

std::optional<platform::DialParams> DialKeeper::read_params(platform::DialUp& dialup,
                                                            const std::string& entry) {
    platform::DialError refusal;
    auto params = dialup.params(entry, refusal);
    if (!params) {
        report_refusal(refusal);
        return std::nullopt;
    }
    // The dial dialog would ask for the password here; a service has none, so it is cancelled
    // and the parameters stay as they were read.
    if (!params->password_saved)
        reporter_.tell(Kind::Always, msg::event::DialPasswordMissing, "No saved password for " + entry,
                       {arg::text(msg::param::DialEntry, entry)});
    return params;
}

void DialKeeper::report_refusal(const platform::DialError& refusal) {
    const std::string text = service_failure(refusal);
    reporter_.tell(Kind::Error, msg::event::CriticalText, text, {arg::text(msg::param::Slot1, text)});
}

bool DialKeeper::configured(const std::string& entry) const {
    return std::any_of(setup_.entries.begin(), setup_.entries.end(),
                       [&](const std::string& name) { return platform::equal_ignoring_case(name, entry); });
}

bool DialKeeper::device_free(platform::DialUp& dialup, const platform::DialParams& params) {
    // Asked anew before each dial: which device the service would pick changes with its calls.
    const std::string device = dialup.dial_device(params.entry);
    for (const auto& call : dialup.calls()) {
        const bool own = platform::equal_ignoring_case(call.entry, params.entry);
        const bool on_device = !device.empty() && !call.device_name.empty() &&
                               platform::equal_ignoring_case(call.device_name, device);
        if (!own && !on_device)
            continue;
        reporter_.tell(Kind::Always, msg::event::DialDeviceInUse,
                       call.entry + " is active on " + call.device_name + ".",
                       {arg::text(msg::param::DialEntry, call.entry),
                        arg::text(msg::param::DialDevice, call.device_name)});
        if (own) {
            reporter_.tell(Kind::Always, msg::event::DialEntryHungUp,
                           params.entry + " is connected; it is hung up and dialled again.",
                           {arg::text(msg::param::DialEntry, params.entry)});
        } else if (configured(call.entry)) {
            const auto addresses = dialup.addresses(call.handle);
            const std::string client = addresses ? addresses->client : kNoEntryAddress;
            reporter_.tell(Kind::Always, msg::event::DialDeviceHeld,
                           call.entry + " holds " + call.device_name + " with the address " + client + ".",
                           {arg::text(msg::param::DialEntry, call.entry),
                            arg::text(msg::param::DialDevice, call.device_name),
                            arg::text(msg::param::ClientAddress, client)});
            reporter_.tell(Kind::Error, msg::event::DialDeviceRefused,
                           params.entry + " is not dialled: " + call.entry + " holds its device.",
                           {arg::text(msg::param::DialEntry, params.entry),
                            arg::text(msg::param::DialDevice, call.device_name)});
            return false;
        } else {
            reporter_.tell(Kind::Always, msg::event::DialDeviceFreed,
                           call.entry + " is hung up to free " + call.device_name + ".",
                           {arg::text(msg::param::DialEntry, call.entry),
                            arg::text(msg::param::DialDevice, call.device_name)});
        }
        hang_up(dialup, call.handle);
    }
    return true;
}

DialOutcome DialKeeper::dial_entry(platform::DialUp& dialup, const std::string& entry) {
    auto params = read_params(dialup, entry);
    if (!params)
        return {};
    auto call = platform::find_call(dialup, entry);
    // A call that is still being made counts once it is up; one that does not come up in time is
    // hung up and the entry dialled anew.
    if (call && call->state != DialState::Connected) {
        if (const auto why = await_connected(dialup, call->handle)) {
            // The call is not the keeper's own: a stop leaves it to whoever made it.
            if (ending())
                return {};
            report_failed_call(entry, *why);
            hang_up(dialup, call->handle);
            call.reset();
        } else {
            call = platform::find_call(dialup, entry);
        }
    }
    if (call) {
        reporter_.tell(
            Kind::Always, msg::event::DialDeviceInUse, entry + " is connected already.",
            {arg::text(msg::param::DialEntry, entry), arg::text(msg::param::DialDevice, call->device_name)});
        report_addresses(dialup, *call, *params);
        return {true, std::move(call)};
    }
    // NetworkManager does not refuse a dial on a busy device: it takes the device over. So what
    // holds the entry's device is looked at before every dial, not after a refusal.
    if (!device_free(dialup, *params))
        return {};
    report_dialling(*params);
    for (;;) {
        auto outcome = dial_once(dialup, *params);
        if (outcome.connected)
            return outcome;
        if (outcome.denied) {
            // The dial dialog would be shown again; a service has none, so the parameters are
            // only read anew.
            params = read_params(dialup, entry);
            if (!params)
                return {};
        }
        if (ending() || !device_free(dialup, *params))
            return {};
        // Told before the pause, so that the log shows the retry as soon as it is decided.
        report_dialling(*params);
        if (!pause(setup_.redial_pause))
            return {};
    }
}

DialOutcome DialKeeper::dial_once(platform::DialUp& dialup, const platform::DialParams& params) {
    platform::DialError refusal;
    const auto handle = dialup.dial(params, refusal);
    std::string error = refusal.text;
    if (!handle && refusal.code == platform::kDialPermissionDenied) {
        report_refusal({"Access Denied", refusal.code});
        return {.connected = false, .call = std::nullopt, .denied = true};
    }
    if (handle) {
        // The call goes on in the service; it is followed until it is up or gone.
        const auto why = await_connected(dialup, *handle);
        if (!why) {
            auto call = platform::find_call(dialup, params.entry);
            if (call)
                report_addresses(dialup, *call, params);
            return {true, std::move(call)};
        }
        error = *why;
        // What the failed dial left is hung up.
        hang_up(dialup, *handle);
    }
    report_failed_call(params.entry, error);
    return {};
}

void DialKeeper::report_failed_call(const std::string& entry, const std::string& error) {
    const std::string text = "Dialling " + entry + " failed: " + error;
    reporter_.tell(Kind::Error, msg::event::VantaapiProgress, text, {arg::text(msg::param::Slot1, text)});
}

std::optional<std::string> DialKeeper::await_connected(platform::DialUp& dialup, const std::string& handle) {
    const auto deadline = std::chrono::steady_clock::now() + setup_.dial_limit;
    for (;;) {
        const auto state = dialup.state(handle);
        if (state == DialState::Connected)
            return std::nullopt;
        if (!state || *state == DialState::Disconnected)
            return "the call ended before it was connected";
        if (std::chrono::steady_clock::now() >= deadline)
            return "the call was not connected in time";
        if (!pause(setup_.state_poll))
            return "the service is stopping";
    }
}

bool DialKeeper::await_drop(platform::DialUp& dialup, const std::string& handle) {
    return !ending() && dialup.await_end(handle, setup_.watch_interval, stop_);
}

void DialKeeper::watch(const std::string& entry, platform::DialCall call,
                       std::unique_ptr<platform::DialUp> dialup) {
    if (!dialup)
        return;
    for (;;) {
        // The service's notice of the drop is awaited; the status poll finds a drop it missed. A
        // call that is gone has dropped too.
        if (!await_drop(*dialup, call.handle)) {
            if (ending())
                return;
            const auto state = dialup->state(call.handle);
            if (state && *state != DialState::Disconnected)
                continue;
            reporter_.tell(Kind::Always, msg::event::DialLineDropped,
                           "The line of " + entry + " has dropped.",
                           {arg::text(msg::param::DialEntry, entry)});
        }
        reporter_.tell(Kind::Always, msg::event::DialRedialling, "Dialling " + entry + " again.",
                       {arg::text(msg::param::DialEntry, entry)});
        hang_up(*dialup, call.handle);
        if (!pause(setup_.after_drop))
            return;
        // A failed redial, or a call that is gone again before it is found, ends the watcher.
        auto outcome = dial_entry(*dialup, entry);
        if (!outcome.call)
            return;
        call = std::move(*outcome.call);
    }
}

}  // namespace korvell::corvexsvc
