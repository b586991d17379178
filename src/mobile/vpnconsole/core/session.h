// The console's side of the API library's callbacks: prompts that the library's threads ask
// and the GUI answers, and notices (idle timer, database changes, failed extended
// authentication) turned into Qt signals that reach the windows queued on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/event_log.h"

namespace korvell::console {

class Session : public QObject, public vantaapi::VantaUser {
    Q_OBJECT

  public:
    Session(Api& api, EventLog& log);

    // Set by the main window while it runs: asks the user on the GUI thread; nullopt when
    // cancelled. Without one, every prompt answers 8.
    using PromptHandler = std::function<std::optional<QString>(const QString& text, bool hidden)>;
    void set_prompt_handler(PromptHandler handler);
    // What the 210 notice must not disturb: a connect or disconnect that runs.
    void set_busy_probe(std::function<bool()> busy) { busy_ = std::move(busy); }

    void cancel_prompt() { emit promptCancelRequested(); }

    unsigned VantaPrompt(const char* text, unsigned flags, char reply[vantaapi::kPromptReplySize]) override;
    void VantaNotify(unsigned code, void* data) override;

  signals:
    void idleDisconnect();
    void progressLine(const QString& text);
    // A box for the notice: `text` when given, else the library's text of `code`.
    void messageBox(unsigned code, const QString& text);
    // The open prompt is to be cancelled: extended authentication failed, or a wait dialog
    // stops the running work.
    void promptCancelRequested();
    void refreshRequested();

  private:
    void report_database_change(std::uint32_t what);

    Api& api_;
    EventLog& log_;
    PromptHandler prompt_;
    std::atomic<bool> attached_{false};
    std::function<bool()> busy_;
};

}  // namespace korvell::console
