// The launcher's autorun reader and button logic, and a real window's keys, clicks and entries
// against stand-ins for the desktop's opener.
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tools/cdlauncher/autorun.h"
#include "tools/cdlauncher/buttons.h"
#include "tools/cdlauncher/launcher_window.h"

using namespace korvell::cdlauncher;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<Entry> entries(int count) {
    std::vector<Entry> list;
    for (int i = 0; i < count; ++i)
        list.push_back({"Entry " + std::to_string(i), "doc" + std::to_string(i) + ".txt", {}});
    return list;
}

// xdg-open's stand-in logs what it opens, ends 2 for a missing file as xdg-open does, 3 or 4 as
// the file's name says, and holds a "hold" file until released. xdg-mime's names a program only
// for the type of files whose name says "viewer".
constexpr const char* kOpener = R"(#!/bin/sh
echo "$1" >> "$(dirname "$0")/opened"
[ -e "$1" ] || exit 2
case "$1" in
  *nomethod*) exit 3 ;;
  *fails*) exit 4 ;;
  *hold*) while [ ! -e "$(dirname "$0")/release" ]; do sleep 0.02; done ;;
esac
exit 0
)";
constexpr const char* kMime = R"(#!/bin/sh
case "$2:$3" in
  filetype:*viewer*) echo "text/x-viewer; charset=us-ascii" ;;
  filetype:*) echo "application/x-unknown" ;;
  default:text/x-viewer) echo viewer.desktop ;;
esac
)";

// A CD in a temporary folder (the launcher in cd/start, the drive root above cd) with the
// stand-ins first on PATH, and every message box the window shows noted and closed.
class Cd {
  public:
    Cd() : root_(dir_.path().toStdString()), folder_(root_ / "cd" / "start"), old_path_(qgetenv("PATH")) {
        fs::create_directories(folder_);
        for (const auto* name : {"readme.txt", "nomethod.txt", "fails.txt", "fails-viewer.txt", "hold.txt"})
            write(root_ / "cd" / name, "text");
        for (const auto& [name, script] : {std::pair{"xdg-open", kOpener}, std::pair{"xdg-mime", kMime}}) {
            write(root_ / "bin" / name, script);
            fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
        }
        qputenv("PATH", QByteArray::fromStdString((root_ / "bin").string()) + ":" + old_path_);
        QObject::connect(&watcher_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                messages << box->windowTitle() + ": " + box->text();
                box->done(0);
            }
        });
        watcher_.start(10);
    }
    ~Cd() { qputenv("PATH", old_path_); }

    std::unique_ptr<LauncherWindow> window(const std::vector<Entry>& entries, bool administrator = true) {
        Autorun autorun{"Korvell Client VPN", false, entries};
        return std::make_unique<LauncherWindow>(autorun, Pictures::load(false), Places{folder_, root_},
                                                [administrator] { return administrator; });
    }
    QStringList opened() const {
        std::ifstream in(root_ / "bin" / "opened");
        QStringList lines;
        for (std::string line; std::getline(in, line);)
            lines << QString::fromStdString(line);
        return lines;
    }
    QString in_root(const std::string& name = {}) const {
        return QString::fromStdString((name.empty() ? root_ : root_ / name).string());
    }
    void release() const { write(root_ / "bin" / "release", ""); }

    QStringList messages;  // "caption: text"

  private:
    QTemporaryDir dir_;
    fs::path root_, folder_;
    QByteArray old_path_;
    QTimer watcher_;
};

const QString kErrorCaption = "Korvell Client VPN Error";

// The rows in which two pictures of one size differ, top to bottom.
std::vector<int> differing_rows(const QImage& a, const QImage& b) {
    std::vector<int> rows;
    const QImage left = a.convertToFormat(QImage::Format_RGB32),
                 right = b.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < left.height(); ++y)
        if (std::memcmp(left.constScanLine(y), right.constScanLine(y),
                        static_cast<std::size_t>(left.bytesPerLine())))
            rows.push_back(y);
    return rows;
}

}  // namespace

class CdLauncherTest : public QObject {
    Q_OBJECT

