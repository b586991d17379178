#include "mobile/vpnconsole/core/connector.h"

#include <arpa/inet.h>
#include <strings.h>

#include "mobile/vpnconsole/core/command_line.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/gateway_rows.h"
#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
namespace event = msg::event;

QString dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr value{address};
    inet_ntop(AF_INET, &value, text, sizeof(text));
    return QString::fromLatin1(text);
}

// What a failure of the connect or an enable is reported as: the library's kept code, else
// 58 for a bare "Operation failed.", else the call's own result.
unsigned reported_result(int kept, unsigned result) {
    if (kept != 0)
        return static_cast<unsigned>(kept);
    return result == rc::Failed ? kIsakmpRejected : result;
}

}  // namespace

Connector::Connector(Api& api, EventLog& log) : api_(api), log_(log) {}

Connector::~Connector() {
    cancel_ = true;
    wait_idle();
}

QString Connector::current_gateway() const {
    const std::lock_guard lock(current_mutex_);
    return current_;
}

bool Connector::current_connecting() const {
    const std::lock_guard lock(current_mutex_);
    return connecting_;
}

void Connector::set_current(const VantaSecurityGateway* gateway, bool connecting) {
    const std::lock_guard lock(current_mutex_);
    current_ = gateway != nullptr ? field_qstring(gateway->address) : QString();
    connecting_ = connecting;
}

void Connector::progress(const QString& line) {
    // Lines that come after a cancel, until the next start clears it, are dropped.
    if (!cancel_)
        emit progressLine(line);
}

int Connector::kept_result() {
    int code = 0;
    api_.GetVANTAAPIRC(code);
    return code;
}

std::vector<WorkItem> Connector::all_gateways(bool connect) {
    std::vector<WorkItem> items;
    VantaSecurityGateway gateway;
    while (api_.GetNextSecurityGateway(&gateway) == rc::Success)
        items.push_back({gateway, connect});
    return items;
}

std::vector<WorkItem> Connector::matching(const std::vector<std::string>& names, bool connect) {
    // A union in enumeration order: a gateway named twice is still one item.
    std::vector<WorkItem> items;
    VantaSecurityGateway gateway;
    while (api_.GetNextSecurityGateway(&gateway) == rc::Success) {
        for (const auto& name : names) {
            if (command_name_matches(name, field_string(gateway.address), field_string(gateway.comment))) {
                items.push_back({gateway, connect});
                break;
            }
        }
    }
    return items;
}

std::vector<WorkItem> Connector::of_row(const QString& row_name, bool connect) {
    std::vector<WorkItem> items;
    VantaSecurityGateway gateway;
    while (api_.GetNextSecurityGateway(&gateway) == rc::Success) {
        const QString group = field_qstring(gateway.comment);
        if (group == row_name || (group.isEmpty() && field_qstring(gateway.address) == row_name))
            items.push_back({gateway, connect});
    }
    return items;
}

unsigned Connector::enable_tunnels(const VantaSecurityGateway& gateway, unsigned& total, unsigned& enabled) {
    VantaSecureTunnel tunnel;
    while (api_.GetNextSecureTunnel(gateway.address, &tunnel) == rc::Success) {
        ++total;
        VantaSecurityGateway copy = gateway;
        if (cancel_) {
            emit progressLine(log_.log(event::ConsoleConnectCancelled));
            api_.Disconnect(&copy);
            return rc::UserCanceled;
        }
        api_.SetVANTAAPIRC(0);
        const QString destination = dotted(tunnel.destination);
        progress(log_.log_text(event::ConsoleTunnelEnabling, destination));
        VantaSecureTunnel enabling = tunnel;
        const unsigned result = api_.EnableSecureTunnel(&enabling);
        if (result == rc::Success) {
            ++enabled;
            progress(log_.log_text(event::ConsoleTunnelEnabled, destination));
            emit refreshRequested();
            api_.SetVANTAAPIRC(0);
            continue;
        }
        // A tunnel whose enable failed is disabled again before anything else.
        VantaSecureTunnel disabling = tunnel;
        api_.DisableSecureTunnel(&disabling);
        if (result == rc::TunnelEnabled)
            continue;
        if (result == rc::UserCanceled || cancel_) {
            emit progressLine(log_.log(event::ConsoleTunnelCancelled));
            api_.Disconnect(&copy);
            return rc::UserCanceled;
        }
        if (result == rc::IsakmpFailed) {
            // The key exchange daemon failed and the gateway is down now: later tunnels must not
            // make it look connected.
            api_.Disconnect(&copy);
            emit refreshRequested();
            api_.SetVANTAAPIRC(0);
            return rc::IsakmpFailed;
        }
        const unsigned reported = reported_result(kept_result(), result);
        api_.Disconnect(&copy);
        return cancel_ ? rc::UserCanceled : reported;
    }
    return rc::Success;
}

