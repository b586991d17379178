#include "mobile/vpnconsole/core/options.h"

#include <QStringList>
#include <chrono>
#include <cstring>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/paths.h"
#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/records.h"
#include "platform/echo.h"
#include "platform/registry.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
using platform::Hive;

constexpr unsigned kMtuSlack = 1510;  // the adjustment is 1510 - S once a size was found
constexpr std::chrono::milliseconds kEchoTimeout{300};
constexpr std::size_t kTickBytes = 4;
constexpr unsigned kIpAndIcmpHeaders = 32;
constexpr unsigned kFirstPayload = 1468;
constexpr unsigned kLastPayload = 1173;
constexpr unsigned kPayloadStep = 5;
constexpr unsigned kTargetPayload = 32;
constexpr std::uint8_t kPayloadFill = 0x50;
constexpr int kForeignReplyLimit = 8;  // replies of others passed over before an echo fails
constexpr const char* kProbeHostsKey = "console.mtu_probe_hosts";
constexpr const char* kDefaultProbeHosts = "9.9.9.9 1.1.1.1 8.8.8.8";

using platform::EchoResult;

// The request's data: the send time's tick, then the fill.
std::vector<std::uint8_t> echo_data(unsigned payload) {
    std::vector<std::uint8_t> data(kTickBytes + payload, kPayloadFill);
    const auto tick = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(data.data(), &tick, kTickBytes);
    return data;
}

EchoResult echo(platform::EchoProbe& probe, std::uint32_t target, unsigned payload, std::uint16_t& sequence) {
    return probe.echo(target, echo_data(payload), sequence, kForeignReplyLimit);
}

bool read_flag(const char* key, int fallback) {
    return user::config_get_number(key, fallback) != 0;
}

}  // namespace

OptionsValues load_options(Api& api, const PreferencesRecord* record) {
    OptionsValues values;
    if (record != nullptr) {
        values.save_passwords = record->save_password != 0;
        values.save_credentials = record->save_credentials != 0;
        values.inactivity_minutes = record->inactivity_minutes;
        values.dial_entry = QString::fromStdString(field_text(record->dial_entry));
    }
    const auto gateways = list_gateways(api);
    if (!gateways.empty())
        values.save_credentials = std::any_of(gateways.begin(), gateways.end(),
                                              [](const auto& g) { return g.saveCredentials != 0; });
    values.min_on_connect =
        platform::registry_get_number(Hive::Machine, kMinOnConnectKey, "MinOnConnect").value_or(0) != 0;
    values.mtu_adjustment = platform::registry_get_number(Hive::Machine, kMtuKey, "MTUAdj").value_or(0);
    values.udp_encapsulation = read_flag(kUdpEncapKey, 0);
    values.dynamic_source_port = user::config_get_number(kSourcePortKey, kIsakmpSourcePort) == 0;
    return values;
}

MtuOutcome mtu_ticked(std::optional<unsigned> probed) {
    MtuOutcome outcome;
    outcome.ticked = true;
    outcome.adjustment = kEthernetMtu - kProbeStartSize;
    if (!probed) {
        outcome.message = Str::MtuFailed;
        return outcome;
    }
    if (*probed >= kEthernetMtu) {
        outcome.ticked = false;
        outcome.adjustment = 0;
        outcome.message = Str::MtuNotNeeded;
        return outcome;
    }
    outcome.adjustment = kMtuSlack - *probed;
    outcome.message = Str::MtuDetermined;
    outcome.size = QString::number(*probed);
    return outcome;
}

MtuOutcome mtu_unticked() {
    MtuOutcome outcome;
    outcome.message = Str::RestartNeeded;
    return outcome;
}