  private slots:
    void readsTitleBackgroundAndEntriesInKeyOrder() {
        const auto autorun = parse_autorun(
            "; the CD\r\n[Other]\r\nTITLE=Wrong\r\n[CDStart]\r\n"
            "title = Korvell Client VPN \r\nFirewall=1\r\n"
            "HotKeyTitle3=Read me,readme.txt,readme.htm\r\n"
            "HOTKEYTITLE1=&Install,setup\r\nHOTKEYTITLE9=Ignored,x\r\n"
            "HOTKEYTITLE2=Caption only\r\n[Later]\r\nHOTKEYTITLE4=Not ours,x\r\n");
        QCOMPARE(autorun.title, std::string("Korvell Client VPN"));
        QVERIFY(autorun.firewall);
        const std::vector<Entry> expected = {
            {"&Install", "setup", ""}, {"Caption only", "", ""}, {"Read me", "readme.txt", "readme.htm"}};
        QVERIFY(autorun.entries == expected);
        QVERIFY(!parse_autorun("[cdstart]\nFIREWALL=\n").firewall);
    }

    void boundsLongValuesAndSurvivesJunk() {
        const std::string long_text(1000, 'a');
        const auto autorun = parse_autorun("[cdstart]\nTITLE=" + long_text + "\nHOTKEYTITLE1=" + long_text +
                                           "," + long_text + "," + long_text + "\n");
        QCOMPARE(autorun.title.size(), kTitleMax);
        QCOMPARE(autorun.entries.at(0).caption.size(), kTextMax);
        QCOMPARE(autorun.entries.at(0).second_target.size(), kTextMax);

        std::string junk;
        for (int i = 0; i < 4096; ++i)
            junk.push_back(static_cast<char>((i * 7919) % 256));
        const auto garbled = parse_autorun(junk + "\n[cdstart\n=x\n[cdstart]\n=no key\nHOTKEYTITLE1\n");
        QVERIFY(garbled.entries.empty());
        QVERIFY(garbled.title.empty());
    }

