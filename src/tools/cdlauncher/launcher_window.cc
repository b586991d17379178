#include "tools/cdlauncher/launcher_window.h"

#include <grp.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <algorithm>
#include <cerrno>
#include <vector>

// The pictures are linked from a static library: their resources must be registered by hand.
static void register_pictures() {
    Q_INIT_RESOURCE(pictures);
}

namespace korvell::cdlauncher {

namespace {

constexpr const char* kOpener = "xdg-open";
constexpr const char* kMimeTool = "xdg-mime";
constexpr int kMimeQueryTimeoutMs = 5000;
// xdg-open hands a file to the desktop and ends without telling which program took it: the
// launcher then waits a second before it starts another entry.
constexpr std::chrono::seconds kOpenSettle{1};
// The groups whose members administer the system: Debian's, Red Hat's and older Ubuntu's.
constexpr const char* kAdministrators[] = {"sudo", "wheel", "admin"};
constexpr std::size_t kGroupBufferSize = 1024;
constexpr int kCaptionIndent = 30;
const QColor kCaptionColour(255, 255, 255);
const QColor kHoverColour(234, 234, 0);

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// xdg-mime's answer to a query, trimmed; empty when it gives none.
QString mime_query(const QStringList& arguments) {
    QProcess query;
    query.start(QString::fromLatin1(kMimeTool), QStringList{QStringLiteral("query")} + arguments);
    if (!query.waitForFinished(kMimeQueryTimeoutMs) || query.exitStatus() != QProcess::NormalExit ||
        query.exitCode() != 0)
        return {};
    return QString::fromUtf8(query.readAllStandardOutput()).trimmed();
}

// Whether the desktop names a program for the type of a file.
bool has_viewer(const std::filesystem::path& file) {
    const auto type =
        mime_query({QStringLiteral("filetype"), q(file.string())}).section(QLatin1Char(';'), 0, 0);
    return !type.isEmpty() && !mime_query({QStringLiteral("default"), type}).isEmpty();
}

}  // namespace

Pictures Pictures::load(bool firewall) {
    register_pictures();
    Pictures pictures;
    pictures.background.load(firewall ? ":/cdlauncher/background-firewall.png"
                                      : ":/cdlauncher/background-plain.png");
    pictures.normal.load(":/cdlauncher/button-normal.png");
    pictures.hover.load(":/cdlauncher/button-hover.png");
    pictures.pressed.load(":/cdlauncher/button-pressed.png");
    return pictures;
}

bool is_administrator() {
    if (::geteuid() == 0)
        return true;
    const auto count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    if (count > 0 && ::getgroups(count, groups.data()) < 0)
        return false;
    groups.push_back(::getegid());
    for (const char* name : kAdministrators) {
        // The reentrant lookup; a group too long for the buffer is asked again with a larger one.
        group entry{};
        group* admins = nullptr;
        std::vector<char> buffer(kGroupBufferSize);
        int error = 0;
        while ((error = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &admins)) == ERANGE)
            buffer.resize(buffer.size() * 2);
        if (error == 0 && admins != nullptr &&
            std::find(groups.begin(), groups.end(), admins->gr_gid) != groups.end())
            return true;
    }
    return false;
}

LauncherWindow::LauncherWindow(const Autorun& autorun, Pictures pictures, Places places,
                               std::function<bool()> may_install)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      title_(autorun.title),
      buttons_(build_buttons(autorun.entries)),
      pictures_(std::move(pictures)),
      places_(std::move(places)),
      may_install_(std::move(may_install)) {
    setWindowTitle(q(fill(Text::Welcome, title_)));
    setWindowIcon(QIcon(":/cdlauncher/icon.png"));
    setFixedSize(pictures_.background.size());
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);

    font_ = QFont(q(text(Text::FaceName)));
    font_.setPixelSize(caption_font_pixels());
    font_.setWeight(QFont::Normal);

    const std::pair<const char*, Accelerator> keys[] = {
        {"Alt+I", Accelerator::AltI}, {"Alt+B", Accelerator::AltB}, {"Alt+X", Accelerator::AltX}};
    for (const auto& [sequence, key] : keys)
        connect(new QShortcut(QKeySequence(QString::fromLatin1(sequence)), this), &QShortcut::activated, this,
                [this, key = key] {
                    if (const auto index = accelerator_button(buttons_, key))
                        run(*index);
                });

    if (const auto* screen = QGuiApplication::primaryScreen()) {
        const auto area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

LauncherWindow::~LauncherWindow() {
    // An opener that still runs ends with the window's children, after this body: what it tells
    // then must not reach a window that is half taken down.
    if (opener_ != nullptr)
        opener_->disconnect(this);
}

void LauncherWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, pictures_.background);
    painter.setFont(font_);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const auto& button = buttons_[i];
        const bool pressed = pressed_ == i && hover_ == i;
        const bool hover = hover_ == i;
        const auto& picture = pressed ? pictures_.pressed : hover ? pictures_.hover : pictures_.normal;
        painter.drawPixmap(button.x, button.y, picture);
        QRect area(button.x + kCaptionIndent, button.y, button.width - kCaptionIndent, button.height);
        if (pressed)
            area.translate(1, 1);
        painter.setPen(hover ? kHoverColour : kCaptionColour);
        // "&X" draws X underlined and "&&" draws one '&', as the window system draws captions.
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
                         q(button.label()));
    }
}

