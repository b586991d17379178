#include "mobile/vpnconsole/core/session.h"

#include <QCoreApplication>
#include <QThread>
#include <cstring>

#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/gateway_rows.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
constexpr unsigned kTrafficDetected = 211;
constexpr std::uint32_t kChangeAdaptersGone = 33;
constexpr unsigned kHiddenInputFlags = 0xFF;  // the low byte of a prompt's flags

}  // namespace

Session::Session(Api& api, EventLog& log) : api_(api), log_(log) {}

void Session::set_prompt_handler(PromptHandler handler) {
    prompt_ = std::move(handler);
    attached_ = static_cast<bool>(prompt_);
}

unsigned Session::VantaPrompt(const char* text, unsigned flags, char reply[vantaapi::kPromptReplySize]) {
    if (reply != nullptr)
        reply[0] = '\0';
    if (!attached_)
        return rc::UserCanceled;
    const QString question =
        QString::fromUtf8(text != nullptr ? text : "").left(vantaapi::kPromptReplySize - 1);
    const bool hidden = (flags & kHiddenInputFlags) != 0;
    std::optional<QString> answer;
    auto ask = [&] {
        if (prompt_)
            answer = prompt_(question, hidden);
    };
    // The library asks from its own threads; the GUI answers on its thread while this one waits.
    if (QThread::currentThread() == thread())
        ask();
    else
        QMetaObject::invokeMethod(this, ask, Qt::BlockingQueuedConnection);
    if (!answer)
        return rc::UserCanceled;
    if (reply != nullptr) {
        const QByteArray bytes = answer->toUtf8().left(vantaapi::kPromptReplySize - 1);
        std::memcpy(reply, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        reply[bytes.size()] = '\0';
    }
    return rc::Success;
}

void Session::VantaNotify(unsigned code, void* data) {
    switch (code) {
        case rc::IdleTimerFired:
            emit idleDisconnect();
            emit progressLine(log_.log(msg::event::ConsoleIdleDisconnect));
            emit messageBox(code, {});
            break;
        case rc::DialerDisconnect:
        case kTrafficDetected:
            emit messageBox(code, {});
            break;
        case rc::DatabaseChanged:
            if (data != nullptr)
                report_database_change(*static_cast<const std::uint32_t*>(data));
            break;
        case rc::XauthFailed:
            emit promptCancelRequested();
            break;
        default:
            emit messageBox(code, {});
            break;
    }
    if (attached_)
        emit refreshRequested();
}

void Session::report_database_change(std::uint32_t what) {
    if (what != 0 && what != kChangeAdaptersGone)
        return;
    if (what == 0 && busy_ && busy_())
        return;
    VantaSecurityGateway gateway;
    while (api_.GetNextSecurityGateway(&gateway) == rc::Success) {
        const unsigned state = api_.Validate(&gateway);
        bool report = state == gateway_state::AdapterGone;
        if (what == 0 && state == gateway_state::Connected) {
            VantaSecureTunnel tunnel;
            bool any = false, all_enabled = true;
            while (api_.GetNextSecureTunnel(gateway.address, &tunnel) == rc::Success) {
                any = true;
                all_enabled = all_enabled && tunnel_enabled(tunnel);
            }
            report = !any || !all_enabled;
        }
        if (!report)
            continue;
        const QString text = log_.log_text(msg::event::ConsoleGatewayLost, field_qstring(gateway.address));
        emit progressLine(text);
        emit messageBox(0, text);
        if (what == 0)
            break;
    }
}

}  // namespace korvell::console