unsigned Connector::connect_gateway(const VantaSecurityGateway& gateway) {
    VantaSecurityGateway copy = gateway;
    const QString name = field_qstring(gateway.address);
    set_current(&gateway, true);
    emit refreshRequested();
    progress(log_.log_text(event::ConsoleConnectStart, name));

    const unsigned cleared = api_.Disconnect(&copy);
    if (cleared == rc::UserCanceled || cancel_) {
        emit progressLine(log_.log(event::ConsoleCancelled));
        return cleared == rc::Success ? rc::UserCanceled : cleared;
    }
    if (gateway.type == vantaapi::kGatewayOwnLine) {
        api_.SetVANTAAPIRC(0);
        progress(log_.log_text(event::ConsoleConnectOwnLine, name));
        const unsigned result = api_.Connect(&copy);
        if (result != rc::Success) {
            if (cancel_) {
                emit progressLine(log_.log(event::ConsoleConnectCancelled));
                api_.SetVANTAAPIRC(0);
                return rc::UserCanceled;
            }
            const int kept = kept_result();
            const unsigned reported = kept != 0 && static_cast<unsigned>(kept) != kIsakmpRejected
                                          ? static_cast<unsigned>(kept)
                                          : reported_result(0, result);
            api_.SetVANTAAPIRC(0);
            return reported;
        }
    }
    unsigned total = 0, enabled = 0;
    if (const unsigned result = enable_tunnels(gateway, total, enabled); result != rc::Success)
        return result;
    if (gateway.type != vantaapi::kGatewayOwnLine && enabled > 0) {
        if (const unsigned result = api_.NonTervaneConnect(&copy); result != rc::Success) {
            api_.Disconnect(&copy);
            progress(log_.log_text(event::ConsoleNoTunnelEnabled, name));
            emit refreshRequested();
            return result;
        }
    }
    if (total > 0 && enabled > 0) {
        emit refreshRequested();
        progress(log_.log_text(event::ConsoleConnected, name));
        check_address_conflict(gateway);
        if (min_on_connect_ && total == enabled)
            emit hideSheet();
        return rc::Success;
    }
    api_.Disconnect(&copy);
    progress(log_.log_text(event::ConsoleNoTunnelEnabled, name));
    emit refreshRequested();
    return rc::Failed;
}

void Connector::disconnect_gateway(const VantaSecurityGateway& gateway, bool announce) {
    VantaSecurityGateway copy = gateway;
    const QString name = field_qstring(gateway.address);
    set_current(&gateway, false);
    emit refreshRequested();
    if (announce)
        progress(log_.log_text(event::ConsoleDisconnecting, name));
    const unsigned result = api_.Disconnect(&copy);
    if (result != rc::Success) {
        if (cancel_ || result == rc::UserCanceled) {
            emit progressLine(log_.log(event::ConsoleCancelled));
        } else {
            emit failureBox(gui_text(Str::DisconnectFailed));
            progress(log_.log(event::ConsoleDisconnectFailed));
        }
        return;
    }
    progress(log_.log_text(event::ConsoleDisconnected, name));
    if (gateway.type != vantaapi::kGatewayOwnLine) {
        VantaSecureTunnel tunnel;
        while (api_.GetNextSecureTunnel(gateway.address, &tunnel) == rc::Success) {
            VantaSecureTunnel disabling = tunnel;
            api_.DisableSecureTunnel(&disabling);
        }
    }
    api_.ResetTimerCount();
}