    void findsAutorunBesideThenAboveThenAtTheRoot() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const auto launcher = root / "cd" / "start";
        fs::create_directories(launcher);
        QCOMPARE(find_autorun(launcher, root).string(), (root / "autorun.inf").string());
        write(root / "cd" / "autorun.inf", "");
        QCOMPARE(find_autorun(launcher, root).string(), (root / "cd" / "autorun.inf").string());
        write(launcher / "autorun.inf", "");
        QCOMPARE(find_autorun(launcher, root).string(), (launcher / "autorun.inf").string());
    }

    void aMissingFileIsEmptyAndAnUnreadableOneIsAnError() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const auto missing = read_autorun(root / "autorun.inf");
        QCOMPARE(missing.error, 0);
        QVERIFY(missing.autorun.entries.empty());
        fs::create_directories(root / "folder.inf");
        const auto folder = read_autorun(root / "folder.inf");
        QVERIFY(folder.error != 0);
        QVERIFY(folder.autorun.title.empty());
    }

    void laysOutTheColumnByButtonCount() {
        struct Case {
            int entries, count, first_y, step;
        };
        const Case cases[] = {{0, 2, 114, 32}, {1, 3, 154, 60}, {2, 4, 138, 50}, {3, 5, 129, 42},
                              {4, 6, 119, 37}, {5, 7, 114, 32}, {7, 7, 114, 32}};
        for (const auto& c : cases) {
            const auto buttons = build_buttons(entries(c.entries));
            QCOMPARE(static_cast<int>(buttons.size()), c.count);
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                QCOMPARE(buttons[i].x, 33);
                QCOMPARE(buttons[i].width, 428);
                QCOMPARE(buttons[i].height, 23);
                QCOMPARE(buttons[i].y, c.first_y + static_cast<int>(i) * c.step);
            }
            QCOMPARE(buttons[buttons.size() - 2].label(), std::string("&Browse the CD"));
            QCOMPARE(buttons.back().label(), std::string("E&xit"));
        }
    }

    void hitsAButtonEdgesIncluded() {
        const auto buttons = build_buttons(entries(1));  // y 154, 214, 274
        QCOMPARE(button_at(buttons, 33, 154), std::optional<std::size_t>(0));
        QCOMPARE(button_at(buttons, 461, 177), std::optional<std::size_t>(0));
        QCOMPARE(button_at(buttons, 32, 160), std::nullopt);
        QCOMPARE(button_at(buttons, 100, 178), std::nullopt);
        QCOMPARE(button_at(buttons, 100, 214), std::optional<std::size_t>(1));
    }

    void acceleratorsRunTheirButtonOnlyWhenItExists() {
        using Kind = std::optional<ButtonKind>;
        struct Case {
            int entries;
            Kind alt_i, alt_b, alt_x;
        };
        const Case cases[] = {
            {0, ButtonKind::Browse, ButtonKind::Exit, std::nullopt},
            {1, ButtonKind::Entry, ButtonKind::Browse, ButtonKind::Exit},
            {5, ButtonKind::Entry, ButtonKind::Entry, ButtonKind::Entry},
        };
        for (const auto& c : cases) {
            const auto buttons = build_buttons(entries(c.entries));
            const auto kind = [&](Accelerator key) -> Kind {
                const auto index = accelerator_button(buttons, key);
                return index ? Kind(kind_of(buttons, *index)) : std::nullopt;
            };
            QCOMPARE(kind(Accelerator::AltI), c.alt_i);
            QCOMPARE(kind(Accelerator::AltB), c.alt_b);
            QCOMPARE(kind(Accelerator::AltX), c.alt_x);
        }
        QCOMPARE(accelerator_button(build_buttons(entries(5)), Accelerator::AltX),
                 std::optional<std::size_t>(2));
    }

    void tellsDocumentsFromSetupFolders() {
        const std::pair<const char*, bool> cases[] = {{"readme.txt", true},   {"docs\\guide.htm", true},
                                                      {"a.html", false},      {"setup", false},
                                                      {"v1.0\\setup", false}, {"", false}};
        for (const auto& [target, document] : cases)
            QCOMPARE(is_document(target), document);
    }

    void takesTargetsFromTheParentFolderElseTheRoot() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const auto launcher = root / "cd" / "start";
        fs::create_directories(launcher);
        write(root / "cd" / "readme.txt", "hi");
        QCOMPARE(base_folder(launcher, root, "readme.txt").string(), (root / "cd").string());
        QCOMPARE(base_folder(launcher, root, "elsewhere.txt").string(), root.string());
        QCOMPARE(base_folder(launcher, root, "").string(), (root / "cd").string());
    }

    void findsTheSetupProgramBesideItsIni() {
        QTemporaryDir dir;
        const fs::path folder = dir.path().toStdString();
        QCOMPARE(setup_program(folder / "none"), std::nullopt);
        write(folder / "alone.exe", "");
        write(folder / "script", "#!/bin/sh\n");
        write(folder / "script.ini", "");
        QCOMPARE(setup_program(folder), std::nullopt);  // script is not executable, alone has no .ini
        fs::permissions(folder / "script", fs::perms::owner_exec, fs::perm_options::add);
        QCOMPARE(setup_program(folder)->filename().string(), std::string("script"));
        write(folder / "install.exe", "");
        write(folder / "install.ini", "");
        QCOMPARE(setup_program(folder)->filename().string(), std::string("install.exe"));
    }

    void theCaptionFontIsElevenPointsRoundedToPixels() {
        // -MulDiv(11, 96, 72): 14.67 rounds to 15.
        QCOMPARE(caption_font_pixels(), 15);
    }

    void theDriveRootIsTheMountPoint() {
        QTemporaryDir dir;
        const fs::path folder = fs::path(dir.path().toStdString()) / "a" / "b";
        fs::create_directories(folder);
        const auto root = mount_point(folder);
        QVERIFY(fs::weakly_canonical(folder).string().starts_with(root.string()));
        QCOMPARE(mount_point(root).string(), root.string());
        QCOMPARE(mount_point("/proc/self").string(), std::string("/proc"));
    }

    void aKeyWithoutItsButtonLeavesTheWindowOpen() {
        Autorun autorun;
        autorun.title = "Korvell Client VPN";
        LauncherWindow window(autorun, Pictures::load(false), {"/nonexistent/start", "/nonexistent"});
        QCOMPARE(window.windowTitle(), QString("Welcome to Korvell Client VPN"));
        QCOMPARE(window.size(), QSize(494, 360));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::keyClick(&window, Qt::Key_X, Qt::AltModifier);  // there is no third button
        QVERIFY(window.isVisible());
        QTest::keyClick(&window, Qt::Key_B, Qt::AltModifier);  // the second is Exit
        QVERIFY(!window.isVisible());
    }

    void captionsDrawTheirMnemonicUnderlinedAndADoubledAmpersandAsOne() {
        // The first button as drawn.
        const auto caption = [](const std::string& label) {
            Cd cd;
            const auto window = cd.window({{label, "readme.txt", {}}});
            window->show();
            return window->grab(QRect(33, 154, 428, 23)).toImage();
        };
        // Whether two captions differ only in a thin band of rows low in the button: an underline.
        const auto only_an_underline = [](const QImage& marked, const QImage& plain) {
            const auto rows = differing_rows(marked, plain);
            return !rows.empty() && rows.size() <= 3 &&
                   rows.back() - rows.front() + 1 == static_cast<int>(rows.size()) && rows.front() > 23 / 2;
        };
        // "&Install" draws the glyphs of "Install" where they stand, with the I underlined.
        QVERIFY(only_an_underline(caption("&Install"), caption("Install")));
        // "R&&D" draws one '&' and marks nothing: "R&&&D", the same text with its D marked, differs
        // from it by an underline alone, and both differ from "RD".
        const QImage doubled = caption("R&&D");
        QVERIFY(only_an_underline(caption("R&&&D"), doubled));
        QVERIFY(doubled != caption("RD"));
    }

    void aFailedOpenGivesTheViewerMessageOnlyWhenNoProgramTakesTheFile() {
        // xdg-open's codes: 2 a missing file, 3 no way to open it, 4 the desktop's opener failed.
        const std::pair<const char*, QString> cases[] = {
            {"nomethod.txt", "A viewer must be installed to read this file."},
            {"fails.txt", "A viewer must be installed to read this file."},
            {"fails-viewer.txt", "An error occured trying to Read.\n\nReturned error code is 4."},
            {"missing.txt", "An error occured trying to Read.\n\nReturned error code is 2."},
        };
        for (const auto& [target, message] : cases) {
            Cd cd;
            const auto window = cd.window({{"Read", target, {}}});
            window->run(0);
            QTRY_COMPARE(cd.messages, QStringList{kErrorCaption + ": " + message});
            QCOMPARE(cd.opened().size(), 1);
        }
    }

    void eachTargetIsTakenFromItsOwnFolder() {
        Cd cd;
        const auto window = cd.window({{"Guide", "missing.txt", "readme.txt"}});
        window->run(0);  // the first is on no folder, so at the drive root; the second beside the launcher
        QTRY_COMPARE(cd.opened(), (QStringList{cd.in_root("missing.txt"), cd.in_root("cd/readme.txt")}));
    }

    void anEntryWaitsWhileItsDocumentOpensAndASecondMore() {
        Cd cd;
        const auto window = cd.window({{"Hold", "hold.txt", {}}});
        window->run(0);
        QTRY_COMPARE(cd.opened().size(), 1);
        for (int i = 0; i < 5; ++i) {
            window->run(0);
            QTest::qWait(40);
        }
        QCOMPARE(cd.opened().size(), 1);
        const auto released = std::chrono::steady_clock::now();
        cd.release();
        QTRY_VERIFY_WITH_TIMEOUT((window->run(0), cd.opened().size() == 2), 10000);
        QVERIFY(std::chrono::steady_clock::now() - released >= std::chrono::seconds(1));
        QVERIFY(cd.messages.isEmpty());
    }

    void aWindowTakenDownWhileItsDocumentOpensIsToldNothingMore() {
        Cd cd;
        auto window = cd.window({{"Hold", "hold.txt", {}}});
        window->run(0);
        QTRY_COMPARE(cd.opened().size(), 1);
        // The opener still holds the file: it ends with the window, and its end reaches nothing.
        window.reset();
        QTest::qWait(100);
        QVERIFY(cd.messages.isEmpty());
    }

    void aStandardUserGetsThePrivilegesMessageAndNothingStarts() {
        Cd cd;
        const auto window = cd.window({{"&Install", "readme.txt", {}}}, false);
        window->show();
        window->run(0);
        QTRY_COMPARE(
            cd.messages,
            QStringList{kErrorCaption + ": You do not have sufficient privileges to &Install.\n\n"
                                        "Please log in as an administrator to complete the installation."});
        QVERIFY(!window->isMinimized());
        QVERIFY(cd.opened().isEmpty());
    }

    void aButtonRunsWhenReleasedOverItWhereverThePressBegan() {
        Cd cd;
        const auto window = cd.window({});  // Browse at y 114, Exit at y 146
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QPoint browse(200, 120), exit_button(200, 150), background(5, 5);
        const auto drag = [&](QPoint from, QPoint to) {
            QTest::mousePress(window.get(), Qt::LeftButton, {}, from);
            QTest::mouseMove(window.get(), to);
            QTest::mouseRelease(window.get(), Qt::LeftButton, {}, to);
        };
        drag(exit_button, browse);
        QTRY_COMPARE(cd.opened(), QStringList{cd.in_root()});
        drag(browse, background);  // released over no button: nothing runs
        QVERIFY(window->isVisible());
        drag(background, exit_button);
        QVERIFY(!window->isVisible());
        QCOMPARE(cd.opened().size(), 1);
    }
};

QTEST_MAIN(CdLauncherTest)
#include "cdlauncher_test.moc"