ApplyOutcome apply_options(Api& api, Preferences& preferences, const OptionsValues& before,
                           const OptionsValues& after) {
    ApplyOutcome outcome;
    PreferencesRecord* record = preferences.current();
    if (record != nullptr)
        record->save_password = after.save_passwords ? 1 : 0;
    if (after.save_credentials != before.save_credentials) {
        // Cleared first, so that saving turned off leaves no credentials on disk.
        for (auto gateway : list_gateways(api)) {
            if (!after.save_credentials)
                api.ClearSavedAuthentication(&gateway);
            VantaSecurityGateway old = gateway;
            gateway.saveCredentials = after.save_credentials ? 1 : 0;
            if (const unsigned result = api.ModifySecurityGateway(&old, &gateway); result != rc::Success)
                outcome.failures.push_back(result);
        }
        if (record != nullptr)
            record->save_credentials = after.save_credentials ? 1 : 0;
    }
    if (after.inactivity_minutes != before.inactivity_minutes)
        api.ResetTimerCount();
    if (record != nullptr) {
        record->inactivity_minutes = after.inactivity_minutes;
        set_field(record->dial_entry, after.dial_entry.toStdString());
        if (const unsigned result = preferences.write(); result != rc::Success)
            outcome.failures.push_back(result);
        api.SetInactivityMonitor(record->inactivity_minutes, record->disable_on_hangup != 0);
    }
    platform::registry_set_number(Hive::Machine, kMtuKey, "MTUAdj", after.mtu_adjustment);
    platform::registry_set_number(Hive::Machine, kMinOnConnectKey, "MinOnConnect",
                                  after.min_on_connect ? 1 : 0);
    if (after.udp_encapsulation != before.udp_encapsulation)
        user::inifile_set_value(user::path_config_cf(), kUdpEncapKey, after.udp_encapsulation ? "1" : "0");
    if (after.dynamic_source_port != before.dynamic_source_port) {
        user::inifile_set_value(user::path_config_cf(), kSourcePortKey,
                                after.dynamic_source_port ? "0" : "500");
        outcome.restart_notice = true;
    }
    user::config_cache_flush();
    return outcome;
}

std::optional<unsigned> probe_path_mtu() {
    const QStringList hosts =
        QString::fromStdString(user::config_get_string(kProbeHostsKey, kDefaultProbeHosts))
            .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    std::uint16_t sequence = 0;
    std::optional<std::uint32_t> target;
    {
        auto probe = platform::EchoProbe::open(kEchoTimeout);
        if (!probe)
            return std::nullopt;
        for (const auto& host : hosts) {
            const auto address = parse_dotted_quad(host.toStdString());
            if (address && echo(*probe, *address, kTargetPayload, sequence) == EchoResult::Answered) {
                target = address;
                break;
            }
        }
    }
    if (!target)
        return std::nullopt;
    auto probe = platform::EchoProbe::open(kEchoTimeout);
    if (!probe)
        return std::nullopt;
    for (unsigned payload = kFirstPayload; payload >= kLastPayload; payload -= kPayloadStep) {
        switch (echo(*probe, *target, payload, sequence)) {
            case EchoResult::Answered:
                return std::min(payload + kIpAndIcmpHeaders, kEthernetMtu);
            case EchoResult::TooBig:
            case EchoResult::TimedOut:
                continue;
            case EchoResult::Failed:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<Str> change_logon_password(UserFile& file, Preferences& preferences,
                                         const std::string& old_password, const std::string& new_password,
                                         unsigned& failed_code) {
    failed_code = rc::Success;
    vantaapi::VantaStoreRecord data;
    const unsigned read = file.VantaRead(data);
    if (read != rc::Success && read != rc::NoMoreData) {
        failed_code = read;
        return Str::InvalidPassword;
    }
    if (!file.password_is(old_password))
        return Str::OldPasswordWrong;
    file.change_password(old_password, new_password);
    if (read == rc::Success) {
        if (const unsigned written = file.VantaWrite(data); written != rc::Success) {
            // The old file stays whole; so does its password.
            file.change_password(new_password, old_password);
            failed_code = written;
            return Str::InvalidPassword;
        }
    }
    if (PreferencesRecord* record = preferences.current(); record != nullptr && record->save_password != 0) {
        set_field(record->password, new_password);
        preferences.write();
    }
    return std::nullopt;
}

}  // namespace korvell::console
