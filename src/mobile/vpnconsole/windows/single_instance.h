// One console per account and install folder: a lock file, and a Unix socket beside it through
// which a second start hands over its command line and reads the running console's answer.
// Both live in a directory of the account's own (mode 0700).
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace korvell::console {

// What a second start sends: its command line once the running console was found (at once,
// or only after waiting for it), or a plain request to bring it forward.
enum class Forward : char { FoundAtOnce = 'C', FoundLater = 'W', Open = 'O' };

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    explicit SingleInstance(const QString& install_dir);
    ~SingleInstance() override;

    // True for the first instance, which then listens for later starts.
    bool claim();

    // Answers each forwarded request; runs on the GUI thread.
    std::function<int(Forward kind, const QString& text)> on_request;

    // A second start: sends and returns the answer, or nullopt when no console listens.
    std::optional<int> send(Forward kind, const QString& text, int timeout_ms = 5000) const;

  private:
    QString socket_path_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace korvell::console
