// Dial-up connections (modem, mobile broadband, PPPoE) of NetworkManager, reached over the
// system bus. An entry is a connection profile, named by its id; a call is an active connection.
// Without libsystemd, a bus or NetworkManager, dial-up is unavailable: open() gives null.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wait_set.h"

namespace korvell::platform {

struct DialParams {
    std::string entry;
    std::string phone_number;
    std::string user_name;
    std::string password;
    bool password_saved = false;  // the entry keeps its password for every dial
    // The interface a dial of the entry takes (see dial_device()).
    std::string device;
    // The entry's own IPv4 address (its ipv4 setting with the manual method); empty when the
    // server assigns one.
    std::string configured_address;
};

// Why the service refused a request: its text, and its error name as the code.
struct DialError {
    std::string text;
    std::string code;
};

// NetworkManager's refusal of a request that the caller may not make.
inline constexpr std::string_view kDialPermissionDenied = "org.freedesktop.NetworkManager.PermissionDenied";

// Where a call stands, from the service's view of the connection and its device.
enum class DialState {
    Preparing,       // no device has taken the call yet
    DeviceTaken,     // a device is being prepared for it
    Dialing,         // the device connects
    Authenticating,  // the service gets the call's credentials
    Configuring,     // the link is up; its addresses are negotiated
    Configured,      // the call has its IPv4 addresses; the service makes its last checks
    Connected,
    Disconnecting,
    Disconnected
};

struct DialCall {
    std::string handle;  // the active connection; stable while the call exists
    std::string entry;
    std::string device_type;  // "modem", "bluetooth", "ethernet" or the service's number
    std::string device_name;  // the interface
    DialState state = DialState::Disconnected;
};

struct DialAddresses {
    std::string client;
    std::string server;
};

class DialUp {
  public:
    // NetworkManager on the system bus, or on the bus at this address; null when it is not there.
    static std::unique_ptr<DialUp> open(std::string_view address = {});
    virtual ~DialUp() = default;

    // The names of the dial-up entries, in the service's order.
    virtual std::vector<std::string> entries() = 0;
    // Number, user name, saved password and device of an entry; nothing, with the reason, when
    // there is no such entry or the service does not answer.
    std::optional<DialParams> params(const std::string& entry, DialError& error) {
        return read_params(entry, error);
    }
    std::optional<DialParams> params(const std::string& entry) {
        DialError ignored;
        return read_params(entry, ignored);
    }
    // Keeps user name and password with the entry, the password saved.
    virtual bool save_credentials(const std::string& entry, const std::string& user_name,
                                  const std::string& password) = 0;
    // The interface a dial of the entry would take now: the one the entry names; else, as the
    // service picks, a free device that can take the entry, else the first busy one. Empty when
    // no device can take it.
    virtual std::string dial_device(const std::string& entry) = 0;
    // Every active dial-up call.
    virtual std::vector<DialCall> calls() = 0;
    // Starts a call of params.entry with its number, user name and password for this call only.
    // The call's handle, or nothing with the service's error text and name (or its text alone).
    std::optional<std::string> dial(const DialParams& params, DialError& error) {
        return start_call(params, error);
    }
    std::optional<std::string> dial(const DialParams& params, std::string& error) {
        DialError failure;
        auto handle = start_call(params, failure);
        error = failure.text;
        return handle;
    }
    // The state of a call; nothing once the call is gone.
    virtual std::optional<DialState> state(const std::string& handle) = 0;
    // Waits up to `limit` for the service's notice that the call is going down: true when it
    // came; false at once when `stop` is raised. The first wait for a call starts listening, and
    // a notice that came since counts; a call that went down before gives none.
    virtual bool await_end(const std::string& handle, std::chrono::milliseconds limit,
                           const StopSignal& stop) = 0;
    // Asks the service to end the call; it is gone once state() gives nothing.
    virtual bool hang_up(const std::string& handle) = 0;
    virtual std::optional<DialAddresses> addresses(const std::string& handle) = 0;

  private:
    // What a service implements under the overloads above, which therefore hide nothing of a
    // subclass's.
    virtual std::optional<DialParams> read_params(const std::string& entry, DialError& error) = 0;
    virtual std::optional<std::string> start_call(const DialParams& params, DialError& error) = 0;
};

// A call of this entry that is being made or is up; one on its way down is not. Entry and device
// names compare without regard to case (equal_ignoring_case).
std::optional<DialCall> find_call(DialUp& dialup, std::string_view entry);

}  // namespace korvell::platform