void Connector::check_address_conflict(const VantaSecurityGateway& gateway) {
    VantaSecurityGateway copy = gateway;
    std::uint32_t destination = 0;
    if (api_.CheckTunnelAddressConflicts(&copy, destination) != rc::AddressConflict)
        return;
    QString text = QString::fromUtf8(api_.Text(rc::AddressConflict)).left(kApiTextLength);
    text.replace(QStringLiteral("%1"), dotted(destination))
        .replace(QStringLiteral("%2"), field_qstring(gateway.address));
    emit conflictBox(text);
}

Connector::Failure Connector::describe_failure(const VantaSecurityGateway& gateway, unsigned result) {
    Failure failure;
    failure.result = result;
    failure.kept = kept_result();
    const unsigned code = failure.kept != 0 ? static_cast<unsigned>(failure.kept) : result;
    const QString error = QString::fromUtf8(api_.Text(code)).left(kApiTextLength);
    log_.log_text(event::ConsoleErrorText, error);
    failure.text = log_.log_text2(event::ConsoleConnectFailed, field_qstring(gateway.address), error);
    return failure;
}

void Connector::launch(std::function<void()> work) {
    const std::lock_guard lock(threads_mutex_);
    threads_.emplace_back(std::move(work));
}

void Connector::wait_idle() {
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

void Connector::start_one(const VantaSecurityGateway& gateway, bool connect) {
    cancel_ = false;
    launch([this, gateway, connect] { run_one(gateway, connect); });
}

void Connector::start_list(std::vector<WorkItem> items) {
    cancel_ = false;
    launch([this, items = std::move(items)] { run_list(items); });
}

void Connector::run_one(VantaSecurityGateway gateway, bool connect) {
    std::unique_lock lock(connect_lock_, std::defer_lock);
    // Waits its turn, unless the wait dialog cancels first.
    while (!lock.try_lock()) {
        if (cancel_)
            return;
        std::this_thread::sleep_for(kBusyPoll);
    }
    busy_ = true;
    const unsigned result = connect ? connect_gateway(gateway) : rc::Success;
    if (!connect)
        disconnect_gateway(gateway, true);
    Failure failure;
    if (connect && result != rc::Success)
        failure = describe_failure(gateway, result);
    set_current(nullptr, false);
    emit refreshRequested();
    cancel_ = false;
    busy_ = false;
    lock.unlock();
    if (connect && result != rc::Success) {
        emit progressLine(failure.text);
        if (result != rc::UserCanceled)
            emit failureBox(failure.text);
    }
}

void Connector::run_list(const std::vector<WorkItem>& items) {
    if (items.empty()) {
        emit workEnded();
        return;
    }
    std::unique_lock lock(connect_lock_);
    busy_ = true;
    std::set<std::string> groups_done;
    Failure last;
    bool failed = false, last_connect_failed = false;
    for (const auto& item : items) {
        const std::string group = field_string(item.gateway.comment);
        if (item.connect) {
            if (!group.empty() && groups_done.count(group) != 0)
                continue;
            const unsigned result = connect_gateway(item.gateway);
            last_connect_failed = result != rc::Success;
            if (result == rc::Success) {
                if (!group.empty())
                    groups_done.insert(group);
            } else {
                last = describe_failure(item.gateway, result);
                failed = true;
                progress(last.text);
            }
        } else {
            VantaSecureTunnel tunnel;
            bool any_enabled = false;
            while (api_.GetNextSecureTunnel(item.gateway.address, &tunnel) == rc::Success)
                any_enabled = any_enabled || tunnel_enabled(tunnel);
            if (any_enabled)
                disconnect_gateway(item.gateway, true);
        }
        set_current(nullptr, false);
        emit refreshRequested();
        if (cancel_) {
            cancel_ = false;
            break;
        }
    }
    set_current(nullptr, false);
    emit refreshRequested();
    cancel_ = false;
    emit workEnded();
    busy_ = false;
    lock.unlock();
    if (failed && ((last_connect_failed && last.result != rc::UserCanceled) || last.kept != 0))
        emit failureBox(last.text);
}

}  // namespace korvell::console
