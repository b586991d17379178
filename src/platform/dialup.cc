#include "platform/dialup.h"

#include <algorithm>

#include "platform/no_case.h"

namespace korvell::platform {

std::optional<DialCall> find_call(DialUp& dialup, std::string_view entry) {
    for (auto& call : dialup.calls())
        if (equal_ignoring_case(call.entry, entry) && call.state != DialState::Disconnecting &&
            call.state != DialState::Disconnected)
            return std::move(call);
    return std::nullopt;
}

}  // namespace korvell::platform

#ifdef KORVELL_HAVE_SYSTEMD

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "platform/bus.h"
#include "platform/socket.h"

namespace korvell::platform {

namespace {

using bus::BusError;
using bus::BusPtr;
using bus::MessagePtr;

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kIp4Config = "org.freedesktop.NetworkManager.IP4Config";
constexpr const char* kNoObject = "/";
// The service's own name for a request about a connection it does not have.
constexpr const char* kUnknownEntry = "org.freedesktop.NetworkManager.UnknownConnection";
// An entry's own address: the first of its ipv4 setting's address-data, kept as "address".
constexpr const char* kIpv4Setting = "ipv4";
constexpr const char* kAddressData = "address-data";
constexpr const char* kIpv4Address = "address";
constexpr const char* kManualMethod = "manual";

// Connection types that dial, the setting that holds their credentials and, for those that dial a
// number, the number. PPPoE and ADSL dial none, and their settings refuse one.
struct DialType {
    const char* type;
    const char* section;
    bool dials_number;
};
constexpr DialType kDialTypes[] = {
    {"gsm", "gsm", true},    {"cdma", "cdma", true},     {"pppoe", "pppoe", false},
    {"adsl", "adsl", false}, {"bluetooth", "gsm", true},
};

// NMActiveConnectionState and NMDeviceState values.
enum : std::uint32_t {
    ActiveActivating = 1,
    ActiveActivated = 2,
    ActiveDeactivating = 3,
    ActiveDeactivated = 4
};
enum : std::uint32_t {
    DeviceDisconnected = 30,  // available, and holding no call
    DevicePrepare = 40,
    DeviceConfig = 50,
    DeviceNeedAuth = 60,
    DeviceIpConfig = 70,
    DeviceIpCheck = 80,
    DeviceDeactivating = 110,
};
// The state of a call that is being made, by the state its device has reached.
struct DeviceStep {
    std::uint32_t from;
    DialState state;
};
constexpr DeviceStep kDeviceSteps[] = {
    {DeviceDeactivating, DialState::Disconnecting},
    {DeviceIpCheck, DialState::Configured},
    {DeviceIpConfig, DialState::Configuring},
    {DeviceNeedAuth, DialState::Authenticating},
    {DeviceConfig, DialState::Dialing},
    {DevicePrepare, DialState::DeviceTaken},
};
constexpr std::uint32_t kSecretNotSaved = 0;  // password-flags: the service keeps the secret

struct DeviceTypeName {
    std::uint32_t number;
    const char* name;
};
constexpr DeviceTypeName kDeviceTypes[] = {{1, "ethernet"}, {5, "bluetooth"}, {8, "modem"}, {23, "ppp"}};

using Value = std::variant<std::string, std::uint32_t>;
using Section = std::map<std::string, Value>;
using Settings = std::map<std::string, Section>;

// The dial type of a profile; none when it does not dial.
const DialType* dial_type_of(const Settings& settings) {
    const auto connection = settings.find("connection");
    if (connection == settings.end())
        return nullptr;
    const auto type = connection->second.find("type");
    if (type == connection->second.end() || !std::holds_alternative<std::string>(type->second))
        return nullptr;
    for (const auto& row : kDialTypes)
        if (std::get<std::string>(type->second) == row.type)
            return &row;
    return nullptr;
}

const char* section_of(const Settings& settings) {
    const auto* type = dial_type_of(settings);
    return type != nullptr ? type->section : nullptr;
}

std::string text_of(const Section& section, const char* key) {
    const auto found = section.find(key);
    return found != section.end() && std::holds_alternative<std::string>(found->second)
               ? std::get<std::string>(found->second)
               : std::string();
}

// Walks the settings a{sa{sv}} of `reply`: `begin` and `end` around each setting's items, and
// `item` for each key with the reader at its variant, which `item` must read or skip.
struct SettingsWalk {
    std::function<bool(const char* setting)> begin = [](const char*) { return true; };
    std::function<bool(const char* setting, const char* key)> item;
    std::function<bool(const char* setting)> end = [](const char*) { return true; };
};

// The items of an entered dictionary a{sv}: `item` for each key with the reader at its variant,
// which `item` must read or skip.
bool walk_items(sd_bus_message* reply, const std::function<bool(const char* key)>& item) {
    for (;;) {
        const int entered = sd_bus_message_enter_container(reply, 'e', "sv");
        if (entered < 0)
            return false;
        if (entered == 0)
            return true;
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0 || !item(key) ||
            sd_bus_message_exit_container(reply) < 0)
            return false;
    }
}

bool walk_settings(sd_bus_message* reply, const SettingsWalk& walk) {
    if (sd_bus_message_enter_container(reply, 'a', "{sa{sv}}") < 0)
        return false;
    for (;;) {
        const int entered = sd_bus_message_enter_container(reply, 'e', "sa{sv}");
        if (entered < 0)
            return false;
        if (entered == 0)
            break;
        const char* setting = nullptr;
        if (sd_bus_message_read(reply, "s", &setting) < 0 ||
            sd_bus_message_enter_container(reply, 'a', "{sv}") < 0 || !walk.begin(setting) ||
            !walk_items(reply, [&](const char* key) { return walk.item(setting, key); }) ||
            sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0 ||
            !walk.end(setting))
            return false;
    }
    return sd_bus_message_exit_container(reply) >= 0;
}

// The first address of an address-data value (aa{sv}), the reader at its variant.
bool read_first_address(sd_bus_message* reply, std::string& address) {
    if (sd_bus_message_enter_container(reply, 'v', "aa{sv}") < 0 ||
        sd_bus_message_enter_container(reply, 'a', "a{sv}") < 0)
        return false;
    const auto item = [&](const char* key) {
        const char* contents = nullptr;
        char type = 0;
        if (sd_bus_message_peek_type(reply, &type, &contents) < 0)
            return false;
        if (!address.empty() || std::string_view(key) != kIpv4Address || contents == nullptr ||
            std::string_view(contents) != "s")
            return sd_bus_message_skip(reply, "v") >= 0;
        const char* value = nullptr;
        if (sd_bus_message_read(reply, "v", "s", &value) < 0)
            return false;
        address = value;
        return true;
    };
    for (;;) {
        const int entered = sd_bus_message_enter_container(reply, 'a', "{sv}");
        if (entered < 0)
            return false;
        if (entered == 0)
            break;
        if (!walk_items(reply, item) || sd_bus_message_exit_container(reply) < 0)
            return false;
    }
    return sd_bus_message_exit_container(reply) >= 0 && sd_bus_message_exit_container(reply) >= 0;
}

// The string and number values, and the first address of the ipv4 setting as its "address";
// others are skipped.
bool read_settings(sd_bus_message* reply, Settings& out) {
    SettingsWalk walk;
    walk.item = [&](const char* setting, const char* key) {
        const char* contents = nullptr;
        char type = 0;
        if (sd_bus_message_peek_type(reply, &type, &contents) < 0)
            return false;
        const std::string_view kind = contents == nullptr ? "" : contents;
        if (std::string_view(setting) == kIpv4Setting && std::string_view(key) == kAddressData) {
            std::string address;
            if (!read_first_address(reply, address))
                return false;
            out[setting][kIpv4Address] = address;
        } else if (kind == "s") {
            const char* value = nullptr;
            if (sd_bus_message_read(reply, "v", "s", &value) < 0)
                return false;
            out[setting][key] = std::string(value);
        } else if (kind == "u") {
            std::uint32_t value = 0;
            if (sd_bus_message_read(reply, "v", "u", &value) < 0)
                return false;
            out[setting][key] = value;
        } else {
            return sd_bus_message_skip(reply, "v") >= 0;
        }
        return true;
    };
    walk.begin = [&](const char* setting) {
        out[setting];
        return true;
    };
    return walk_settings(reply, walk);
}

bool append_value(sd_bus_message* message, const std::string& key, const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return sd_bus_message_append(message, "{sv}", key.c_str(), "s", text->c_str()) >= 0;
    return sd_bus_message_append(message, "{sv}", key.c_str(), "u", std::get<std::uint32_t>(value)) >= 0;
}

// Copies the settings of `reply` into `message` whole, every value, with `changes` put into the
// setting `name` in place of what it held.
bool copy_settings(sd_bus_message* reply, sd_bus_message* message, const std::string& name,
                   const Section& changes) {
    if (sd_bus_message_open_container(message, 'a', "{sa{sv}}") < 0)
        return false;
    SettingsWalk walk;
    walk.begin = [&](const char* setting) {
        return sd_bus_message_open_container(message, 'e', "sa{sv}") >= 0 &&
               sd_bus_message_append(message, "s", setting) >= 0 &&
               sd_bus_message_open_container(message, 'a', "{sv}") >= 0;
    };
    walk.item = [&](const char* setting, const char* key) {
        if (name == setting && changes.contains(key))
            return sd_bus_message_skip(reply, "v") >= 0;
        return sd_bus_message_open_container(message, 'e', "sv") >= 0 &&
               sd_bus_message_append(message, "s", key) >= 0 && sd_bus_message_copy(message, reply, 1) >= 0 &&
               sd_bus_message_close_container(message) >= 0;
    };
    walk.end = [&](const char* setting) {
        if (name == setting)
            for (const auto& [key, value] : changes)
                if (!append_value(message, key, value))
                    return false;
        return sd_bus_message_close_container(message) >= 0 && sd_bus_message_close_container(message) >= 0;
    };
    return walk_settings(reply, walk) && sd_bus_message_close_container(message) >= 0;
}

DialState state_from(std::uint32_t active, std::uint32_t device) {
    switch (active) {
        case ActiveActivated:
            return DialState::Connected;
        case ActiveDeactivating:
            return DialState::Disconnecting;
        case ActiveDeactivated:
            return DialState::Disconnected;
        default:
            break;
    }
    for (const auto& step : kDeviceSteps)
        if (device >= step.from)
            return step.state;
    return DialState::Preparing;
}

class NetworkManagerDialUp final : public DialUp {
  public:
    explicit NetworkManagerDialUp(BusPtr bus) : bus_(std::move(bus)) {}
    ~NetworkManagerDialUp() override {
        for (const auto& [handle, entry] : restore_)
            change(entry.first, "UpdateUnsaved", entry.second);
    }