void LauncherWindow::mouseMoveEvent(QMouseEvent* event) {
    const auto point = event->position().toPoint();
    const auto under = button_at(buttons_, point.x(), point.y());
    if (under != hover_) {
        hover_ = under;
        update();
    }
}

void LauncherWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const auto point = event->position().toPoint();
    pressed_ = hover_ = button_at(buttons_, point.x(), point.y());
    update();
}

void LauncherWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    // The button under the pointer runs, whichever one the press began on.
    const auto point = event->position().toPoint();
    const auto under = button_at(buttons_, point.x(), point.y());
    pressed_.reset();
    hover_ = under;
    update();
    if (under)
        run(*under);
}

void LauncherWindow::leaveEvent(QEvent*) {
    hover_.reset();
    update();
}

void LauncherWindow::run(std::size_t index) {
    switch (kind_of(buttons_, index)) {
        case ButtonKind::Entry:
            run_entry(buttons_[index]);
            break;
        case ButtonKind::Browse:
            QProcess::startDetached(QString::fromLatin1(kOpener), {q(places_.drive_root.string())});
            break;
        case ButtonKind::Exit:
            close();
            break;
    }
}

bool LauncherWindow::entry_running() {
    if (setup_ && !setup_->has_ended())
        return true;
    return opener_ != nullptr || std::chrono::steady_clock::now() < opened_settle_;
}

void LauncherWindow::show_error(const QString& message) {
    QMessageBox::critical(this, q(fill(Text::ErrorCaption, title_)), message);
}

void LauncherWindow::run_entry(const Button& button) {
    if (entry_running())
        return;
    if (!may_install_()) {
        show_error(q(fill(Text::NoPrivileges, button.caption)));
        return;
    }
    showMinimized();
    if (is_document(button.target))
        open_document(button, false);
    else
        start_setup(button, base_folder(places_.launcher_folder, places_.drive_root, button.target));
}

void LauncherWindow::open_document(const Button& button, bool second) {
    const auto& target = second ? button.second_target : button.target;
    const auto base = base_folder(places_.launcher_folder, places_.drive_root, target);
    const auto file = base / target;
    opener_ = new QProcess(this);
    opener_->setWorkingDirectory(q(base.string()));
    // Ends once the viewer has the file (on a desktop without an opener of its own, once the
    // viewer has ended), with a code that says whether one could take it.
    connect(opener_, &QProcess::finished, this,
            [this, button, file, second](int code, QProcess::ExitStatus status) {
                opener_->deleteLater();
                opener_ = nullptr;
                if (status == QProcess::NormalExit && code == 0) {
                    opened_settle_ = std::chrono::steady_clock::now() + kOpenSettle;
                    return;
                }
                if (!second && !button.second_target.empty())
                    return open_document(button, true);
                // A crashed opener has failed as one that says so.
                show_open_failure(button, file, status == QProcess::NormalExit ? code : kOpenerFailed);
            });
    connect(opener_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // No opener at all: no viewer can be found.
        opener_->deleteLater();
        opener_ = nullptr;
        show_error(q(text(Text::NoViewer)));
    });
    opener_->start(QString::fromLatin1(kOpener), {q(file.string())});
}

void LauncherWindow::show_open_failure(const Button& button, const std::filesystem::path& file, int code) {
    if (open_failure(code, has_viewer(file)) == OpenFailure::NoViewer)
        return show_error(q(text(Text::NoViewer)));
    show_error(q(fill(Text::Failed, button.caption, static_cast<unsigned>(code))));
}

void LauncherWindow::start_setup(const Button& button, const std::filesystem::path& base) {
    const auto program = setup_program(base / button.target);
    if (!program)
        return;
    errno = 0;
    setup_ = platform::Process::start({program->string()});
    if (!setup_)
        show_error(q(fill(Text::Failed, button.caption, static_cast<unsigned>(errno))));
}

}  // namespace korvell::cdlauncher