    std::vector<std::string> entries() override {
        std::vector<std::string> names;
        for (const auto& [path, settings] : dial_profiles())
            names.push_back(text_of(settings.at("connection"), "id"));
        return names;
    }

    std::optional<DialParams> read_params(const std::string& entry, DialError& failure) override {
        const auto profile = find_profile(entry, &failure);
        if (!profile)
            return std::nullopt;
        const auto& [path, settings] = *profile;
        const std::string section = section_of(settings);
        DialParams params;
        params.entry = entry;
        params.device = device_for(*profile);
        const auto found = settings.find(section);
        const Section empty;
        const auto& values = found == settings.end() ? empty : found->second;
        params.phone_number = text_of(values, "number");
        params.user_name = text_of(values, "username");
        const auto flags = values.find("password-flags");
        const bool kept =
            flags == values.end() || (std::holds_alternative<std::uint32_t>(flags->second) &&
                                      std::get<std::uint32_t>(flags->second) == kSecretNotSaved);
        if (kept) {
            Settings secrets;
            BusError error;
            sd_bus_message* raw = nullptr;
            if (sd_bus_call_method(bus_.get(), kService, path.c_str(), kConnection, "GetSecrets",
                                   &error.error, &raw, "s", section.c_str()) >= 0) {
                const MessagePtr reply(raw);
                if (read_settings(reply.get(), secrets))
                    params.password = text_of(secrets[section], "password");
            }
        }
        params.password_saved = kept && !params.password.empty();
        if (const auto ipv4 = settings.find(std::string(kIpv4Setting));
            ipv4 != settings.end() && text_of(ipv4->second, "method") == kManualMethod)
            params.configured_address = text_of(ipv4->second, kIpv4Address);
        return params;
    }

    bool save_credentials(const std::string& entry, const std::string& user_name,
                          const std::string& password) override {
        return change(entry, "Update",
                      {{"username", user_name}, {"password", password}, {"password-flags", kSecretNotSaved}});
    }

    std::string dial_device(const std::string& entry) override {
        const auto profile = find_profile(entry);
        return profile ? device_for(*profile) : std::string();
    }

    std::vector<DialCall> calls() override {
        std::vector<DialCall> list;
        for (const auto& path : object_paths(kManagerPath, kManager, "ActiveConnections"))
            if (auto call = read_call(path))
                list.push_back(std::move(*call));
        return list;
    }

    std::optional<std::string> start_call(const DialParams& params, DialError& error) override {
        const auto profile = find_profile(params.entry);
        const auto before = this->params(params.entry);
        if (!profile || !before) {
            error = {"no dial-up entry " + params.entry, kUnknownEntry};
            return std::nullopt;
        }
        // What differs from the entry is used for this call only: the entry gets its own values
        // back once the call is up or gone, so that nothing typed stays with it.
        Section changes;
        Section original;
        if (dial_type_of(profile->second)->dials_number && params.phone_number != before->phone_number) {
            changes["number"] = params.phone_number;
            original["number"] = before->phone_number;
        }
        if (params.user_name != before->user_name) {
            changes["username"] = params.user_name;
            original["username"] = before->user_name;
        }
        if (params.password != before->password) {
            changes["password"] = params.password;
            changes["password-flags"] = kSecretNotSaved;
            original["password"] = before->password;
            original["password-flags"] = password_flags(profile->second);
        }
        if (!changes.empty() && !change(params.entry, "UpdateUnsaved", changes)) {
            error = {"the dial-up entry " + params.entry + " cannot take its dial parameters", ""};
            return std::nullopt;
        }
        const auto put_back = [&] {
            if (!original.empty())
                change(params.entry, "UpdateUnsaved", original);
        };
        BusError failure;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "ActivateConnection",
                               &failure.error, &raw, "ooo", profile->first.c_str(), kNoObject,
                               kNoObject) < 0) {
            error = {failure.error.message != nullptr ? failure.error.message : "the dial was refused",
                     failure.error.name != nullptr ? failure.error.name : ""};
            put_back();
            return std::nullopt;
        }
        const MessagePtr reply(raw);
        const char* handle = nullptr;
        if (sd_bus_message_read(reply.get(), "o", &handle) < 0) {
            error = {"the dial was answered without a connection", ""};
            put_back();
            return std::nullopt;
        }
        // The service reads the call's secrets while it connects: they go back only after.
        if (!original.empty())
            restore_[handle] = {params.entry, std::move(original)};
        return std::string(handle);
    }

    std::optional<DialState> state(const std::string& handle) override {
        const auto call = read_call(handle);
        if (!call || call->state == DialState::Connected || call->state == DialState::Disconnected)
            put_back(handle);
        if (!call)
            return std::nullopt;
        return call->state;
    }

    bool await_end(const std::string& handle, std::chrono::milliseconds limit,
                   const StopSignal& stop) override {
        auto& watch = watches_[handle];
        if (!watch) {
            watch = std::make_unique<EndWatch>();
            sd_bus_slot* slot = nullptr;
            // Only NetworkManager's own notice counts: any peer of the system bus may send a
            // signal with this path and name.
            if (sd_bus_match_signal(bus_.get(), &slot, kService, handle.c_str(), kActive, "StateChanged",
                                    &NetworkManagerDialUp::on_state_changed, watch.get()) < 0)
                watch->unheard = true;
            else
                watch->slot.reset(slot);
        }
        if (watch->unheard) {
            // No notice to wait for, and none is asked for again: the caller's poll finds the end.
            wait_readable(-1, {stop.fd()}, limit);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Notices that came while other requests were answered are queued: they count too.
            while (!watch->ended && sd_bus_process(bus_.get(), nullptr) > 0) {
            }
            if (watch->ended) {
                watches_.erase(handle);
                return true;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (stop || left <= std::chrono::milliseconds::zero())
                return false;
            // Nothing is sent while the connection waits here: input is all it waits for.
            const int fd = sd_bus_get_fd(bus_.get());
            if (fd < 0 || wait_readable(fd, {stop.fd()}, left) == Readiness::Failed) {
                wait_readable(-1, {stop.fd()}, left);
                return false;
            }
        }
    }

    bool hang_up(const std::string& handle) override {
        watches_.erase(handle);
        BusError error;
        const bool done =
            sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "DeactivateConnection",
                               &error.error, nullptr, "o", handle.c_str()) >= 0;
        put_back(handle);
        return done;
    }

    std::optional<DialAddresses> addresses(const std::string& handle) override {
        const auto config = object_path(handle, kActive, "Ip4Config");
        if (!config || *config == kNoObject)
            return std::nullopt;
        DialAddresses addresses;
        addresses.server = string_property(*config, kIp4Config, "Gateway").value_or("");
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_get_property(bus_.get(), kService, config->c_str(), kIp4Config, "AddressData",
                                &error.error, &raw, "aa{sv}") < 0)
            return std::nullopt;
        const MessagePtr reply(raw);
        // The first address of the list is the call's own.
        if (sd_bus_message_enter_container(reply.get(), 'a', "a{sv}") > 0 &&
            sd_bus_message_enter_container(reply.get(), 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(reply.get(), 'e', "sv") > 0) {
                const char* key = nullptr;
                const char* contents = nullptr;
                char type = 0;
                if (sd_bus_message_read(reply.get(), "s", &key) < 0 ||
                    sd_bus_message_peek_type(reply.get(), &type, &contents) < 0)
                    break;
                const char* value = nullptr;
                if (std::string_view(key) == "address" && contents != nullptr &&
                    std::string_view(contents) == "s") {
                    if (sd_bus_message_read(reply.get(), "v", "s", &value) < 0)
                        break;
                    addresses.client = value;
                } else if (sd_bus_message_skip(reply.get(), "v") < 0) {
                    break;
                }
                if (sd_bus_message_exit_container(reply.get()) < 0)
                    break;
            }
        }
        return addresses;
    }

  private:
    // A call's StateChanged notices, and whether one told that it is going down.
    struct EndWatch {
        bus::SlotPtr slot;
        bool ended = false;
        bool unheard = false;  // the notice could not be listened for
    };

    static int on_state_changed(sd_bus_message* message, void* data, sd_bus_error*) {
        std::uint32_t state = 0;
        std::uint32_t reason = 0;
        if (sd_bus_message_read(message, "uu", &state, &reason) >= 0 && state >= ActiveDeactivating)
            static_cast<EndWatch*>(data)->ended = true;
        return 0;
    }

    // A profile that names no interface goes where the service finds a device that lists it
    // among its available connections, a free one first.
    std::string device_for(const std::pair<std::string, Settings>& profile) {
        const auto& [path, settings] = profile;
        std::string device = text_of(settings.at("connection"), "interface-name");
        if (!device.empty())
            return device;
        for (const auto& candidate : object_paths(kManagerPath, kManager, "Devices")) {
            const auto available = object_paths(candidate, kDevice, "AvailableConnections");
            if (std::find(available.begin(), available.end(), path) == available.end())
                continue;
            auto name = string_property(candidate, kDevice, "Interface").value_or("");
            if (number_property(candidate, kDevice, "State") == DeviceDisconnected)
                return name;
            if (device.empty())
                device = name;
        }
        return device;
    }

    // The entry of a call gets back what the call's own dial parameters replaced.
    void put_back(const std::string& handle) {
        const auto found = restore_.find(handle);
        if (found == restore_.end())
            return;
        const auto [entry, original] = std::move(found->second);
        restore_.erase(found);
        change(entry, "UpdateUnsaved", original);
    }

    static std::uint32_t password_flags(const Settings& settings) {
        const auto section = settings.find(section_of(settings));
        if (section == settings.end())
            return kSecretNotSaved;
        const auto flags = section->second.find("password-flags");
        return flags != section->second.end() && std::holds_alternative<std::uint32_t>(flags->second)
                   ? std::get<std::uint32_t>(flags->second)
                   : kSecretNotSaved;
    }

    std::optional<Settings> settings_of(const std::string& path) {
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus_.get(), kService, path.c_str(), kConnection, "GetSettings", &error.error,
                               &raw, "") < 0)
            return std::nullopt;
        const MessagePtr reply(raw);
        Settings settings;
        if (!read_settings(reply.get(), settings))
            return std::nullopt;
        return settings;
    }

    // The dial-up profiles; none, with the service's error when it gives one, when it does not
    // list them.
    std::vector<std::pair<std::string, Settings>> dial_profiles(DialError* failure = nullptr) {
        std::vector<std::pair<std::string, Settings>> profiles;
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus_.get(), kService, kSettingsPath, kSettings, "ListConnections",
                               &error.error, &raw, "") < 0) {
            if (failure != nullptr)
                *failure = {
                    error.error.message != nullptr ? error.error.message : "no answer from the service",
                    error.error.name != nullptr ? error.error.name : ""};
            return profiles;
        }
        const MessagePtr reply(raw);
        for (const auto& path : read_paths(reply.get()))
            if (auto settings = settings_of(path); settings && section_of(*settings) != nullptr)
                profiles.emplace_back(path, std::move(*settings));
        return profiles;
    }

    std::optional<std::pair<std::string, Settings>> find_profile(const std::string& entry,
                                                                 DialError* failure = nullptr) {
        DialError listing;
        for (auto& profile : dial_profiles(&listing))
            if (equal_ignoring_case(text_of(profile.second.at("connection"), "id"), entry))
                return std::move(profile);
        if (failure != nullptr)
            *failure = listing.code.empty() && listing.text.empty()
                           ? DialError{"no dial-up entry " + entry, kUnknownEntry}
                           : listing;
        return std::nullopt;
    }

    // Replaces values of the entry's dial setting by UpdateUnsaved (this call) or Update (kept).
    bool change(const std::string& entry, const char* method, const Section& changes) {
        const auto profile = find_profile(entry);
        if (!profile)
            return false;
        const std::string section = section_of(profile->second);
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus_.get(), kService, profile->first.c_str(), kConnection, "GetSettings",
                               &error.error, &raw, "") < 0)
            return false;
        const MessagePtr current(raw);
        raw = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &raw, kService, profile->first.c_str(), kConnection,
                                           method) < 0)
            return false;
        const MessagePtr update(raw);
        if (!copy_settings(current.get(), update.get(), section, changes))
            return false;
        return sd_bus_call(bus_.get(), update.get(), bus::kCallTimeoutMicroseconds, &error.error, nullptr) >=
               0;
    }

    std::optional<DialCall> read_call(const std::string& path) {
        const auto profile = object_path(path, kActive, "Connection");
        const auto active = number_property(path, kActive, "State");
        if (!profile || !active)
            return std::nullopt;
        const auto settings = settings_of(*profile);
        if (!settings || section_of(*settings) == nullptr)
            return std::nullopt;
        DialCall call;
        call.handle = path;
        call.entry = text_of(settings->at("connection"), "id");
        std::uint32_t device_state = 0;
        const auto devices = object_paths(path, kActive, "Devices");
        if (!devices.empty()) {
            call.device_name = string_property(devices.front(), kDevice, "Interface").value_or("");
            const auto type = number_property(devices.front(), kDevice, "DeviceType").value_or(0);
            call.device_type = std::to_string(type);
            for (const auto& row : kDeviceTypes)
                if (row.number == type)
                    call.device_type = row.name;
            device_state = number_property(devices.front(), kDevice, "State").value_or(0);
        }
        call.state = state_from(*active, device_state);
        return call;
    }

    static std::vector<std::string> read_paths(sd_bus_message* reply) {
        std::vector<std::string> paths;
        if (sd_bus_message_enter_container(reply, 'a', "o") < 0)
            return paths;
        const char* path = nullptr;
        while (sd_bus_message_read(reply, "o", &path) > 0)
            paths.emplace_back(path);
        return paths;
    }

    std::vector<std::string> object_paths(const std::string& path, const char* interface, const char* name) {
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_get_property(bus_.get(), kService, path.c_str(), interface, name, &error.error, &raw,
                                "ao") < 0)
            return {};
        const MessagePtr reply(raw);
        return read_paths(reply.get());
    }

    std::optional<std::string> object_path(const std::string& path, const char* interface, const char* name) {
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_get_property(bus_.get(), kService, path.c_str(), interface, name, &error.error, &raw,
                                "o") < 0)
            return std::nullopt;
        const MessagePtr reply(raw);
        const char* value = nullptr;
        if (sd_bus_message_read(reply.get(), "o", &value) < 0)
            return std::nullopt;
        return std::string(value);
    }

    std::optional<std::string> string_property(const std::string& path, const char* interface,
                                               const char* name) {
        BusError error;
        char* value = nullptr;
        if (sd_bus_get_property_string(bus_.get(), kService, path.c_str(), interface, name, &error.error,
                                       &value) < 0)
            return std::nullopt;
        std::string text(value);
        std::free(value);
        return text;
    }

    std::optional<std::uint32_t> number_property(const std::string& path, const char* interface,
                                                 const char* name) {
        BusError error;
        std::uint32_t value = 0;
        if (sd_bus_get_property_trivial(bus_.get(), kService, path.c_str(), interface, name, &error.error,
                                        'u', &value) < 0)
            return std::nullopt;
        return value;
    }

    BusPtr bus_;
    std::map<std::string, std::unique_ptr<EndWatch>> watches_;
    // Calls made with parameters of their own: the entry and the values it had before.
    std::map<std::string, std::pair<std::string, Section>> restore_;
};

}  // namespace

std::unique_ptr<DialUp> DialUp::open(std::string_view address) {
    auto connection = bus::open(address);
    if (!connection || !bus::name_has_owner(connection.get(), kService))
        return nullptr;
    return std::make_unique<NetworkManagerDialUp>(std::move(connection));
}

}  // namespace korvell::platform

#else

namespace korvell::platform {

std::unique_ptr<DialUp> DialUp::open(std::string_view) {
    return nullptr;
}

}  // namespace korvell::platform

#endif
